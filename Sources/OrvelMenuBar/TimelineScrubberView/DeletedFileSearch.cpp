/*
 * Shows one project's deleted-file history: a search field with its button, above either one
 * message or a list of records. Searches and restores go to the store, and nothing here waits for
 * a result; `render` reads the store's query, hits, repo status and restore phase, and turns them
 * into a plain presentation value. That value is compared with the last one drawn, and widgets
 * change only when it differs. Row buttons call back into the section, which works out its restore
 * or timeline position from the store's current hits rather than from the drawn text. After the
 * constructor's first draw, `render` has to be called again for store changes to appear.
 */
#include "OrvelMenuBar/TimelineScrubberView/DeletedFileSearch.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <map>

#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineRestoreProposals.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using Colors = orvel_design::OrvelColors;
using TextStyle = orvel_design::OrvelType::Style;
using SearchPresentation = DeletedFileSearchPresentation;

namespace {

constexpr int deletedSectionSpacing = points(orvel_design::OrvelSpacing::s);
constexpr int rowGap = points(orvel_design::OrvelSpacing::xs);
constexpr int deletedLineSpacing = points(orvel_design::OrvelSpacing::hairline);
constexpr std::string_view restoreSymbol = orvel_design::OrvelSymbols::restore;

// Auto-default is off because, inside a dialog, a focused push button with it on becomes the one
// Return presses. These row buttons must leave that role to the find button.
QPushButton* makeSearchBorderless(QWidget* parent, const char* name, std::string_view title) {
    auto* button = new QPushButton(buttonText(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFlat(true);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// For the query a.txt this gives: No historical deletion records for “a.txt”. An empty query never
// gets here from `of`, which answers it with the help text first.
std::string SearchPresentation::noRecords(std::string_view query) {
    return "No historical deletion records for \u201c" + std::string(query) + "\u201d.";
}

// Cases are tested in order: an empty query gives help even if hits were passed, then no hits
// gives the no-records text, and only then are rows built. `restoring` is stored before the first
// return, so all three results carry it and a change in it alone makes two presentations unequal.
SearchPresentation SearchPresentation::of(std::string_view query, const std::vector<sm::GhostHit>& hits,
                              const std::optional<sm::RepoStatus>& repo, sm::UnixTime now, bool restoring) {
    SearchPresentation shown;
    shown.restoring = restoring;
    if (query.empty()) {
        shown.results = Results::help;
        shown.message = std::string(helpText);
        return shown;
    }
    if (hits.empty()) {
        shown.results = Results::noRecords;
        shown.message = noRecords(query);
        return shown;
    }
    shown.results = Results::rows;
    for (const sm::GhostRecoveryRow& found : sm::TimelineScrubberViewModel::ghostRows(hits, now)) {
        Row row;
        row.ghostID = found.ghostID;
        row.path = found.path;
        // Two conditions are combined here: what the record itself allows and the project's
        // current status, which may be absent. The row stays listed either way; without an offer
        // it loses the button and its detail gains a sentence saying so.
        row.offersRestore = TimelineRestoreProposals::offersDeletedFile(found.canRestore, repo);
        row.detail = found.deletedRelative + " \u00b7 " + found.reason;
        if (!row.offersRestore) row.detail += ". " + std::string(sm::RestoreCopy::singleFileUnavailable);
        // The name is worked out from the path together with all hits, not from the path alone, so
        // the same record may be spoken differently in another result list.
        row.restoreSpoken = "Restore " + TimelineRestoreProposals::deletedFileName(found.path, hits) +
                            " as it was before it was deleted";
        row.inspectHelp = "Inspect the timeline just before \u201c" + found.path + "\u201d was deleted";
        row.inspectSpoken = "Inspect the timeline just before " + found.path + " was deleted.";
        shown.rows.push_back(std::move(row));
    }
    return shown;
}

// One record: its symbol in the 18-point column, the path on one line cut in
// the middle over its detail line, then "Restore" (where offered) and
// "Inspect point…". A container element: its texts and buttons stay
// reachable one by one.
class DeletedFileSearch::ResultRow final : public QWidget {
public:
    // Builds the widgets once and leaves them without record text; `present` must run before the
    // row is shown. The text column takes the stretch, so the buttons keep their own width and a
    // long path is cut instead of pushing them out.
    ResultRow(DeletedFileSearch& section, QWidget* parent) : QWidget(parent), section_(section) {
        setObjectName(QStringLiteral("deleted-file-row"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(deletedSectionSpacing);
        const QFont& mono = orvel_design::OrvelType::font(TextStyle::monoCaption);
        row->addWidget(new SymbolLabel(restoreSymbol, Colors::success, symbolPointsFor(mono), rowIconWidth, this),
                       0, Qt::AlignVCenter);
        auto* lines = new QVBoxLayout;
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(deletedLineSpacing);
        path_ = new ElidedLabel(Qt::ElideMiddle, this);
        path_->setObjectName(QStringLiteral("path"));
        setTextStyle(*path_, TextStyle::monoCaption);
        lines->addWidget(path_);
        detail_ = makeSecondaryCaption(this, TextStyle::caption2, "detail");
        lines->addWidget(detail_);
        row->addLayout(lines, 1);
        restore_ = makeSearchBorderless(this, "restore-deleted", sm::RestoreCopy::restoreDeleted);
        // The lambda reads `shown_` at the time of the click, not when connected. A row widget
        // reused for newer data therefore acts on the record it shows now.
        connect(restore_, &QPushButton::clicked, this, [this] { section_.restore(shown_.ghostID, shown_.path); });
        row->addWidget(restore_, 0, Qt::AlignVCenter);
        inspect_ = makeSearchBorderless(this, "inspect-point", SearchPresentation::inspectTitle);
        connect(inspect_, &QPushButton::clicked, this, [this] { section_.inspect(shown_.ghostID, shown_.path); });
        row->addWidget(inspect_, 0, Qt::AlignVCenter);
        setAccessibleRole(*this, QAccessible::Grouping, false);
    }

    // Can be called any number of times on the same widget, so it sets both states of each
    // property, such as visible and hidden, instead of relying on a fresh row. A running restore
    // disables the restore button but leaves inspecting available.
    void present(const SearchPresentation::Row& row, bool restoring) {
        shown_ = row;
        path_->setFullText(utf8(row.path));
        const QString detail = utf8(row.detail);
        if (detail_->text() != detail) detail_->setText(detail);
        restore_->setVisible(row.offersRestore);
        restore_->setEnabled(!restoring);
        restore_->setAccessibleName(utf8(row.restoreSpoken));
        inspect_->setToolTip(utf8(row.inspectHelp));
        inspect_->setAccessibleName(utf8(row.inspectSpoken));
    }

    QPushButton* restoreButton() const noexcept { return restore_; }
    QPushButton* inspectButton() const noexcept { return inspect_; }

private:
    DeletedFileSearch& section_;
    // A copy of the record, because the presentation it came from is replaced by later draws while
    // the buttons still need its id and path.
    SearchPresentation::Row shown_;
    ElidedLabel* path_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPushButton* inspect_ = nullptr;
};

// Builds the fixed widgets from top to bottom, then draws. The message and the results area both
// sit in the stack for good; `render` shows one and hides the other.
DeletedFileSearch::DeletedFileSearch(std::shared_ptr<SyncStore> storeIn, std::string repoIDIn, QWidget* parent)
    : QWidget(parent), store(std::move(storeIn)), repoID(std::move(repoIDIn)) {
    setObjectName(QStringLiteral("deleted-file-search"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(deletedSectionSpacing);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("deleted-file-heading"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(deletedSectionSpacing);
    const QFont& headline = orvel_design::OrvelType::font(TextStyle::headline);
    headerRow->addWidget(new SymbolLabel(restoreSymbol, Colors::success, symbolPointsFor(headline), 0, header), 0,
                         Qt::AlignVCenter);
    QLabel* title = makePlainLabel(header, utf8(SearchPresentation::heading));
    title->setObjectName(QStringLiteral("heading"));
    setTextStyle(*title, TextStyle::headline);
    headerRow->addWidget(title, 1, Qt::AlignVCenter);
    header->setAccessibleName(utf8(SearchPresentation::heading));
    setAccessibleRole(*header, QAccessible::StaticText, true);
    stack->addWidget(header);

    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(0, 0, 0, 0);
    searchRow->setSpacing(deletedSectionSpacing);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("deleted-file-query"));
    field_->setPlaceholderText(utf8(SearchPresentation::placeholder));
    field_->setAccessibleName(utf8(SearchPresentation::fieldSpoken));
    searchRow->addWidget(field_, 1, Qt::AlignVCenter);
    find_ = new QPushButton(buttonText(SearchPresentation::findTitle), this);
    find_->setObjectName(QStringLiteral("deleted-file-find"));
    find_->setAutoDefault(false);
    // In a dialog this makes the button the one Return presses; elsewhere `keyPressEvent` gives
    // Return the same effect.
    find_->setDefault(true);
    connect(find_, &QPushButton::clicked, this, [this] { find(); });
    searchRow->addWidget(find_, 0, Qt::AlignVCenter);
    stack->addLayout(searchRow);

    message_ = makePlainLabel(this);
    message_->setObjectName(QStringLiteral("deleted-file-message"));
    message_->setWordWrap(true);
    stack->addWidget(message_);

    results_ = new CappedScrollArea(maximumResultsHeight, this);
    results_->setObjectName(QStringLiteral("deleted-file-results"));
    results_->setFrameShape(QFrame::NoFrame);
    results_->setWidgetResizable(true);
    results_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    results_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    results_->viewport()->setAutoFillBackground(false);
    rowBox_ = new QWidget(results_);
    rowBox_->setObjectName(QStringLiteral("deleted-file-rows"));
    rowBox_->setAutoFillBackground(false);
    rowLayout_ = new QVBoxLayout(rowBox_);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(rowGap);
    // The stretch takes up spare height, so a short list stays at the top at its natural row
    // height.
    rowLayout_->addStretch(1);
    results_->setWidget(rowBox_);
    setAccessibleRole(*results_, QAccessible::List, false);
    stack->addWidget(results_);

    setTabOrder(field_, find_);
    // Has to come last: drawing uses the message, the results area, the row layout and the find
    // button, which are null until created above.
    render();
}

DeletedFileSearch::~DeletedFileSearch() = default;

// This is the text being typed, which can differ from the store's query. `render` uses the store's
// one, so typing alone never changes the message or the rows.
std::string DeletedFileSearch::query() const { return field_->text().toStdString(); }

// The clock counts milliseconds and the model takes seconds. Dividing by 1000.0 keeps the
// fraction: 1500 becomes 1.5.
sm::UnixTime DeletedFileSearch::now() const {
    return sm::UnixTime{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
}

const std::vector<sm::GhostHit>& DeletedFileSearch::hits() const {
    return TimelineRestoreProposals::hitsFor(*store->ghostHits, *store->ghostRepoID, repoID);
}

// The task may run after this widget is destroyed. It holds only a weak pointer to `alive_`, so
// once the section has gone the lock fails and `this` is not touched. The bool's value is never
// read; only its existence counts. The text is handed over as a callback, so it is read when the
// search task asks for it.
void DeletedFileSearch::submit() {
    store->runtime().main->post([weak = std::weak_ptr<bool>(alive_), this] {
        if (!weak.lock()) return;
        runGhostSearch(store, repoID, [this] { return query(); });
    });
}

// Guarded like `submit`, but calls the store directly. The field is read when the task runs, so
// edits made between the press and the task are included.
void DeletedFileSearch::find() {
    store->runtime().main->post([weak = std::weak_ptr<bool>(alive_), this] {
        if (!weak.lock()) return;
        store->searchGhosts(repoID, query());
    });
}

// The button's disabled state dates from the last draw, so the restore phase is checked again
// here. The intent is also built from the current hits and repo status; if they no longer give
// one, nothing is proposed.
void DeletedFileSearch::restore(const std::string& ghostID, const std::string& path) {
    if (store->restorePhase->isRunning()) return;
    const auto intent =
        TimelineRestoreProposals::deletedFileIntent(repoID, ghostID, path, hits(), store->repo(repoID), now());
    if (!intent) return;
    store->proposeRestore(*intent, std::string(TimelineRestoreProposals::deletedFileTime));
}

// Does nothing when the store has no timeline window for this project, or when no position in that
// window can be found for the record.
void DeletedFileSearch::inspect(const std::string& ghostID, const std::string& path) {
    const sm::MilestoneWindow* window = TimelineRestoreProposals::windowFor(*store->timelineWindow, repoID);
    if (!window) return;
    if (const auto fraction = TimelineRestoreProposals::inspectFraction(*window, ghostID, path, hits())) {
        // Straight there, as a row click goes: dragged there and let go
        // without motion, so the selection settles and its line diff loads.
        store->scrubTimeline(*fraction);
        store->startTimelineMomentum(0);
    }
}

void DeletedFileSearch::keyPressEvent(QKeyEvent* event) {
    // The keypad flag is masked out so that Enter on the number pad counts as plain. Return with
    // Shift, Control or another modifier goes to the base class.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Return typed in the field is its submit; anywhere else here it is
        // "Find", the timeline's default action.
        event->accept();
        if (field_->hasFocus()) {
            submit();
        } else {
            find();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returned in display order, since `rows_` is refilled in the order of the presentation's rows.
std::vector<QWidget*> DeletedFileSearch::rows() const {
    std::vector<QWidget*> shown;
    for (const auto& [key, row] : rows_) shown.push_back(row);
    return shown;
}

// Brings the widgets in line with the store, reusing row widgets where it can so that a surviving
// row is updated in place instead of being rebuilt.
void DeletedFileSearch::render() {
    const std::string_view query =
        TimelineRestoreProposals::queryFor(*store->ghostQuery, *store->ghostRepoID, repoID);
    SearchPresentation presentation =
        SearchPresentation::of(query, hits(), store->repo(repoID), now(), store->restorePhase->isRunning());
    // `shown_` is empty before the first draw, so that draw always goes through. Relative times
    // are part of the compared text, so a later call also redraws when only a record's age wording
    // has changed.
    if (shown_ == presentation) return;

    const bool listed = presentation.results == SearchPresentation::Results::rows;
    message_->setVisible(!listed);
    results_->setVisible(listed);
    if (!listed) {
        if (presentation.results == SearchPresentation::Results::help) {
            setSecondaryTextStyle(*message_, TextStyle::caption2);
        } else {
            setSecondaryTextStyle(*message_, TextStyle::caption);
        }
        const QString message = utf8(presentation.message);
        if (message_->text() != message) message_->setText(message);
    }

    using Key = std::pair<std::string, int>;
    std::map<Key, ResultRow*> unused;
    // All current rows start as unused. Those matched below are taken out, and what remains at the
    // end has no record any more.
    for (auto& [key, row] : rows_) unused.emplace(key, row);
    rows_.clear();
    std::map<std::string, int> occurrences;
    for (const SearchPresentation::Row& row : presentation.rows) {
        // The same id can occur more than once, so the key adds a running count. Ids A, B, A give
        // (A,0), (B,0), (A,1). If the next result is just A, it reuses (A,0) and the other two
        // widgets are deleted.
        Key key{row.ghostID, occurrences[row.ghostID]++};
        ResultRow* widget = nullptr;
        if (auto found = unused.find(key); found != unused.end()) {
            widget = found->second;
            unused.erase(found);
        } else {
            // The row box owns the new widget as its Qt parent; `rows_` holds plain pointers, so a
            // deleted row must not remain in it.
            widget = new ResultRow(*this, rowBox_);
        }
        widget->present(row, presentation.restoring);
        rows_.emplace_back(std::move(key), widget);
    }
    // `rows_` was cleared and refilled with matched or new rows only, so none of the widgets
    // deleted here is still listed there.
    for (auto& [key, row] : unused) delete row;
    std::vector<QWidget*> ordered;
    for (auto& [key, row] : rows_) ordered.push_back(row);
    placeRowsInOrder(*rowLayout_, ordered);
    // Rebuilds the keyboard order as one chain: find, first restore, first inspect, second restore
    // and so on. New widgets would otherwise follow in creation order, which need not match the
    // list. Hidden restore buttons stay in the chain, and Tab skips them.
    QWidget* previous = find_;
    for (auto& [key, row] : rows_) {
        setTabOrder(previous, row->restoreButton());
        setTabOrder(row->restoreButton(), row->inspectButton());
        previous = row->inspectButton();
    }
    // Makes the parent layout ask the results area for its size again, as the rows may now differ
    // in number or height.
    results_->updateGeometry();
    // Stored last because the move empties `presentation`, which the steps above still read.
    shown_ = std::move(presentation);
}

}  // namespace orvel::orvel_menu_bar
