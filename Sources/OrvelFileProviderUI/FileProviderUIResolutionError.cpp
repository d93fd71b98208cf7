/*
 * Builds the two refusals through named factories, each filling only the fields its case uses and
 * leaving the others empty. The description goes to the runtime_error base, so what() returns it.
 */
#include "OrvelFileProviderUI/FileProviderUIResolutionError.hpp"

#include <utility>

namespace orvel::orvel_file_provider_ui {

FileProviderUIResolutionError::FileProviderUIResolutionError(Case c, std::string description, std::string message,
                                                             std::string itemID, std::string version)
    : std::runtime_error(description),
      case_(c),
      message_(std::move(message)),
      itemID_(std::move(itemID)),
      version_(std::move(version)) {}

FileProviderUIResolutionError FileProviderUIResolutionError::conflictDataUnavailable(std::string message) {
    // Copied first, because the same text serves as both description and message and the parameter
    // is moved from below.
    std::string description = message;
    return {Case::conflictDataUnavailable, std::move(description), std::move(message), {}, {}};
}

FileProviderUIResolutionError FileProviderUIResolutionError::authorizedHistoricalApplicationUnavailable(
    std::string itemID, std::string version) {
    // Composed before the return statement moves itemID and version away. An item "a" at version
    // "7" gives a text that starts with "Cannot apply a at version 7:".
    std::string description = "Cannot apply " + itemID + " at version " + version +
                              ": the authorized historical-selection and recovery-safe application workflow is "
                              "not active.";
    return {Case::authorizedHistoricalApplicationUnavailable, std::move(description), {}, std::move(itemID),
            std::move(version)};
}

}  // namespace orvel::orvel_file_provider_ui
