#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"

#include <QAccessible>
#include <QColor>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>


#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/PanelModality.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelType;

namespace {

constexpr int cardMargin = 16;
constexpr int cardPadding = 14;
// The dimming over the panel behind the card.
constexpr int shadeAlpha = 90;

}  // namespace

std::string RestoreConfirmation::title(const sm::RestorePhase& phase) {
    if (const auto* confirming = std::get_if<sm::RestorePhase::Confirming>(&phase.value)) {
        return sm::RestoreCopy::confirmationTitle(confirming->intent, confirming->timeLabel);
    }
    return sm::RestoreCopy::confirmationTitle(std::string_view{});
}

std::string RestoreConfirmation::message(const sm::RestorePhase& phase) {
    if (const auto* confirming = std::get_if<sm::RestorePhase::Confirming>(&phase.value)) {
        return sm::RestoreCopy::confirmationBody(confirming->intent, confirming->timeLabel);
    }
    return sm::RestoreCopy::confirmationBody(std::string_view{});
}

std::string RestoreConfirmation::confirmingButtonText(const sm::RestorePhase& phase) {
    const auto* confirming = std::get_if<sm::RestorePhase::Confirming>(&phase.value);
    return confirming && confirming->intent.willRemove ? "Remove" : "Restore";
}

RestoreConfirmation::RestoreConfirmation(std::shared_ptr<SyncStore> store, QWidget* panel)
    : QWidget(panel), store(std::move(store)) {
    setObjectName(QStringLiteral("restore-confirmation"));
    // The shade itself says nothing; the card inside is the dialog.
    setAccessibleRole(*this, QAccessible::Pane, false);
    hide();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(cardMargin, cardMargin, cardMargin, cardMargin);
    outer->addStretch(1);

    card_ = new QFrame(this);
    card_->setObjectName(QStringLiteral("restore-confirmation-card"));
    card_->setFrameShape(QFrame::StyledPanel);
    card_->setFrameShadow(QFrame::Raised);
    card_->setAutoFillBackground(true);
    card_->setBackgroundRole(QPalette::Window);
    setAccessibleRole(*card_, QAccessible::Dialog, false);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    cardLayout->setSpacing(8);

    // Both texts carry names of files and times from outside: however long,
    // they wrap within the card.
    title_ = new WrappingLabel(card_);
    title_->setObjectName(QStringLiteral("restore-confirmation-title"));
    title_->setFont(OrvelType::headline());
    message_ = new WrappingLabel(card_);
    message_->setObjectName(QStringLiteral("restore-confirmation-message"));
    message_->setFont(OrvelType::body());
    cardLayout->addWidget(title_);
    cardLayout->addWidget(message_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    confirm_ = new QPushButton(QStringLiteral("Restore"), card_);
    confirm_->setObjectName(QStringLiteral("restore-confirmation-confirm"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), card_);
    cancel_->setObjectName(QStringLiteral("restore-confirmation-cancel"));
    // Return and Escape are the card's, whichever button has the focus.
    for (QPushButton* button : {confirm_, cancel_}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    confirm_->setDefault(true);
    cardLayout->addLayout(buttons);
    QWidget::setTabOrder(confirm_, cancel_);

    QObject::connect(confirm_, &QPushButton::clicked, this, [this] {
        if (!presented_) return;
        if (this->store) this->store->confirmRestore();
        dismissedByUser();
    });
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!presented_) return;
        if (this->store) this->store->cancelRestore();
        dismissedByUser();
    });

    outer->addWidget(card_);
    outer->addStretch(1);

    modality_ = std::make_unique<PanelModality>(this, panel);
    if (this->store) {
        renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
        storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    }
    render();
}

RestoreConfirmation::~RestoreConfirmation() {
    storeChanges_.reset();
    renderRequest_.reset();
    // Going away while presented (the dropdown closed, another panel opened)
    // dismisses the dialog too: the proposal it showed must not wait for the
    // next panel, which would present it over another project and confirm
    // it on a Return. The cancel touches nothing of this widget.
    if (presented_ && store) {
        store->onMain([](SyncStore& later) { later.cancelRestore(); });
    }
    // The panel's children get their enabled states back.
    modality_.reset();
}

void RestoreConfirmation::render() {
    const sm::RestorePhase phase = store ? *store->restorePhase : sm::RestorePhase::idle();
    const QString titleText = utf8(title(phase));
    if (title_->text() != titleText) title_->setText(titleText);
    if (card_->accessibleName() != titleText) card_->setAccessibleName(titleText);
    const QString messageText = utf8(message(phase));
    if (message_->text() != messageText) message_->setText(messageText);
    confirm_->setText(utf8(confirmingButtonText(phase)));
    confirm_->setEnabled(!phase.isRunning());

    const bool confirming = std::holds_alternative<sm::RestorePhase::Confirming>(phase.value);
    // The proposal the user just dismissed stays closed until its deferred
    // cancel has run, though the store still confirms it meanwhile.
    if (!confirming) dismissedPhase_.reset();
    if (confirming && !presented_ && dismissedPhase_ != phase) {
        dismissedPhase_.reset();
        present();
    } else if (!confirming && presented_) {
        hideCard();
    }
}

void RestoreConfirmation::present() {
    presented_ = true;
    modality_->begin();
    confirm_->setFocus(Qt::OtherFocusReason);
    revealCard();
}

void RestoreConfirmation::revealCard() {
    if (!presented_) return;
    // Where the card lies once laid out in the cover's present size.
    if (layout()) layout()->activate();
    for (QWidget* ancestor = parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(ancestor);
        if (!area || !area->widget() || !area->widget()->isAncestorOf(card_)) continue;
        // The whole card when it fits, and its title at least when not.
        area->ensureWidgetVisible(card_, 0, 0);
        area->ensureWidgetVisible(title_, 0, 0);
        return;
    }
}

void RestoreConfirmation::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The panel grew or was laid out in its scroll area meanwhile.
    revealCard();
}

void RestoreConfirmation::hideCard() {
    presented_ = false;
    modality_->end();
}

void RestoreConfirmation::dismissedByUser() {
    hideCard();
    // One cancel for the dismissal, on the next turn: it closes a proposal
    // that is still open then and leaves every other phase as it is.
    if (store) {
        dismissedPhase_ = *store->restorePhase;
        store->onMain([self = QPointer<RestoreConfirmation>(this)](SyncStore& later) {
            later.cancelRestore();
            // From here on a proposal, even an equal one, is a new one.
            if (self) self->dismissedPhase_.reset();
        });
    }
    render();
}

void RestoreConfirmation::keyPressEvent(QKeyEvent* event) {
    if (presented_ && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                if (confirm_->isEnabled()) confirm_->click();
                event->accept();
                return;
            case Qt::Key_Escape:
                // A dismissal, not "Cancel": the card goes at once and the
                // proposal with the deferred cancel, one turn later.
                dismissedByUser();
                event->accept();
                return;
            default:
                break;
        }
    }
    QWidget::keyPressEvent(event);
}

void RestoreConfirmation::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, shadeAlpha));
}

bool RestoreConfirmation::focusNextPrevChild(bool next) {
    if (!presented_) return QWidget::focusNextPrevChild(next);
    // Two buttons: either way, the other one (only "Cancel" while the
    // confirming one is disabled).
    QWidget* target = window()->focusWidget() == confirm_ || !confirm_->isEnabled()
                          ? static_cast<QWidget*>(cancel_)
                          : static_cast<QWidget*>(confirm_);
    target->setFocus(Qt::TabFocusReason);
    return true;
}

}  // namespace orvel::orvel_menu_bar
