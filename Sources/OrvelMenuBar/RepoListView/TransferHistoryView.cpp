/*
 * Builds the panel's widgets once in the constructor; later redraws change texts, visibility and
 * rows. A store change goes to the CoalescedRedraw, which calls render(). That turns the load
 * state into a caption, a failure, an update prompt or a list of entries, and renderRows() then
 * matches the entries against rows_, making a Row where an entry has none yet. Each Row owns its
 * widget although the widget also has a Qt parent, so rows must be destroyed while that parent is
 * still alive.
 */
#include "OrvelMenuBar/RepoListView/TransferHistoryView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;

namespace {

constexpr int historyPanelSpacing = 12;
constexpr int historyListSpacing = 6;
constexpr int historyRowSpacing = 8;
constexpr int historyTextSpacing = 1;
constexpr int labelSpacing = 6;

constexpr std::string_view middleDot = " \u00B7 ";

// palette() hands back the widget's palette to edit as a copy, so the colours take effect only
// with setPalette at the end.
void useSecondaryColor(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, OrvelColors::secondaryLabel());
    palette.setColor(QPalette::Text, OrvelColors::secondaryLabel());
    widget.setPalette(palette);
}

// A symbol and a caption in the secondary colour that wraps instead of being
// cut; one accessibility element named by its text unless given another name.
QWidget* makeHistorySymbolCaption(QWidget* parent, std::string_view symbol, QLabel*& text) {
    // The caller gets the container, which it hides or names as a whole, and through `text` the
    // label whose wording it changes later. Both belong to `parent` through the Qt parent chain.
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(labelSpacing);
    QLabel* symbolLabel = makeRowSymbol(widget);
    useSecondaryColor(*symbolLabel);
    showRowSymbol(*symbolLabel, symbol, OrvelColors::secondaryLabel());
    // Aligned to the top, the symbol stays beside the first line when the text wraps onto several.
    layout->addWidget(symbolLabel, 0, Qt::AlignTop);
    // The text may be the worker's message: it wraps, inside a word too
    // where one is wider than the panel.
    text = makeWrappingLabel(widget, OrvelType::caption());
    useSecondaryColor(*text);
    layout->addWidget(text, 1);
    setAccessibleRole(*widget, QAccessible::StaticText, true);
    return widget;
}

// std::to_chars ignores the locale, so the decimal sign is always a point. It writes no
// terminating null; result.ptr marks the end. The longest input from durationText is the largest
// int64 in milliseconds, about 9.2e15 seconds or 16 digits, which fits well within the buffer.
std::string fixed(double value, int decimals) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

}  // namespace

// Only `widget` is owned here. The three labels are its Qt children and go with it, so they must
// not be deleted separately.
struct TransferHistoryView::Row {
    QWidget* widget = nullptr;
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;

    ~Row() { delete widget; }
};

std::string TransferHistoryView::durationText(std::int64_t ms) {
    // Zero and negative durations both end up as 0.0.
    const double seconds = ms < 1 ? 0.0 : static_cast<double>(ms) / 1000.0;
    // The limit is compared before rounding: 9,940 ms gives "9.9s", 9,960 ms gives "10.0s", and
    // 10,000 ms takes the next line and gives "10s".
    if (seconds < 10.0) return fixed(seconds, 1) + "s";
    // Rounded before formatting because to_chars would send an exact half to the even digit:
    // 10,500 ms is 10.5, which std::round makes 11, while to_chars alone would print 10.
    return fixed(std::round(seconds), 0) + "s";
}

std::string TransferHistoryView::detailText(const sm::SyncActivityEvent& event, sm::UnixTime now) {
    // middleDot is a string_view, which operator+ does not join to a std::string, hence the
    // conversions.
    return sm::SyncActivity::fileCount(event.files) + std::string(middleDot) + durationText(event.ms) +
           std::string(middleDot) + sm::SyncActivity::ago(event.at, now);
}

std::string TransferHistoryView::accessibilityLabel(const sm::ActivityHistoryEntry& entry, sm::UnixTime now) {
    const sm::SyncActivityEvent& event = entry.event;
    return entry.repo + ": " + (event.direction == sm::SyncDirection::up ? "sent" : "received") + " " +
           sm::SyncActivity::fileCount(event.files) + " in " + durationText(event.ms) + ", " +
           sm::SyncActivity::ago(event.at, now) + ".";
}

// The parameter `store` hides the member and is empty once moved from, so the body has to say
// this->store.
TransferHistoryView::TransferHistoryView(std::shared_ptr<SyncStore> store, QWidget* parent)
    : QWidget(parent), store(std::move(store)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(historyPanelSpacing);

    header_ = new OverlayHeader("Transfer history", std::string(OrvelSymbols::history),
                                OverlayHeader::backToList(this->store), this);
    layout->addWidget(header_);

    caption_ = makePlainLabel(this);
    caption_->setObjectName(QStringLiteral("caption"));
    caption_->setFont(OrvelType::caption());
    useSecondaryColor(*caption_);
    caption_->setWordWrap(true);
    layout->addWidget(caption_);

    failure_ = makeHistorySymbolCaption(this, "exclamationmark.bubble", failureText_);
    failure_->setObjectName(QStringLiteral("failure"));
    layout->addWidget(failure_);

    olderWorker_ = makeHistorySymbolCaption(this, OrvelSymbols::download, olderWorkerText_);
    olderWorker_->setObjectName(QStringLiteral("olderWorker"));
    layout->addWidget(olderWorker_);

    list_ = new CappedScrollArea(listHeightLimit, this);
    list_->setObjectName(QStringLiteral("history"));
    list_->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the visible region. With the horizontal bar switched off,
    // this is what makes long names wrap to fit.
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Made without a parent: setWidget below hands it to the scroll area, which then owns it. Row
    // widgets are created as its children.
    listContent_ = new QWidget;
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(historyListSpacing);
    // The rows stay at the top, each as wide as the list and as tall as its
    // texts need at that width; the stretch below takes what is left (a
    // stack aligned to the top would take its preferred height and cut a
    // name that wraps).
    listLayout_->addStretch(1);
    list_->setWidget(listContent_);
    layout->addWidget(list_);
    // Room below the last element keeps the panel's texts at the top, as
    // tall as they need at the panel's width.
    layout->addStretch(1);

    // Without a store there is nothing to observe, and the render() below leaves the panel at its
    // loading caption.
    if (this->store) {
        renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
        storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    }
    render();
}

// The connection goes first, so that no store change can request a redraw during teardown. The
// rows then delete their widgets while listContent_ still exists; were the Qt children deleted
// first, each Row would hold a dangling pointer and delete its widget a second time.
TransferHistoryView::~TransferHistoryView() {
    storeChanges_.reset();
    rows_.clear();
}

sm::UnixTime TransferHistoryView::now() const {
    // The zero time never reaches a row: without a store, render() has no entries to show.
    if (!store) return sm::UnixTime{0};
    // The fraction is kept: 1,500 ms becomes 1.5 seconds.
    return sm::UnixTime{static_cast<double>(store->runtime().clock->wallMillis()) / 1000.0};
}

void TransferHistoryView::render() {
    using Load = SyncStore::HistoryLoadState;
    const Load load = store ? *store->historyLoad : Load::loading();
    std::optional<std::string> caption;
    std::optional<std::string> failure;
    bool olderWorker = false;
    std::vector<sm::ActivityHistoryEntry> entries;
    // Each case sets just what it shows, and everything left unset is hidden below. A loaded state
    // with entries sets neither caption nor failure.
    std::visit(
        [&](const auto& value) {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, Load::Loading>) {
                caption = "Loading history\u2026";
            } else if constexpr (std::is_same_v<Case, Load::Loaded>) {
                if (value.entries.empty()) caption = "No completed transfers yet.";
                entries = value.entries;
            } else if constexpr (std::is_same_v<Case, Load::Failed>) {
                failure = value.message;
            } else {
                // This branch takes every alternative not named above, so a case added to the load
                // state would show the update prompt until it gets a branch of its own.
                olderWorker = true;
            }
        },
        load.value);

    caption_->setText(caption ? utf8(*caption) : QString());
    caption_->setVisible(caption.has_value());

    failureText_->setText(failure ? utf8(*failure) : QString());
    // The container is the element given the accessible role, so its name has to be set again with
    // each new message.
    failure_->setAccessibleName(failureText_->text());
    failure_->setVisible(failure.has_value());

    if (olderWorker) {
        const std::string product = sm::Brand::productName();
        olderWorkerText_->setText(utf8("Update " + product + " to see history"));
        olderWorker_->setAccessibleName(utf8("Transfer history needs a newer " + product + ". Update to see it."));
    }
    olderWorker_->setVisible(olderWorker);

    // Called in every state, also with no entries, so that rows from an earlier loaded state do
    // not linger. The time is read once, so all ages in one redraw count up to the same moment.
    renderRows(entries, now());
    list_->setVisible(!entries.empty());
    fitList();
}

void TransferHistoryView::renderRows(const std::vector<sm::ActivityHistoryEntry>& entries, sm::UnixTime now) {
    // Sets everything in a row that depends on its entry or on the time. A new row is filled by it
    // right after makeRow(); it is also passed on for rows that are kept, whose age text changes
    // even when the transfer does not.
    const auto show = [now](std::unique_ptr<Row>& row, const sm::ActivityHistoryEntry& entry) {
        const sm::SyncDirection direction = entry.event.direction;
        showRowSymbol(*row->symbol, direction == sm::SyncDirection::up ? OrvelSymbols::upload : OrvelSymbols::download,
                      OrvelColors::direction(direction));
        row->title->setText(utf8(entry.repo));
        row->detail->setText(utf8(detailText(entry.event, now)));
        row->widget->setAccessibleName(utf8(accessibilityLabel(entry, now)));
    };
    // The rows of transfers no longer listed go at the end of the statement.
    keepRowsByKey(
        rows_, entries, [](const sm::ActivityHistoryEntry& entry) { return entry.id(); },
        [&](const sm::ActivityHistoryEntry& entry) {
            std::unique_ptr<Row> row = makeRow();
            show(row, entry);
            return row;
        },
        show);

    std::vector<QWidget*> ordered;
    // These are borrowed pointers; rows_ remains the owner.
    for (auto& [key, row] : rows_) ordered.push_back(row->widget);
    placeRowsInOrder(*listLayout_, ordered);
}

// Makes the row's widgets with no symbol or texts yet; `show` in renderRows() fills them in. The
// counter goes up here and never down, so it tells reused rows from rebuilt ones.
std::unique_ptr<TransferHistoryView::Row> TransferHistoryView::makeRow() {
    ++rowsMade_;
    auto row = std::make_unique<Row>();
    row->widget = new QWidget(listContent_);
    row->widget->setObjectName(QStringLiteral("transfer"));
    auto* layout = new QHBoxLayout(row->widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(historyRowSpacing);

    row->symbol = makeRowSymbol(row->widget);
    layout->addWidget(row->symbol, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(historyTextSpacing);
    // A long name wraps within the row rather than widening the panel or
    // being cut.
    row->title = makeWrappingLabel(row->widget, OrvelType::body());
    row->title->setObjectName(QStringLiteral("repo"));
    row->detail = makePlainLabel(row->widget);
    row->detail->setObjectName(QStringLiteral("detail"));
    row->detail->setFont(OrvelType::caption());
    useSecondaryColor(*row->detail);
    column->addWidget(row->title);
    column->addWidget(row->detail);
    layout->addLayout(column, 1);

    setAccessibleRole(*row->widget, QAccessible::StaticText, true);
    // A child made after its parent was shown stays hidden unless shown.
    row->widget->show();
    return row;
}

void TransferHistoryView::fitList() {
    // As high as the rows, up to the limit; beyond it the rows scroll. The
    // region measures itself when the panel next lays out.
    listContent_->updateGeometry();
    // The panel's layout holds list_, not listContent_, so a change in the content's height has to
    // be announced for the scroll area as well.
    list_->updateGeometry();
}

// The widgets stay owned by rows_: a returned pointer is good only until a redraw drops that
// transfer's row or the view is destroyed.
std::vector<QWidget*> TransferHistoryView::rows() const {
    std::vector<QWidget*> shown;
    shown.reserve(rows_.size());
    for (const auto& [key, row] : rows_) shown.push_back(row->widget);
    return shown;
}

}  // namespace orvel::orvel_menu_bar
