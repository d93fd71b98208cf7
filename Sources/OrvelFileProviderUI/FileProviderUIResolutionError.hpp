#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace orvel::orvel_file_provider_ui {

// Why the action extension refuses to apply a conflict resolution.
class FileProviderUIResolutionError : public std::runtime_error {
public:
    enum class Case {
        // The controller holds no conflict; the message says why.
        conflictDataUnavailable,
        // The resolution names an item and version, but no authorised
        // workflow to apply a historical selection is active.
        authorizedHistoricalApplicationUnavailable,
    };

    static FileProviderUIResolutionError conflictDataUnavailable(std::string message);
    static FileProviderUIResolutionError authorizedHistoricalApplicationUnavailable(std::string itemID,
                                                                                   std::string version);

    Case errorCase() const noexcept { return case_; }
    // conflictDataUnavailable: the message; otherwise empty.
    const std::string& message() const noexcept { return message_; }
    // authorizedHistoricalApplicationUnavailable: the item and its version;
    // otherwise empty.
    const std::string& itemID() const noexcept { return itemID_; }
    const std::string& version() const noexcept { return version_; }

    // The message itself, or "Cannot apply <item> at version <version>: the
    // authorized historical-selection and recovery-safe application
    // workflow is not active."; also what().
    std::string errorDescription() const { return what(); }
    std::optional<std::string> failureReason() const { return std::nullopt; }
    std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    friend bool operator==(const FileProviderUIResolutionError& a, const FileProviderUIResolutionError& b) noexcept {
        return a.case_ == b.case_ && a.message_ == b.message_ && a.itemID_ == b.itemID_ && a.version_ == b.version_;
    }

private:
    FileProviderUIResolutionError(Case c, std::string description, std::string message, std::string itemID,
                                  std::string version);

    Case case_;
    std::string message_;
    std::string itemID_;
    std::string version_;
};

}  // namespace orvel::orvel_file_provider_ui
