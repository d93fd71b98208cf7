/*
 * Composes the text of an index error and keeps its case and payload for callers.
 */
#include "OrvelSyncModel/ItemIndex/ItemIndexError.hpp"

#include <utility>

namespace orvel::sync_model {

// The base class is initialised before payload_, so text reads the payload before it is moved
// away.
ItemIndexError::ItemIndexError(Case c, std::string payload)
    : std::runtime_error(text(c, payload)), case_(c), payload_(std::move(payload)) {}

std::string ItemIndexError::text(Case c, const std::string& payload) {
    switch (c) {
        case Case::openFailed:
            return "openFailed(" + payload + ")";
        case Case::sqlError:
            return "sqlError(" + payload + ")";
        case Case::notFound:
            return "notFound(" + payload + ")";
    }
    return "sqlError(" + payload + ")";
}

}  // namespace orvel::sync_model
