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
// set it up: every action succeeds and the folder dialog gives `chosenFolder`.
class RecordingDesktopWorkspace final : public DesktopWorkspace {
public:
    struct FolderRequest {
        std::string prompt;
        std::string message;
        bool operator==(const FolderRequest&) const = default;
    };

    bool openURL(std::string_view url) override;
    bool revealItems(const std::vector<std::filesystem::path>& items) override;
    bool moveToTrash(const std::vector<std::filesystem::path>& items) override;
    std::optional<std::string> chooseDirectory(std::string_view prompt, std::string_view message) override;

    // What the next actions answer.
    void setOpenSucceeds(bool succeeds);
    void setTrashSucceeds(bool succeeds);
    void setChosenFolder(std::optional<std::string> folder);
    // Runs while the folder dialog is open, as the events a real dialog's
    // own event loop delivers meanwhile (a caller's window may close).
    void setWhileChoosing(std::function<void()> action);

    std::vector<std::string> openedURLs() const;
    std::vector<std::vector<std::filesystem::path>> revealed() const;
    std::vector<std::vector<std::filesystem::path>> trashed() const;
    std::vector<FolderRequest> folderRequests() const;

private:
    mutable std::mutex mutex_;
    bool openSucceeds_ = true;
    bool trashSucceeds_ = true;
    std::optional<std::string> chosenFolder_;
    std::function<void()> whileChoosing_;
    std::vector<std::string> opened_;
    std::vector<std::vector<std::filesystem::path>> revealed_;
    std::vector<std::vector<std::filesystem::path>> trashed_;
    std::vector<FolderRequest> folderRequests_;
};

}  // namespace orvel::platform::workspace
