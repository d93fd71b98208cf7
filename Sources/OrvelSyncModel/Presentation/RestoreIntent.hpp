#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model {

// What a restore covers.
class RestoreSelection {
public:
    enum class Case { file, folder, deletedFile, project };

    static RestoreSelection file(std::string path) { return {Case::file, std::move(path)}; }
    static RestoreSelection folder(std::string path) { return {Case::folder, std::move(path)}; }
    static RestoreSelection deletedFile(std::string path) { return {Case::deletedFile, std::move(path)}; }
    static RestoreSelection project() { return {Case::project, {}}; }

    Case selectionCase() const noexcept { return case_; }
    // The path relative to the project root; empty for `project`.
    const std::string& path() const noexcept { return path_; }
    // The last path component ("docs/guide/" gives "guide"); empty for `project`.
    std::string name() const;
    // The paths the worker restores: [p] for files, [p + "/"] for folders,
    // none for the whole project.
    std::optional<std::vector<std::string>> paths() const;

    bool operator==(const RestoreSelection&) const = default;

private:
    RestoreSelection(Case c, std::string path) : case_(c), path_(std::move(path)) {}

    Case case_;
    std::string path_;
};

// The request to restore a project, or part of it, to a milestone.
struct RestoreIntent {
    std::string repoID;
    std::string targetSnapshotID;
    std::string targetLabel;
    std::string presentCheckpointName;
    RestoreSelection selection = RestoreSelection::project();
    bool willRemove = false;
    std::optional<std::string> confirmationName;

    std::string confirmationSentence() const {
        return "Set files to " + targetLabel + ". Your current work is saved as checkpoint " + presentCheckpointName +
               ", so this can be undone.";
    }
    bool operator==(const RestoreIntent&) const = default;
};

// A scrubber over a project's complete milestone list, the present last.
class TimelineScrubberState {
public:
    // The selection is clamped into the list; no selection selects the present.
    TimelineScrubberState(std::string repoID, std::string repoName, std::vector<TimelineMilestone> milestones,
                          std::optional<std::ptrdiff_t> selectedIndex = std::nullopt);

    const std::string& repoID() const noexcept { return repoID_; }
    const std::string& repoName() const noexcept { return repoName_; }
    const std::vector<TimelineMilestone>& milestones() const noexcept { return milestones_; }
    std::ptrdiff_t hereIndex() const noexcept { return hereIndex_; }
    std::ptrdiff_t selectedIndex() const noexcept { return selectedIndex_; }

    const TimelineMilestone* selected() const noexcept;
    const TimelineMilestone* here() const noexcept;
    bool isAtPresent() const noexcept { return selectedIndex_ == hereIndex_; }
    TimelineScrubberState scrubbed(std::ptrdiff_t index) const;

    bool operator==(const TimelineScrubberState&) const = default;

private:
    std::string repoID_;
    std::string repoName_;
    std::vector<TimelineMilestone> milestones_;
    std::ptrdiff_t hereIndex_ = 0;
    std::ptrdiff_t selectedIndex_ = 0;
};

}  // namespace orvel::sync_model
