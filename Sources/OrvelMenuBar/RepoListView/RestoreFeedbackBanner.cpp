#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"

#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>

#include <type_traits>
#include <utility>
#include <variant>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/WidgetHelpers.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"
#include "OrvelMenuBar/RepoListView/WrappingPushButton.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;
using sync_model::RestoreCopy;
using sync_model::RestoreFeedback;

// The narrowest the message gets beside the undo button.
constexpr int minimumMessageWidth = 120;

using widget_helpers::useSecondaryForeground;

}  // namespace

std::optional<RestoreFeedbackBanner::Content> RestoreFeedbackBanner::content(
    const std::optional<RestoreFeedback>& feedback) {
    if (!feedback) return std::nullopt;
    Content content;
    content.message = feedback->message;
    std::visit(
        [&content](const auto& style) {
            using Style = std::decay_t<decltype(style)>;
            if constexpr (std::is_same_v<Style, RestoreFeedback::Success>) {
                content.symbol = std::string(OrvelSymbols::restored);
                // Only an undo that names where to go back to is offered.
                if (style.undo && !style.undo->targetSnapshotID.empty()) {
                    content.undoTitle = RestoreCopy::undoTitle(style.checkpointLabel);
                    content.undoAccessibilityLabel =
                        *content.undoTitle + ". Put files back to " + style.checkpointLabel + ".";
                }
            } else if constexpr (std::is_same_v<Style, RestoreFeedback::NotSynced>) {
                content.symbol = "arrow.triangle.2.circlepath";
            } else {
                content.symbol = "exclamationmark.bubble";
            }
        },
        feedback->style);
    return content;
}

RestoreFeedbackBanner::RestoreFeedbackBanner(std::shared_ptr<SyncStore> store, QWidget* parent)
    : QWidget(parent), store(std::move(store)) {
    setObjectName(QStringLiteral("restore-feedback-banner"));
    setAccessibleRole(*this, QAccessible::Client, false);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    row_ = new QWidget(this);
    setAccessibleRole(*row_, QAccessible::Client, false);
    auto* layout = new QBoxLayout(QBoxLayout::LeftToRight, row_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    // The outcome: its symbol and message, one element named by the message.
    auto* label = new QWidget(row_);
    label->setObjectName(QStringLiteral("restore-feedback-label"));
    setAccessibleRole(*label, QAccessible::StaticText, true);
    auto* labelLayout = new QHBoxLayout(label);
    labelLayout->setContentsMargins(0, 0, 0, 0);
    labelLayout->setSpacing(6);
    symbol_ = new QLabel(label);
    hideFromAccessibility(*symbol_);
    symbol_->setFixedWidth(rowSymbolPoints + 2);
    symbol_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The message names the milestone, perhaps by a label from the worker.
    message_ = new WrappingLabel(label);
    message_->setObjectName(QStringLiteral("restore-feedback-message"));
    message_->setFont(OrvelType::caption());
    // As tall as its wrapped text, as wide as the row lets it be.
    QSizePolicy wrapping(QSizePolicy::Preferred, QSizePolicy::Minimum);
    wrapping.setHeightForWidth(true);
    message_->setSizePolicy(wrapping);
    useSecondaryForeground(*message_);
    labelLayout->addWidget(symbol_, 0, Qt::AlignTop);
    labelLayout->addWidget(message_, 1, Qt::AlignTop);

    // Its title wraps when the dropdown is too narrow for it on one line.
    undo_ = new WrappingPushButton(row_);
    undo_->setObjectName(QStringLiteral("restore-feedback-undo"));
    undo_->setAutoDefault(false);
    QObject::connect(undo_, &QPushButton::clicked, undo_, [this] {
        if (this->store) this->store->undoRestore();
    });

    layout->addWidget(label, 1, Qt::AlignTop);
    layout->addWidget(undo_, 0, Qt::AlignTop | Qt::AlignLeft);
    outer->addWidget(row_);
    // Nothing shown until the store has an outcome.
    row_->hide();

    if (this->store) storeChanges_ = this->store->objectWillChange.subscribe([this] { fieldsChanged(); });
    render();
}

RestoreFeedbackBanner::~RestoreFeedbackBanner() = default;

void RestoreFeedbackBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeUndoButton(event->size().width());
}

void RestoreFeedbackBanner::placeUndoButton(int width) {
    // When the button does not fit beside the message with its title on one
    // line, it goes below the message, where its title wraps if it must.
    auto* layout = static_cast<QBoxLayout*>(row_->layout());
    const int beside = rowSymbolPoints + 2 + 6 + minimumMessageWidth + layout->spacing() + undo_->sizeHint().width();
    const auto direction = beside <= width ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (layout->direction() != direction) layout->setDirection(direction);
}

void RestoreFeedbackBanner::fieldsChanged() {
    // Every field write announces itself before the value is stored: read
    // the store once, in a later main task, for all of this turn's writes.
    if (!store) return;
    if (!renderRequest_) renderRequest_ = std::make_unique<CoalescedRedraw>(store->runtime().main, [this] { render(); });
    renderRequest_->request();
}

void RestoreFeedbackBanner::render() {
    auto next = store ? content(store->restorePhase->feedback()) : std::nullopt;
    if (next == shown_) return;
    shown_ = std::move(next);
    if (!shown_) {
        row_->hide();
        updateGeometry();
        return;
    }
    showRowSymbol(*symbol_, shown_->symbol, OrvelColors::secondaryLabel());
    message_->setText(utf8(shown_->message));
    row_->findChild<QWidget*>(QStringLiteral("restore-feedback-label"))->setAccessibleName(utf8(shown_->message));
    if (shown_->undoTitle) {
        undo_->setTitle(utf8(*shown_->undoTitle));
        undo_->setAccessibleName(utf8(*shown_->undoAccessibilityLabel));
        undo_->show();
        placeUndoButton(width());
    } else {
        undo_->hide();
    }
    row_->show();
    updateGeometry();
}

}  // namespace orvel::orvel_menu_bar
