/*
 * Shows one project's history and lets the user move through it and propose restores. Clicks,
 * drags and keys call the store; its change signal asks for a coalesced redraw, and render() then
 * reads the store afresh and picks one of three contents: no window, no milestones, or the full
 * timeline. A repeating sleep also redraws, so that relative times move on. The store's window may
 * belong to another project, so each use of it here goes through windowFor first. Restores are
 * checked again at click time and handed to the store as proposals.
 */
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ChangedPathsSection.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ContentDiffArea.hpp"
#include "OrvelMenuBar/TimelineScrubberView/DeletedFileSearch.hpp"
#include "OrvelMenuBar/TimelineScrubberView/MilestoneList.hpp"
#include "OrvelMenuBar/TimelineScrubberView/RestoreBar.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineRestoreProposals.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberCopy.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineTrack.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using Copy = TimelineScrubberCopy;
using Proposals = TimelineRestoreProposals;
using Colors = orvel_design::OrvelColors;
using TextStyle = orvel_design::OrvelType::Style;

namespace {

constexpr int scrubberSectionSpacing = points(orvel_design::OrvelSpacing::s);

using widget_helpers::makeStack;
using widget_helpers::setTextIfChanged;

}  // namespace

// Builds the widgets of all three contents once; render() later only fills, shows or hides them.
// The store must not be null, since the body uses it straight away.
TimelineScrubberView::TimelineScrubberView(std::shared_ptr<SyncStore> storeIn, std::string repoIDIn, QWidget* parent,
                                           MilestoneTimeFormat timeFormat)
    : QWidget(parent), store(std::move(storeIn)), repoID(std::move(repoIDIn)), timeFormat_(std::move(timeFormat)) {
    setObjectName(QStringLiteral("timeline-scrubber"));
    setMinimumHeight(minimumViewHeight);
    // Relative times need a base before the first render at the end of this constructor.
    reference_ = clockNow();
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(spacing);
    stack->setAlignment(Qt::AlignTop);

    // The back row and the title row.
    header_ = new OverlayHeader(Copy::title(repoID), std::string(Copy::clockSymbol), OverlayHeader::backToList(store),
                                this);
    header_->setSymbolColor(Colors::accent.resolved(palette()));
    setTextStyle(*header_->titleLabel(), TextStyle::title);
    // This overload of fromLatin1 reads up to a terminating null, so the name must be a view of a
    // whole null-terminated string.
    header_->titleLabel()->setProperty("symbolColorToken", QString::fromLatin1(Colors::accent.name().data()));
    loading_ = makeSecondaryCaption(header_, TextStyle::caption2, "timeline-loading", false);
    loading_->setText(utf8(Copy::loadingMore));
    loading_->setAccessibleName(utf8(Copy::loadingMoreSpoken));
    header_->addToBackRow(loading_);
    stack->addWidget(header_);
    stack->addWidget(makeScrubberDivider(this, "header-divider"));

    // No window, or no milestones yet: one line.
    message_ = makeSecondaryCaption(this, TextStyle::caption, "timeline-message");
    stack->addWidget(message_);

    // No milestones: under the line, the deleted-file search.
    emptyBox_ = new QWidget(this);
    emptyBox_->setObjectName(QStringLiteral("timeline-empty"));
    auto* empty = makeStack(emptyBox_, spacing);
    empty->addWidget(makeScrubberDivider(emptyBox_, "empty-divider"));
    auto* emptySearch = new QWidget(emptyBox_);
    emptySearchHolder_ = makeStack(emptySearch, scrubberSectionSpacing);
    empty->addWidget(emptySearch);
    stack->addWidget(emptyBox_);

    // Milestones: the panel, the preview and diff, the scrubber row, the
    // restore bar and the deleted-file search.
    milestonesBox_ = new QWidget(this);
    milestonesBox_->setObjectName(QStringLiteral("timeline-milestones"));
    auto* full = makeStack(milestonesBox_, spacing);
    panel_ = new MilestonePanel(
        [this](int loadedIndex) {
            // The window is looked up again on each click, because the store may have replaced it
            // since the row was drawn.
            const sm::MilestoneWindow* window = Proposals::windowFor(*store->timelineWindow, repoID);
            if (!window) return;
            const sm::TimelineScrubberViewModel model(*window, *store->timelineLineDiff);
            // A click is a drag to the row and a release there without
            // motion: the selection settles, so its line diff loads.
            store->scrubTimeline(model.fraction(loadedIndex));
            store->startTimelineMomentum(0);
        },
        milestonesBox_);
    full->addWidget(panel_);

    // The folded paths live in this view's collapsed_ set, and setCollapsed redraws from it.
    diff_ = new ContentDiffArea([this](const std::string& path, bool collapse) { setCollapsed(path, collapse); });
    changedPaths_ = new ChangedPathsSection(
        diff_,
        ChangedPathsSection::Actions{[this](const std::string& path) { restoreFile(path); },
                                     [this](const std::string& folder) { restoreFolder(folder); }},
        milestonesBox_);
    full->addWidget(changedPaths_);

    scrubberRow_ = new QWidget(milestonesBox_);
    scrubberRow_->setObjectName(QStringLiteral("scrubber-row"));
    auto* scrubber = new QHBoxLayout(scrubberRow_);
    scrubber->setContentsMargins(0, 0, 0, 0);
    scrubber->setSpacing(scrubberSectionSpacing);
    trackStart_ = makeSecondaryCaption(scrubberRow_, TextStyle::caption2, "track-start", false);
    scrubber->addWidget(trackStart_, 0, Qt::AlignVCenter);
    // The track's callbacks hold the store weakly: they do not keep it alive, and they do nothing
    // once it is gone.
    std::weak_ptr<SyncStore> weak = store;
    track_ = new TimelineTrack(
        TimelineTrack::Actions{
            [weak](double fraction) {
                if (const auto live = weak.lock()) live->scrubTimeline(fraction);
            },
            [weak](double velocity) {
                if (const auto live = weak.lock()) live->startTimelineMomentum(velocity);
            },
            [weak](int steps) {
                if (const auto live = weak.lock()) live->stepTimeline(steps);
            }},
        scrubberRow_);
    track_->setAccessibleDescription(utf8(Copy::trackLabel));
    // Stretch 1 gives the track all the width that the two captions, at stretch 0, leave over.
    scrubber->addWidget(track_, 1, Qt::AlignVCenter);
    trackEnd_ = makeSecondaryCaption(scrubberRow_, TextStyle::caption2, "track-end", false);
    scrubber->addWidget(trackEnd_, 0, Qt::AlignVCenter);
    full->addWidget(scrubberRow_);
    full->addWidget(makeScrubberDivider(milestonesBox_, "restore-divider"));
    restoreBar_ = new RestoreBar(store, [this] { restoreEverything(); }, milestonesBox_);
    full->addWidget(restoreBar_);
    full->addWidget(makeScrubberDivider(milestonesBox_, "search-divider"));
    auto* fullSearch = new QWidget(milestonesBox_);
    fullSearchHolder_ = makeStack(fullSearch, scrubberSectionSpacing);
    full->addWidget(fullSearch);
    stack->addWidget(milestonesBox_);

    // One search widget serves both the empty and the full content. It starts in the empty one,
    // and showContent moves it, so both holders must exist by now.
    search_ = new DeletedFileSearch(store, repoID, this);
    emptySearchHolder_->addWidget(search_);

    // Over everything else: presented while the store confirms a restore.
    confirmation_ = new RestoreConfirmation(store, this);

    // Several store changes in a row can be answered by one render. The callback captures this
    // view, so the destructor has to drop the request.
    renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    storeChanges_ = renderRequest_->observe(store->objectWillChange);
    // Fills the view at once instead of waiting for a store change, and replaces the id in the
    // title with the project's name when the store knows it.
    render();
}

TimelineScrubberView::~TimelineScrubberView() {
    // The subscription goes before the request it notifies; in the other order a change could
    // reach a request that no longer exists.
    storeChanges_.reset();
    renderRequest_.reset();
    // The pending sleep captures this view. Cancelling makes its callback return before it touches
    // any member.
    if (refresh_) refresh_->cancel();
    // The scrubber goes away with the view: so does any coast.
    if (shown_ == Content::milestones) store->cancelTimelineMomentum();
}

sm::UnixTime TimelineScrubberView::clockNow() const {
    // Dividing by a floating-point 1000.0 keeps the fraction: 1500 ms becomes 1.5 s.
    return sm::UnixTime{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
}

std::string TimelineScrubberView::timeText(sm::UnixTime moment) const { return timeFormat_.time(moment); }

void TimelineScrubberView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The flag is set before the window check, so a view that first appears with its window
    // already loaded does not ask for it on a later show either.
    if (loadAsked_) return;
    loadAsked_ = true;
    // Appearing without this project's window loads it, once, in a task of
    // its own that outlives the view.
    if (!Proposals::windowFor(*store->timelineWindow, repoID)) {
        // The closure copies the id and holds nothing of the view, so it can run after the view
        // has been deleted.
        store->onMain([repoID = repoID](SyncStore& later) { later.loadTimeline(repoID); });
    }
}

void TimelineScrubberView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, for example when the window is minimised,
    // and leaves a coast running; only a hide from within the application stops it.
    if (shown_ == Content::milestones && !event->spontaneous()) store->cancelTimelineMomentum();
}

void TimelineScrubberView::keyPressEvent(QKeyEvent* event) {
    // Enter on the numeric keypad arrives with KeypadModifier set, so that bit is masked out.
    // Return with Shift or Control still falls through to the base class.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // The search is hidden while there is no window, and the key must not start a find then.
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && search_->isVisible()) {
        event->accept();
        search_->find();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Called on each render that shows milestones, so the early return is what keeps a single chain of
// sleeps. The chain is not stopped when the content changes; it ends with the view.
void TimelineScrubberView::startRefreshes() {
    if (refresh_) return;
    // Time may have passed since construction while the history loaded, so the base is taken anew.
    reference_ = clockNow();
    refresh_ = TaskHandle::make();
    refreshAfterPeriod();
}

void TimelineScrubberView::refreshAfterPeriod() {
    // A strong handle here would let the callback keep its own task alive. Held weakly, it fails
    // to lock once the view has released refresh_.
    std::weak_ptr<TaskHandle> weakTask = refresh_;
    store->sleep(refresh_, refreshPeriod, [this, weakTask](SyncStore&, bool cancelled) {
        // A cancelled refresh belongs to a view that is gone.
        if (cancelled || !weakTask.lock()) return;
        // Moving the base also makes the next sameRows test fail, so the full list is rebuilt with
        // new relative times.
        reference_ = clockNow();
        render();
        // The next sleep is asked for only after the redraw, so at most one is pending at a time.
        refreshAfterPeriod();
    });
}

// Redraws directly instead of through renderRequest_, since no store value changed and no signal
// would follow. Folding a path twice changes nothing, because the set holds it once.
void TimelineScrubberView::setCollapsed(const std::string& path, bool collapse) {
    if (collapse) {
        collapsed_.insert(path);
    } else {
        collapsed_.erase(path);
    }
    render();
}

void TimelineScrubberView::showContent(Content content) {
    if (shown_ == content) return;
    // Has to be read before shown_ is overwritten on the next step.
    const bool scrubberLeaves = shown_ == Content::milestones;
    shown_ = content;
    message_->setVisible(content != Content::milestones);
    emptyBox_->setVisible(content == Content::empty);
    milestonesBox_->setVisible(content == Content::milestones);
    // With no window the search also goes to the empty holder, where it stays hidden.
    QVBoxLayout* holder = content == Content::milestones ? fullSearchHolder_ : emptySearchHolder_;
    // Adding the widget to the other layout gives it a new parent; the test avoids a needless move
    // when it is already in place.
    if (search_->parentWidget() != holder->parentWidget()) holder->addWidget(search_);
    // Set after the move, because giving a QWidget a new parent hides it.
    search_->setVisible(content != Content::noWindow);
    // The scrubber row disappears: so does any coast.
    if (scrubberLeaves) store->cancelTimelineMomentum();
}

// Can be called at any time and as often as needed, since it works out everything from the store
// and this view's own fields. The search is rendered on all three ways out.
void TimelineScrubberView::render() {
    const auto repo = store->repo(repoID);
    // A project that the store does not list is shown by its id.
    const std::string name = repo ? repo->name : repoID;
    // The title row keeps its spoken label through redraws that leave the
    // name as it is (setting the title names the row by its text again).
    if (const std::string title = Copy::title(name); header_->title() != title) header_->setTitle(title);
    header_->setSpokenTitle(Copy::titleSpoken(name));
    loading_->setVisible(*store->timelineLoading);

    const sm::MilestoneWindow* window = Proposals::windowFor(*store->timelineWindow, repoID);
    std::optional<std::string> selected;
    if (window && window->selected()) selected = window->selected()->snapshotID();
    // Folds belong to one milestone: they are dropped when the selection moves to another snapshot
    // and kept through redraws of the same one.
    if (selectedSnapshot_ && *selectedSnapshot_ != selected) collapsed_.clear();
    selectedSnapshot_ = selected;

    if (!window) {
        showContent(Content::noWindow);
        setTextIfChanged(*message_, utf8(Copy::loadingHistory));
        search_->render();
        return;
    }
    const sm::TimelineScrubberViewModel model(*window, *store->timelineLineDiff);
    if (model.isEmpty()) {
        showContent(Content::empty);
        // An empty window may still be waiting for its first page, so "no history" is said only
        // once loading has ended.
        setTextIfChanged(*message_, utf8(*store->timelineLoading ? Copy::loadingHistory : Copy::noHistory));
        search_->render();
        return;
    }
    showContent(Content::milestones);
    // Must come before renderMilestones: the first call moves reference_, and rows made against
    // the old value would all be rebuilt on the next render.
    startRefreshes();
    renderMilestones(model);
    search_->render();
}

// Needs at least one loaded milestone, which render() has checked: the track's start text reads
// the front of the loaded list without a test.
void TimelineScrubberView::renderMilestones(const sm::TimelineScrubberViewModel& model) {
    const sm::MilestoneWindow& window = model.window();

    // The list and the summary, relative to the last refresh.
    std::optional<MilestonePanel::Summary> summary;
    if (const auto row = model.selectedRow(reference_)) {
        MilestonePanel::Summary shown;
        shown.present = row->isPresent;
        shown.title = Copy::rowTitle(*row);
        if (const sm::TimelineMilestone* milestone = window.selected()) {
            shown.dateAndTime = timeFormat_.dateAndTime(milestone->timestamp());
        }
        shown.recall = Copy::recall(row->fidelity);
        if (row->fileCountText) shown.fileCount = Copy::dotted(*row->fileCountText);
        shown.spoken = Copy::rowSpoken(*row);
        summary = std::move(shown);
    }
    const int selectedLine = static_cast<int>(window.selectedIndex());
    // The list is reused only if all that its lines are built from is unchanged: the milestones,
    // the project, the total, the next page and the base time. The selection is left out on
    // purpose, as the branch below handles it cheaply.
    const bool sameRows = shownRows_ && shownRows_->window.sharesMilestonesWith(window) &&
                          shownRows_->window.repoID() == window.repoID() &&
                          shownRows_->window.total() == window.total() &&
                          shownRows_->window.nextPage() == window.nextPage() &&
                          shownRows_->reference == reference_;
    if (sameRows) {
        // Only the selection moved: the rows it left and reached change.
        std::vector<std::pair<int, MilestoneListLine>> changed;
        const auto before = shownRows_->window.selectedIndex();
        if (before != window.selectedIndex()) {
            // When the selection goes from 3 to 5, row 3 is cleared, row 5 is marked, and just
            // those two lines are sent. Both indices must lie within the cached rows, which holds
            // because the milestones are shared.
            for (const std::int64_t index : {before, window.selectedIndex()}) {
                sm::TimelineMilestoneRow& row = shownRows_->rows[static_cast<std::size_t>(index)];
                row.isSelected = index == window.selectedIndex();
                changed.emplace_back(static_cast<int>(index), MilestoneListLine::of(row));
            }
        }
        // Stored even though the rows stay, so that the next render compares against the selection
        // shown now.
        shownRows_->window = window;
        // Runs with an empty change list too, as the summary may still need to be passed on.
        panel_->update(std::move(changed), selectedLine, summary);
    } else {
        std::vector<sm::TimelineMilestoneRow> rows = model.rows(reference_);
        panel_->present(milestoneListLines(rows, window.fullyLoaded(), model.loadedCount(), window.total()),
                        selectedLine, summary);
        // The rows move into the cache only after the list lines have been made from them.
        shownRows_ = ShownRows{window, reference_, std::move(rows)};
    }

    // The changed paths and the content diff.
    const bool running = store->restorePhase->isRunning();
    // Uses the current time, not reference_, which can lag by up to a refresh period; the
    // checkpoint is named after this moment.
    const std::optional<sm::RestoreIntent> intent = Proposals::milestoneIntent(window, clockNow());
    const bool pathRestore = Proposals::pathRestoreEnabled(intent, store->repo(repoID));
    const sm::TimelineMilestone* milestone = window.selected();
    // With nothing selected, this empty value is passed on as "no measured changes".
    static const std::optional<std::vector<sm::MilestonePathChange>> unmeasured;
    changedPaths_->present(ChangedPathsPresentation::of(model.selectedPreview(), pathRestore,
                                                        milestone ? milestone->changes() : unmeasured, running));
    const sm::TimelineDiffRender& render = memo_.render(model, collapsed_);
    const bool failed = model.lineDiff() == sm::TimelineLineDiffPresentation::failed();
    // An unchanged miss count means the memo returned its earlier render, so the diff area is left
    // alone unless the failed state has flipped.
    if (memo_.misses() != presentedMisses_ || failed != presentedFailed_) {
        presentedMisses_ = memo_.misses();
        presentedFailed_ = failed;
        diff_->present(render, failed);
    }

    // The scrubber row.
    setTextIfChanged(*trackStart_, utf8(timeText(window.loaded().front().timestamp())));
    setTextIfChanged(*trackEnd_, utf8(Copy::trackEnd(window.fullyLoaded(), model.loadedCount(), window.total())));
    track_->setFraction(store->timelineDisplayFraction());
    const QString spoken = utf8(Copy::trackSpoken(window.repoName()));
    // Setting the name notifies assistive technologies even if the text is the same, so an
    // unchanged name is not set again.
    if (track_->accessibleName() != spoken) track_->setAccessibleName(spoken);

    // The restore bar.
    const auto clock = [this](sm::UnixTime moment) { return timeText(moment); };
    restoreBar_->present(RestoreBarPresentation::of(intent.has_value(), model.restoreButtonTitle(),
                                                    model.restoreButtonAccessibilityLabel(clock), running,
                                                    window.fullyLoaded()));
}

// Works everything out again at the click, because the button reflects the last render and the
// store may have moved on since. A running restore, a window of another project or a missing
// selection ends it quietly.
void TimelineScrubberView::restoreEverything() {
    if (store->restorePhase->isRunning()) return;
    const sm::MilestoneWindow* window = Proposals::windowFor(*store->timelineWindow, repoID);
    if (!window || !window->selected()) return;
    const auto intent = Proposals::milestoneIntent(*window, clockNow());
    if (!intent) return;
    store->proposeRestore(*intent, timeText(window->selected()->timestamp()));
}

void TimelineScrubberView::restoreFile(const std::string& path) {
    if (store->restorePhase->isRunning()) return;
    const sm::MilestoneWindow* window = Proposals::windowFor(*store->timelineWindow, repoID);
    if (!window || !window->selected()) return;
    const auto intent = Proposals::milestoneIntent(*window, clockNow());
    const auto& changes = window->selected()->changes();
    // offersFile is false whenever there is no intent, so this test also guards the dereference of
    // `intent` below.
    if (!Proposals::offersFile(Proposals::pathRestoreEnabled(intent, store->repo(repoID)), path, changes)) return;
    store->proposeRestore(Proposals::fileIntent(*intent, path, changes), timeText(window->selected()->timestamp()));
}

void TimelineScrubberView::restoreFolder(const std::string& folder) {
    if (store->restorePhase->isRunning()) return;
    const sm::MilestoneWindow* window = Proposals::windowFor(*store->timelineWindow, repoID);
    if (!window || !window->selected()) return;
    const auto intent = Proposals::milestoneIntent(*window, clockNow());
    // Also false without an intent, which is what allows `*intent` further down.
    if (!Proposals::pathRestoreEnabled(intent, store->repo(repoID))) return;
    const sm::TimelineMilestone& milestone = *window->selected();
    // Path restore was confirmed just above, hence the literal true. A milestone without a list of
    // changed paths counts as having none, so no folder is offered.
    const std::vector<std::string> offered = Proposals::folderRows(
        true, milestone.changedPaths().value_or(std::vector<std::string>{}), milestone.changes());
    // Accepts only a folder that the current milestone would offer, so a row left over from an
    // earlier selection proposes nothing.
    if (std::find(offered.begin(), offered.end(), folder) == offered.end()) return;
    store->proposeRestore(Proposals::folderIntent(*intent, folder), timeText(milestone.timestamp()));
}

void installTimelineScrubber(RepoListViewEnvironment& environment, MilestoneTimeFormat timeFormat) {
    environment.timelineScrubber = [timeFormat = std::move(timeFormat)](std::shared_ptr<SyncStore> store,
                                                                        std::string repoID, QWidget* parent) {
        // The factory keeps its own time format and copies it into each view, so it can be called
        // repeatedly. The returned widget belongs to `parent` by Qt's rules, or to the caller if
        // that is null.
        return static_cast<QWidget*>(new TimelineScrubberView(std::move(store), std::move(repoID), parent, timeFormat));
    };
}

}  // namespace orvel::orvel_menu_bar
