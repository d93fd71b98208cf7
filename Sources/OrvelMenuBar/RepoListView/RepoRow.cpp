#include "OrvelMenuBar/RepoListView/RepoRow.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;
using orvel_design::SymbolImages;
using sync_model::RepoRowAction;

constexpr int repoRowSpacing = 8;
constexpr int repoTextSpacing = 1;
constexpr int activitySpacing = 4;
constexpr int stateSymbolPoints = 16;

using widget_helpers::useSecondaryForeground;

// Forgets what `item` and every layout in it know of their parts' sizes.
void invalidateAll(QLayoutItem& item) {
    item.invalidate();
    if (QLayout* layout = item.layout()) {
        for (int i = 0; QLayoutItem* child = layout->itemAt(i); ++i) invalidateAll(*child);
    }
}

}  // namespace

RepoRow::RepoRow(sync_model::RepoStatus repo, Action onSync, Action onResolve, Action onTimeTravel, Action onReveal,
                 sync_model::UnixTime now, QWidget* parent)
    : QWidget(parent),
      repo_(std::move(repo)),
      onSync_(std::move(onSync)),
      onResolve_(std::move(onResolve)),
      onTimeTravel_(std::move(onTimeTravel)),
      onReveal_(std::move(onReveal)) {
    layout_ = std::make_unique<QHBoxLayout>();
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(repoRowSpacing);

    stateSymbol_ = makeRowSymbol(this);
    layout_->addWidget(stateSymbol_, 0, Qt::AlignVCenter);

    // The texts are children of the row itself, so that accessibility tools
    // reach them (and the buttons) one level down.
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(repoTextSpacing);
    // The name and the state's text (which may carry a machine's name) come
    // from the worker: however long, they wrap within the row.
    name_ = new WrappingLabel(this);
    name_->setFont(OrvelType::body());
    column->addWidget(name_);
    stateText_ = new WrappingLabel(this);
    stateText_->setFont(OrvelType::caption());
    useSecondaryForeground(*stateText_);
    column->addWidget(stateText_);

    activity_ = new QWidget(this);
    auto* activityRow = new QHBoxLayout(activity_);
    activityRow->setContentsMargins(0, 0, 0, 0);
    activityRow->setSpacing(activitySpacing);
    activitySymbol_ = new QLabel(activity_);
    hideFromAccessibility(*activitySymbol_);
    activityRow->addWidget(activitySymbol_, 0, Qt::AlignVCenter);
    activityText_ = makePlainLabel(activity_);
    activityText_->setFont(OrvelType::caption2());
    activityText_->setWordWrap(true);
    useSecondaryForeground(*activityText_);
    activityRow->addWidget(activityText_, 1, Qt::AlignVCenter);
    setAccessibleRole(*activity_, QAccessible::StaticText, true);
    column->addWidget(activity_);
    layout_->addLayout(column, 1);

    // One button per action, made once and kept: the row shows the ones its
    // state offers. Every state lists its actions in the order of their
    // declaration, so the buttons are laid out, reached by Tab and read in
    // that order without ever moving.
    for (const RepoRowAction action : RepoRowAction::allCases) {
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setIcon(SymbolImages::icon(action.symbolName()));
        button->setToolTip(utf8(action.title()));
        connect(button, &QToolButton::clicked, this, [this, action] {
            // A copy: the closure may drop this row while it runs.
            if (const Action closure = closureFor(action)) closure();
        });
        layout_->addWidget(button, 0, Qt::AlignVCenter);
        buttons_.emplace(action.actionCase(), button);
    }

    setAccessibleRole(*this, QAccessible::Grouping, false);
    applyState();
    applyButtons();
    redrawActivity(now);
}

// The layout goes first, while the parts it refers to are still there.
RepoRow::~RepoRow() { layout_.reset(); }

void RepoRow::setRepo(sync_model::RepoStatus repo, sync_model::UnixTime now) {
    repo_ = std::move(repo);
    applyState();
    applyButtons();
    redrawActivity(now);
}

QSize RepoRow::sizeHint() const { return layout_->sizeHint(); }

QSize RepoRow::minimumSizeHint() const {
    toldMinimum_ = layout_->minimumSize();
    return *toldMinimum_;
}

bool RepoRow::hasHeightForWidth() const { return layout_->hasHeightForWidth(); }

int RepoRow::heightForWidth(int width) const {
    const int height = layout_->heightForWidth(width);
    const auto told = std::find_if(toldHeights_.begin(), toldHeights_.end(),
                                   [width](const std::pair<int, int>& entry) { return entry.first == width; });
    if (told != toldHeights_.end()) {
        told->second = height;
    } else if (toldHeights_.size() < mostToldWidths) {
        toldHeights_.emplace_back(width, height);
    } else {
        toldTooManyWidths_ = true;
    }
    return height;
}

bool RepoRow::event(QEvent* event) {
    switch (event->type()) {
        // A part changed what it asks for: a part posts this while the row
        // is shown, the row itself while it is hidden.
        case QEvent::LayoutRequest:
            relayout();
            break;
        // What the parts ask for may change with these even while the row
        // is hidden, when no part says so.
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::LayoutDirectionChange:
            invalidateAll(*layout_);
            requestRelayout();
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

void RepoRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Given a width whose height was told before a change the list was not
    // told of (a what-if width then): the list hears of it now.
    if (event->size().width() != event->oldSize().width()) {
        const auto told = std::find_if(toldHeights_.begin(), toldHeights_.end(),
                                       [this](const std::pair<int, int>& entry) { return entry.first == width(); });
        if (told != toldHeights_.end() && layout_->heightForWidth(told->first) != told->second) tellList();
    }
    placeParts();
}

void RepoRow::requestRelayout() {
    // Posted requests for the same widget are merged into one.
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

bool RepoRow::toldSizesChanged() const {
    if (toldTooManyWidths_) return true;
    // The heights for widths below the present one answer what-ifs (how
    // tall would the list be if it were narrower); what the list does
    // follows from the present width and the wider ones, as when a scroll
    // bar goes away.
    for (const auto& [told, height] : toldHeights_) {
        if (told >= width() && layout_->heightForWidth(told) != height) return true;
    }
    // A column of rows gives each row its width and the height for it, and
    // no less than its least height; a least width counts only where it is
    // more than the row has. The natural size plays no part there.
    if (!toldMinimum_) return false;
    const QSize minimum = layout_->minimumSize();
    return toldMinimum_->height() != minimum.height() ||
           (toldMinimum_->width() != minimum.width() && std::max(toldMinimum_->width(), minimum.width()) > width());
}

void RepoRow::relayout() {
    invalidateAll(*layout_);
    if (toldSizesChanged()) tellList();
    placeParts();
}

void RepoRow::placeParts() {
    // Right to left, the parts are placed from the right, as an installed
    // layout places them.
    const QBoxLayout::Direction direction = isRightToLeft() ? QBoxLayout::RightToLeft : QBoxLayout::LeftToRight;
    if (layout_->direction() != direction) layout_->setDirection(direction);
    layout_->setGeometry(rect());
}

void RepoRow::tellList() {
    // The list asks again for whatever it needs.
    toldHeights_.clear();
    toldTooManyWidths_ = false;
    toldMinimum_.reset();
    updateGeometry();
}

void RepoRow::applyState() {
    const sync_model::StatusPresentation presentation = repo_.state.presentation();
    showRowSymbol(*stateSymbol_, presentation.symbolName, OrvelColors::status(presentation.colorHint), stateSymbolPoints);
    name_->setText(utf8(repo_.name));
    stateText_->setText(utf8(presentation.text));
    setAccessibleName(utf8(repo_.name + ": " + presentation.accessibilityLabel));
}

void RepoRow::applyButtons() {
    const sync_model::RepoRowActions offered = sync_model::RepoRowActionReducer::actions(repo_.state);
    for (const RepoRowAction action : RepoRowAction::allCases) {
        QToolButton* button = buttons_.at(action.actionCase());
        // An icon-only button shows no font, so the primary action's glyph
        // itself is drawn bold; the font follows for any text it may show.
        const bool primary = offered.primary == action;
        if (button->property("primary").toBool() != primary) {
            button->setIcon(SymbolImages::icon(action.symbolName(), QColor(),
                                               primary ? SymbolImages::Weight::bold : SymbolImages::Weight::regular));
            button->setProperty("primary", primary);
        }
        QFont font = button->font();
        font.setBold(primary);
        button->setFont(font);
        button->setAccessibleName(utf8(action.accessibilityLabel(repo_.name)));
        button->setVisible(offered.contains(action));
    }
    shownActions_ = offered.actions;
}

const RepoRow::Action& RepoRow::closureFor(RepoRowAction action) const {
    switch (action.actionCase()) {
        case RepoRowAction::Case::syncNow: return onSync_;
        case RepoRowAction::Case::resolveConflicts: return onResolve_;
        case RepoRowAction::Case::timeTravel: return onTimeTravel_;
        case RepoRowAction::Case::revealInFinder: return onReveal_;
    }
    return onSync_;
}

std::optional<std::chrono::seconds> RepoRow::activityRedrawPeriod() const {
    if (!repo_.activity) return std::nullopt;
    return repo_.activity->direction ? std::chrono::seconds(1) : std::chrono::seconds(60);
}

void RepoRow::redrawActivity(sync_model::UnixTime now) {
    std::optional<sync_model::SyncActivity::Presentation> presentation;
    if (repo_.activity) presentation = repo_.activity->presentation(now);
    if (!presentation) {
        activityText_->clear();
        activitySymbol_->clear();
        activity_->setAccessibleName(QString());
        activity_->setVisible(false);
    } else {
        const QFontMetrics metrics(OrvelType::caption2());
        showRowSymbol(*activitySymbol_, presentation->symbolName, OrvelColors::secondaryLabel(), metrics.height());
        activityText_->setText(utf8(presentation->text));
        activity_->setAccessibleName(utf8(presentation->accessibilityLabel));
        activity_->setVisible(true);
    }
    // The parts' sizes are asked afresh from here on; a part of a hidden row
    // does not say that it changed.
    invalidateAll(*layout_);
    if (!isVisible()) requestRelayout();
}

std::vector<QToolButton*> RepoRow::actionButtons() const {
    std::vector<QToolButton*> shown;
    for (const RepoRowAction action : shownActions_) shown.push_back(buttons_.at(action.actionCase()));
    return shown;
}

QToolButton* RepoRow::button(RepoRowAction action) const {
    if (std::find(shownActions_.begin(), shownActions_.end(), action) == shownActions_.end()) return nullptr;
    return buttons_.at(action.actionCase());
}

}  // namespace orvel::orvel_menu_bar
