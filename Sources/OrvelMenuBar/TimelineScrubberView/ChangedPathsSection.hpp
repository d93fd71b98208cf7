#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class ElidedLabel;

// What the changed-path preview shows for the selected milestone. Pure.
struct ChangedPathsPresentation {
    enum class Kind { unavailable, noPaths, paths };

    struct Card {
        std::string path;
        // "Restore this file" shows on the card.
        bool offersRestore = false;
        // "Restore this file " + the file's name.
        std::string restoreSpoken;
        bool operator==(const Card&) const = default;
    };
    struct Folder {
        std::string path;
        // "Restore this folder " + the folder's name.
        std::string restoreSpoken;
        bool operator==(const Folder&) const = default;
    };

    Kind kind = Kind::unavailable;
    std::vector<Card> cards;
    std::vector<Folder> folders;
    // "Showing 50 of 812 changed paths." and its spoken form, for a
    // truncated preview only.
    std::optional<std::string> truncation;
    std::optional<std::string> truncationSpoken;
    // A restore runs: every restore button is disabled.
    bool restoring = false;

    static constexpr std::string_view heading = "Changed files";
    static constexpr std::string_view diffHeading = "Content diff";
    static constexpr std::string_view unavailableSymbol = "questionmark.folder";
    static constexpr std::string_view unavailableText =
        "Preview unavailable. This daemon did not provide measured changed-file paths for the selected milestone.";
    static constexpr std::string_view unavailableSpoken =
        "Changed-file preview unavailable because the daemon supplied no measured paths.";
    static constexpr std::string_view noPathsSymbol = "checkmark.circle";
    static constexpr std::string_view noPathsText = "No changed paths were measured for this milestone.";
    static constexpr std::string_view cardSymbol = "doc.text";
    static constexpr std::string_view folderSymbol = "folder";

    // The preview of a milestone: its measured paths (in order, with the
    // file button where `offersFile` allows it), its folder rows and its
    // truncation line.
    static ChangedPathsPresentation of(const sync_model::TimelineMilestonePreview& preview, bool pathRestoreEnabled,
                                       const std::optional<std::vector<sync_model::MilestonePathChange>>& changes,
                                       bool restoring);

    bool operator==(const ChangedPathsPresentation&) const = default;
};

// The changed-path preview and, under its own heading, the content-diff
// area the scrubber hands in: "Changed files", then the unavailable or
// no-paths label, or the path cards (a horizontal strip without scroll
// indicators), the folder rows and the truncation line; then "Content diff"
// and the diff area. Cards and folder rows are kept by path: a path still
// listed keeps its widget, which is only told its new state.
class ChangedPathsSection final : public QWidget {
public:
    struct Actions {
        std::function<void(const std::string& path)> restoreFile;
        std::function<void(const std::string& folder)> restoreFolder;
    };

    static constexpr int cardWidth = 150;

    ChangedPathsSection(QWidget* contentDiff, Actions actions, QWidget* parent = nullptr);
    ~ChangedPathsSection() override;

    void present(const ChangedPathsPresentation& presentation);

    // The drawn parts, for the views' tests.
    QWidget* unavailableLabel() const noexcept { return unavailable_; }
    QWidget* noPathsLabel() const noexcept { return noPaths_; }
    QScrollArea* cardStrip() const noexcept { return strip_; }
    std::vector<QWidget*> cards() const;
    std::vector<QWidget*> folderRows() const;
    QLabel* truncationLabel() const noexcept { return truncation_; }

private:
    class PathCard;
    class FolderRow;

    Actions actions_;
    QWidget* unavailable_ = nullptr;
    QWidget* noPaths_ = nullptr;
    QScrollArea* strip_ = nullptr;
    QWidget* cardBox_ = nullptr;
    QHBoxLayout* cardLayout_ = nullptr;
    QWidget* folderBox_ = nullptr;
    QVBoxLayout* folderLayout_ = nullptr;
    QLabel* truncation_ = nullptr;
    std::vector<std::pair<std::string, PathCard*>> cards_;
    std::vector<std::pair<std::string, FolderRow*>> folders_;
};

}  // namespace orvel::orvel_menu_bar
