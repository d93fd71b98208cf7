/*
 * Lets the user type a query and shows the store's answer under the field. Typing goes one way:
 * each edit restarts a delayed call, and when the delay ends the store is asked to search. Results
 * come back the other way: a change in the store requests a redraw, and the redraw reads the
 * query, hits, searching flag and notice from the store, not from the field. The field can
 * therefore be ahead of the results for a while. Rows are matched to hits by id, so a redraw
 * reuses the widgets of hits that stay listed.
 */
#include "OrvelMenuBar/RepoListView/DropdownSearchSection.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using sync_model::DropdownSearchHit;

constexpr int dropdownSectionSpacing = 6;
constexpr int dropdownProgressSide = 12;

}  // namespace

DropdownSearchSection::DropdownSearchSection(std::shared_ptr<SyncStore> storeIn,
                                             SearchHitRow::DriveFolderLookup driveFolder, QWidget* parent)
    : QWidget(parent), store(std::move(storeIn)), driveFolder_(std::move(driveFolder)) {
    setObjectName(QStringLiteral("dropdownSearchSection"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(dropdownSectionSpacing);

    auto* searchRow = new QHBoxLayout;
    searchRow->setSpacing(dropdownSectionSpacing);
    auto* symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("searchSymbol"));
    showRowSymbol(*symbol, OrvelSymbols::search, OrvelColors::secondaryLabel());
    hideFromAccessibility(*symbol);
    searchRow->addWidget(symbol, 0, Qt::AlignVCenter);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("query"));
    field_->setFrame(false);
    field_->setPlaceholderText(utf8(placeholder));
    field_->setAccessibleName(utf8(fieldLabel));
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { queryChanged(text); });
    searchRow->addWidget(field_, 1, Qt::AlignVCenter);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progress"));
    // An empty range makes QProgressBar show a busy indicator instead of a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(dropdownProgressSide * 3, dropdownProgressSide);
    progress_->hide();
    searchRow->addWidget(progress_, 0, Qt::AlignVCenter);
    stack->addLayout(searchRow);

    results_ = new QWidget(this);
    results_->setObjectName(QStringLiteral("results"));
    auto* results = new QVBoxLayout(results_);
    results->setContentsMargins(0, 0, 0, 0);
    results->setSpacing(dropdownSectionSpacing);
    hitList_ = new QWidget(results_);
    hitList_->setObjectName(QStringLiteral("hits"));
    hitLayout_ = new QVBoxLayout(hitList_);
    hitLayout_->setContentsMargins(0, 0, 0, 0);
    hitLayout_->setSpacing(dropdownSectionSpacing);
    setAccessibleRole(*hitList_, QAccessible::List, false);
    results->addWidget(hitList_);
    // The line repeats the query as typed, and a notice may carry the
    // worker's words: however long a word in them, they wrap within the
    // section, read whole and never cut.
    noMatches_ = makeWrappingSecondaryLabel(results_, OrvelType::caption());
    noMatches_->setObjectName(QStringLiteral("noMatches"));
    results->addWidget(noMatches_);
    notice_ = makeWrappingSecondaryLabel(results_, OrvelType::caption2());
    notice_->setObjectName(QStringLiteral("notice"));
    results->addWidget(notice_);
    stack->addWidget(results_);
    // Room below the results keeps them at the top, each line as wide as the
    // section and as tall as its wrapped text needs at that width (a stack
    // aligned to the top would take its preferred height and cut them).
    stack->addStretch(1);

    storeChanges_ = store->objectWillChange.subscribe([this] { fieldsChanged(); });
    // The store may already hold a query and hits, so the first draw does not wait for a change.
    render();
}

DropdownSearchSection::~DropdownSearchSection() = default;

// This is the text as typed now, which may differ from the store's query until the delayed search
// has started.
std::string DropdownSearchSection::query() const { return field_->text().toStdString(); }

std::vector<SearchHitRow*> DropdownSearchSection::rows() const {
    std::vector<SearchHitRow*> shown;
    for (const auto& [id, row] : rows_) shown.push_back(row);
    return shown;
}

std::string DropdownSearchSection::noMatches(std::string_view query) {
    return "No matches for \u201c" + std::string(query) + "\u201d.";
}

bool DropdownSearchSection::eventFilter(QObject* watched, QEvent* event) {
    // Return in the field is nobody's: not the field's, and not passed on to
    // a default button of whatever hosts the section.
    if (watched == field_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary KeyPress
            // instead of running a shortcut. That KeyPress is then swallowed by returning true,
            // while the override itself goes on to the field.
            event->accept();
            return event->type() == QEvent::KeyPress;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Restarts the wait on each real edit: if "a" becomes "ab" before the delay ends, the wait for "a"
// is cancelled and only "ab" is searched. Clearing the field takes the same path, so an empty text
// also reaches the store after the delay.
void DropdownSearchSection::queryChanged(const QString& text) {
    if (text == query_) return;
    query_ = text;
    if (debounce_) debounce_->cancel();
    debounce_ = TaskHandle::make();
    // The callback owns a copy of the text and gets the store as an argument. It captures nothing
    // of the section, so it does not depend on the section still existing.
    store->sleep(debounce_, debounceDelay, [typed = text.toStdString()](SyncStore& store, bool cancelled) {
        if (cancelled) return;
        store.searchDrive(typed);
    });
}

// The redraw helper is made at the first change and then kept, so that later requests go to the
// same one and can be merged.
void DropdownSearchSection::fieldsChanged() {
    if (!renderRequest_) renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    renderRequest_->request();
}

void DropdownSearchSection::render() {
    const bool searching = *store->dropdownSearching;
    progress_->setVisible(searching);
    const std::string& query = *store->dropdownQuery;
    // Without a query the whole results area goes, the notice included, and its rows are deleted
    // rather than kept hidden.
    if (query.empty()) {
        renderHits({});
        results_->hide();
        return;
    }
    const auto& hits = *store->dropdownHits;
    // While a search runs with no hits yet, the list is hidden and nothing replaces it. The "No
    // matches" line has to wait until the search is over, or it would flash up before the answer
    // is known.
    if (!hits.empty() || searching) {
        const auto shown = std::min(hits.size(), shownHits);
        renderHits(std::vector<DropdownSearchHit>(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(shown)));
        noMatches_->hide();
        hitList_->setVisible(shown > 0);
    } else {
        renderHits({});
        hitList_->hide();
        const QString line = utf8(noMatches(query));
        if (noMatches_->text() != line) noMatches_->setText(line);
        noMatches_->show();
    }
    const auto& notice = *store->dropdownNotice;
    // The notice is independent of the hits and can stand under a list or under the "No matches"
    // line. When it is absent the label keeps its old text but is hidden.
    if (notice) {
        const QString text = utf8(*notice);
        if (notice_->text() != text) notice_->setText(text);
    }
    notice_->setVisible(notice.has_value());
    results_->show();
}

// Rows not claimed by a new hit are left in `unused` and deleted. With rows A, B, C and new hits
// C, A, D, the rows of C and A are reused, D gets a new one and B is deleted, leaving `rows_` in
// the order C, A, D.
void DropdownSearchSection::renderHits(const std::vector<DropdownSearchHit>& hits) {
    // Rows are kept by their hit's `id`: a hit still listed keeps its row,
    // which is only told the hit again and moved into place.
    auto unused = std::move(rows_);
    rows_.clear();
    for (const DropdownSearchHit& hit : hits) {
        const std::string id = hit.id();
        auto found = std::find_if(unused.begin(), unused.end(), [&](const auto& row) { return row.first == id; });
        SearchHitRow* row = nullptr;
        if (found != unused.end()) {
            row = found->second;
            // A claimed row leaves `unused`, so it escapes the deletion below, and a second hit
            // with the same id gets a row of its own. The pointer is read first because erasing
            // invalidates `found`.
            unused.erase(found);
            row->present(hit);
        } else {
            row = new SearchHitRow(store, hit, driveFolder_, hitList_);
        }
        rows_.emplace_back(id, row);
    }
    // Deleting a child widget also removes it from its parent and layout, so only current rows
    // remain to be put in order.
    for (auto& [id, row] : unused) delete row;
    std::vector<QWidget*> ordered;
    for (auto& [id, row] : rows_) ordered.push_back(row);
    placeRowsInOrder(*hitLayout_, ordered);
}

}  // namespace orvel::orvel_menu_bar
