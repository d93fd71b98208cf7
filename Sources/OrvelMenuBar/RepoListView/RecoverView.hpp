#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/DisplayTime.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class OverlayHeader;
class RestoreConfirmation;

// Searches one project's deleted files for the text `query` gives at the
// moment this runs (as typed: not trimmed). The hits, or the failure, appear
// in the store's `ghostHits`, `ghostQuery` and `lastError`; nothing is
// reported to the caller. `done` runs once the store has handled the reply.
// Main thread only; callers run it as a task of the store's main executor.
void runGhostSearch(const std::shared_ptr<SyncStore>& store, const std::string& repoID,
                    const std::function<std::string()>& query, SyncStore::Completion done = {});

// The dropdown's panel that finds a project's deleted files by name or name
// fragment and lists the store's deletion records (`ghostHits`), each with a
// "Restore" button when that one file can be brought back as it was before
// it was deleted. It holds only the text being typed; the results belong to
// the store and outlive the panel. Restoring proposes the restore to the
// store; the panel's restore confirmation asks the user, and the store's
// restore flow performs it.
class RecoverView final : public QWidget {
public:
    // How deletion times are written: the locale's medium date and short
    // time, in the given time zone.
    using TimeFormat = DisplayTime;

    RecoverView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr,
                TimeFormat timeFormat = TimeFormat::system());
    ~RecoverView() override;
    RecoverView(const RecoverView&) = delete;
    RecoverView& operator=(const RecoverView&) = delete;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // The text being typed, as UTF-8.
    std::string query() const;

    // Starts a search as a later task of the store's main executor, which
    // searches the field's text as it is when the task runs. Every call
    // starts its own search.
    void startSearch();

    // Proposes restoring `hit` as it was before it was deleted: nothing while
    // a restore runs, for a project the store does not know, for a hit that
    // cannot be restored, or for one not listed here.
    void restore(const sync_model::GhostHit& hit);

    // The store's records when its last search was made for this project,
    // else none.
    const std::vector<sync_model::GhostHit>& shownHits() const;
    // Draws the store's state now.
    void render();

    // The confirmation shown over the panel while a proposed restore waits.
    RestoreConfirmation* confirmation() const noexcept { return confirmation_; }

    // Whether `hit` can be restored on its own in `repo` (absent: a project
    // the store does not know).
    static bool isRestorable(const std::optional<sync_model::RepoStatus>& repo, const sync_model::GhostHit& hit);
    // The name a hit goes by among the listed hits: its file name, or its
    // whole path when another listed path ends in the same name.
    static std::string displayName(const sync_model::GhostHit& hit, const std::vector<sync_model::GhostHit>& among);
    // How a deletion's reason reads.
    static std::string reasonLabel(std::string_view reason);
    // The text that stands in for an empty result list.
    static std::string emptyResultText(const std::string& lastQuery);
    // What assistive technologies read for the search field and for a hit's
    // "Restore", around the project's and the hit's display names.
    static std::string fieldAccessibleName(std::string_view projectName);
    static std::string restoreAccessibleName(std::string_view hitName);

    static constexpr std::string_view titlePrefix = "Deleted-file history \u2014 ";
    static constexpr std::string_view fieldPlaceholder = "Filename or fragment";
    static constexpr std::string_view findTitle = "Find";
    static constexpr std::string_view restoreTimeLabel = "before it was deleted";
    static constexpr std::string_view renamedReason = "rename-away";

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    class HitRow;

    void renderHits(const std::vector<sync_model::GhostHit>& hits, const std::optional<sync_model::RepoStatus>& repo);

    const TimeFormat timeFormat_;
    // Flags this view's posted tasks: they do nothing once it is gone.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
    // One render per turn of the main thread for the store's changes.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;

    OverlayHeader* header_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLineEdit* field_ = nullptr;
    QPushButton* findButton_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* hitList_ = nullptr;
    QVBoxLayout* hitLayout_ = nullptr;
    // The rows shown, in the store's order, keyed by their hit's `id` and,
    // for an id listed twice, its occurrence.
    std::vector<std::pair<std::pair<std::string, int>, HitRow*>> rows_;
    RestoreConfirmation* confirmation_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
