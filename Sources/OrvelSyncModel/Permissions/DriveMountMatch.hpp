#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// Finds the drive's folder among the names in the user's "Library/CloudStorage".
struct DriveMountMatch {
    DriveMountMatch() = delete;

    // With F and P the lower-cased folder name and product: false when P is
    // empty; true when F is P, begins with P + "-", or contains "-" + P.
    // Ill-formed UTF-8 is read with each bad sequence as U+FFFD. Never fails.
    static bool isDriveMount(std::string_view folderName, std::string_view product);
    // The first name (unchanged) that passes isDriveMount, or nullopt.
    static std::optional<std::string> firstMount(const std::vector<std::string>& folderNames, std::string_view product);
};

}  // namespace orvel::sync_model
