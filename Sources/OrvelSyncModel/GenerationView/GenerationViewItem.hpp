#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::sync_model {

// One file or directory of a view.
struct GenerationViewItem {
    std::string logicalID;
    std::string parentLogicalID;
    std::string filename;
    bool isDirectory = false;
    std::int64_t size = 0;                     // 0 for a directory
    std::optional<std::string> contentDigest;  // 64-hex of a file's content; none for a directory
    std::string itemVersion;

    // Texts compare by canonical equivalence.
    friend bool operator==(const GenerationViewItem& a, const GenerationViewItem& b);
};

}  // namespace orvel::sync_model
