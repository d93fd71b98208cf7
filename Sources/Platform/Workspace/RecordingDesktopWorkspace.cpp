/*
 * Stands in for the desktop by storing each request and answering from values set beforehand. One
 * mutex covers the stored requests, the answers and the shared dialog action, so calls may come
 * from several threads. Each dialog records its request, runs the action with the mutex released,
 * then locks again to read its answer.
 */
#include "Platform/Workspace/RecordingDesktopWorkspace.hpp"

#include <algorithm>

namespace orvel::platform::workspace {

bool RecordingDesktopWorkspace::openURL(std::string_view url) {
    std::lock_guard lock(mutex_);
    // The request is stored whatever the answer will be, so a refused open shows up in openedURLs
    // too.
    opened_.emplace_back(url);
    return openSucceeds_;
}

// One absolute path is enough: {"a", "/b"} answers true, {"a"} false. An empty list is recorded as
// well and answers false.
bool RecordingDesktopWorkspace::revealItems(const std::vector<std::filesystem::path>& items) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(items);
    // As the desktop answers: only absolute items can be shown.
    return std::any_of(items.begin(), items.end(), [](const auto& item) { return item.is_absolute(); });
}

bool RecordingDesktopWorkspace::moveToTrash(const std::vector<std::filesystem::path>& items) {
    std::lock_guard lock(mutex_);
    trashed_.push_back(items);
    return trashSucceeds_;
}

std::optional<std::string> RecordingDesktopWorkspace::chooseDirectory(std::string_view prompt,
                                                                      std::string_view message) {
    std::function<void()> whileChoosing;
    {
        std::lock_guard lock(mutex_);
        folderRequests_.push_back({std::string(prompt), std::string(message)});
        // The action is copied out under the lock and called outside it. std::mutex is not
        // recursive, so an action that calls a setter or reads the requests would otherwise
        // deadlock.
        whileChoosing = whileChoosing_;
    }
    if (whileChoosing) whileChoosing();
    // The answer is read only after the action has run, so an action that calls setChosenFolder
    // decides what this same dialog returns.
    std::lock_guard lock(mutex_);
    return chosenFolder_;
}

std::optional<std::string> RecordingDesktopWorkspace::choosePdfSaveLocation(std::string_view proposedName,
                                                                            std::string_view prompt) {
    std::function<void()> whileChoosing;
    {
        std::lock_guard lock(mutex_);
        saveRequests_.push_back({std::string(proposedName), std::string(prompt)});
        whileChoosing = whileChoosing_;
    }
    if (whileChoosing) whileChoosing();
    std::lock_guard lock(mutex_);
    return chosenSaveLocation_;
}

std::optional<std::string> RecordingDesktopWorkspace::chooseImageFile(std::string_view prompt) {
    std::function<void()> whileChoosing;
    {
        std::lock_guard lock(mutex_);
        imageRequests_.emplace_back(prompt);
        whileChoosing = whileChoosing_;
    }
    if (whileChoosing) whileChoosing();
    std::lock_guard lock(mutex_);
    return chosenImageFile_;
}

// All three dialogs share this action. An empty function switches it off, and a dialog that has
// already taken its copy still runs the old one.
void RecordingDesktopWorkspace::setWhileChoosing(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    whileChoosing_ = std::move(action);
}

void RecordingDesktopWorkspace::setOpenSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    openSucceeds_ = succeeds;
}

void RecordingDesktopWorkspace::setTrashSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    trashSucceeds_ = succeeds;
}

void RecordingDesktopWorkspace::setChosenFolder(std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    chosenFolder_ = std::move(folder);
}

void RecordingDesktopWorkspace::setChosenSaveLocation(std::optional<std::string> file) {
    std::lock_guard lock(mutex_);
    chosenSaveLocation_ = std::move(file);
}

void RecordingDesktopWorkspace::setChosenImageFile(std::optional<std::string> file) {
    std::lock_guard lock(mutex_);
    chosenImageFile_ = std::move(file);
}

// Like the other readers, this returns a copy, which the caller can walk through without the lock
// while further requests arrive.
std::vector<std::string> RecordingDesktopWorkspace::openedURLs() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::vector<std::filesystem::path>> RecordingDesktopWorkspace::revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

std::vector<std::vector<std::filesystem::path>> RecordingDesktopWorkspace::trashed() const {
    std::lock_guard lock(mutex_);
    return trashed_;
}

std::vector<RecordingDesktopWorkspace::FolderRequest> RecordingDesktopWorkspace::folderRequests() const {
    std::lock_guard lock(mutex_);
    return folderRequests_;
}

std::vector<RecordingDesktopWorkspace::SaveRequest> RecordingDesktopWorkspace::saveRequests() const {
    std::lock_guard lock(mutex_);
    return saveRequests_;
}

std::vector<std::string> RecordingDesktopWorkspace::imageRequests() const {
    std::lock_guard lock(mutex_);
    return imageRequests_;
}

}  // namespace orvel::platform::workspace
