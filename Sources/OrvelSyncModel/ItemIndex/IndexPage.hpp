#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/ItemIndex/IndexedItem.hpp"

namespace orvel::sync_model {

// One page of a folder's live children, folders first, then by file name
// byte by byte, then by identifier.
struct IndexPage {
    std::vector<IndexedItem> items;
    std::optional<std::string> nextCursor;  // present only when more children follow

    bool operator==(const IndexPage&) const = default;
};

}  // namespace orvel::sync_model
