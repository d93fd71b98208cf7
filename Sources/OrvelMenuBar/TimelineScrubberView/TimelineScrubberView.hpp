#pragma once

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelMenuBar/TimelineScrubberView/MilestoneTimeFormat.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

class QLabel;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class ChangedPathsSection;
class CoalescedRedraw;
class ContentDiffArea;
class DeletedFileSearch;
class MilestonePanel;
class OverlayHeader;
class RestoreBar;
class RestoreConfirmation;
class SyncStore;
class TaskHandle;
class TimelineTrack;
struct RepoListViewEnvironment;

// The dropdown's timeline of one project: its milestones as a list and a
// scrubber, the changed paths and the content diff of the selected
// milestone, the restore of a file, a folder or the whole project to it,
// and the search of deleted files. A thin layer over the store: the
// milestone window, the scrub motion, the loading flag and the restore phase
// are the store's, and every move of the selection is a store operation. It
// keeps only the search field's text, the set of folded diff files and the
// diff's render cache.
//
// The window and the deletion records are shared with other panels: a
// window of another project counts as no window here ("Loading history…",
// nothing offered, and one load of this project started when the view
// appears), and records found for another project as no search.
//
// It redraws once per turn of the main executor after the store changes,
// and every 60 seconds (on the store's timer, reading the store's clock) so
// that relative times stay current. Return anywhere in it that no control
// takes is "Find" of the deleted-file search.
class TimelineScrubberView final : public QWidget {
public:
    static constexpr int minimumViewHeight = 440;
    static constexpr int padding = points(orvel_design::OrvelSpacing::xl);
    static constexpr int spacing = points(orvel_design::OrvelSpacing::l);
    // How often the relative times are brought up to date.
    static constexpr std::chrono::seconds refreshPeriod{60};

    TimelineScrubberView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr,
                         MilestoneTimeFormat timeFormat = MilestoneTimeFormat::system());
    ~TimelineScrubberView() override;
    TimelineScrubberView(const TimelineScrubberView&) = delete;
    TimelineScrubberView& operator=(const TimelineScrubberView&) = delete;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // Draws the store's state now.
    void render();

    // The files of the content diff the user folded.
    const std::set<std::string>& collapsedDiffPaths() const noexcept { return collapsed_; }
    // The render cache of the content diff.
    const sync_model::LineDiffRenderMemo& diffMemo() const noexcept { return memo_; }
    // The moment the relative times are measured from (the last refresh).
    sync_model::UnixTime referenceTime() const noexcept { return reference_; }

    // The restore actions, as their buttons run them.
    void restoreEverything();
    void restoreFile(const std::string& path);
    void restoreFolder(const std::string& folder);

    // The parts, for the view's tests.
    OverlayHeader* header() const noexcept { return header_; }
    QLabel* loadingLabel() const noexcept { return loading_; }
    QLabel* contentMessage() const noexcept { return message_; }
    MilestonePanel* milestonePanel() const noexcept { return panel_; }
    ChangedPathsSection* changedPaths() const noexcept { return changedPaths_; }
    ContentDiffArea* contentDiff() const noexcept { return diff_; }
    TimelineTrack* track() const noexcept { return track_; }
    QLabel* trackStartLabel() const noexcept { return trackStart_; }
    QLabel* trackEndLabel() const noexcept { return trackEnd_; }
    RestoreBar* restoreBar() const noexcept { return restoreBar_; }
    DeletedFileSearch* deletedFileSearch() const noexcept { return search_; }
    RestoreConfirmation* confirmation() const noexcept { return confirmation_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class Content { noWindow, empty, milestones };

    void showContent(Content content);
    void renderMilestones(const sync_model::TimelineScrubberViewModel& model);
    void startRefreshes();
    void refreshAfterPeriod();
    void setCollapsed(const std::string& path, bool collapse);
    sync_model::UnixTime clockNow() const;
    std::string timeText(sync_model::UnixTime moment) const;

    // The rows last shown and what they were made from: while the window
    // keeps its milestones, its total and its cursor, and the reference time
    // stays, a new selection changes two rows only, not all of them.
    struct ShownRows {
        sync_model::MilestoneWindow window;
        sync_model::UnixTime reference;
        std::vector<sync_model::TimelineMilestoneRow> rows;
    };

    const MilestoneTimeFormat timeFormat_;
    std::optional<ShownRows> shownRows_;
    std::set<std::string> collapsed_;
    sync_model::LineDiffRenderMemo memo_;
    std::int64_t presentedMisses_ = -1;
    bool presentedFailed_ = false;
    std::optional<std::optional<std::string>> selectedSnapshot_;
    sync_model::UnixTime reference_;
    std::shared_ptr<TaskHandle> refresh_;
    bool loadAsked_ = false;
    std::optional<Content> shown_;

    OverlayHeader* header_ = nullptr;
    QLabel* loading_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* emptyBox_ = nullptr;
    QVBoxLayout* emptySearchHolder_ = nullptr;
    QWidget* milestonesBox_ = nullptr;
    QVBoxLayout* fullSearchHolder_ = nullptr;
    MilestonePanel* panel_ = nullptr;
    ChangedPathsSection* changedPaths_ = nullptr;
    ContentDiffArea* diff_ = nullptr;
    QWidget* scrubberRow_ = nullptr;
    TimelineTrack* track_ = nullptr;
    QLabel* trackStart_ = nullptr;
    QLabel* trackEnd_ = nullptr;
    RestoreBar* restoreBar_ = nullptr;
    DeletedFileSearch* search_ = nullptr;
    RestoreConfirmation* confirmation_ = nullptr;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

// Fills the dropdown's timeline panel maker: the dropdown shows a
// TimelineScrubberView of the project for the store's time-travel overlay,
// writing times in `timeFormat`.
void installTimelineScrubber(RepoListViewEnvironment& environment,
                             MilestoneTimeFormat timeFormat = MilestoneTimeFormat::system());

}  // namespace orvel::orvel_menu_bar
