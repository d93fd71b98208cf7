#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Workspace/DesktopWorkspace.hpp"

namespace orvel::platform::workspace {

// A desktop that records every action asked of it and answers as the test
// set it up: every action succeeds and each dialog gives what the test chose
// for it (nothing, as a cancelled dialog, until then).
class RecordingDesktopWorkspace final : public DesktopWorkspace {
public:
    struct FolderRequest {
        std::string prompt;
        std::string message;
        bool operator==(const FolderRequest&) const = default;
    };
    struct SaveRequest {
        std::string proposedName;
        std::string prompt;
        bool operator==(const SaveRequest&) const = default;
    };

    bool openURL(std::string_view url) override;
    bool revealItems(const std::vector<std::filesystem::path>& items) override;
    bool moveToTrash(const std::vector<std::filesystem::path>& items) override;
    std::optional<std::string> chooseDirectory(std::string_view prompt, std::string_view message) override;
    std::optional<std::string> choosePdfSaveLocation(std::string_view proposedName, std::string_view prompt) override;
    std::optional<std::string> chooseImageFile(std::string_view prompt) override;

    // What the next actions answer.
    void setOpenSucceeds(bool succeeds);
    void setTrashSucceeds(bool succeeds);
    void setChosenFolder(std::optional<std::string> folder);
    void setChosenSaveLocation(std::optional<std::string> file);
    void setChosenImageFile(std::optional<std::string> file);
    // Runs while any dialog is open, as the events a real dialog's own event
    // loop delivers meanwhile (a caller's window may close).
    void setWhileChoosing(std::function<void()> action);

    std::vector<std::string> openedURLs() const;
    std::vector<std::vector<std::filesystem::path>> revealed() const;
    std::vector<std::vector<std::filesystem::path>> trashed() const;
    std::vector<FolderRequest> folderRequests() const;
    std::vector<SaveRequest> saveRequests() const;
    // The prompt of each image dialog.
    std::vector<std::string> imageRequests() const;

private:
    mutable std::mutex mutex_;
    bool openSucceeds_ = true;
    bool trashSucceeds_ = true;
    std::optional<std::string> chosenFolder_;
    std::optional<std::string> chosenSaveLocation_;
    std::optional<std::string> chosenImageFile_;
    std::function<void()> whileChoosing_;
    std::vector<std::string> opened_;
    std::vector<std::vector<std::filesystem::path>> revealed_;
    std::vector<std::vector<std::filesystem::path>> trashed_;
    std::vector<FolderRequest> folderRequests_;
    std::vector<SaveRequest> saveRequests_;
    std::vector<std::string> imageRequests_;
};

}  // namespace orvel::platform::workspace
