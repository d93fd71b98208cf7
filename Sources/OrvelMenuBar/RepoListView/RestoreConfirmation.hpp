#pragma once

#include <QFrame>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"

class QLabel;
class QPushButton;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class PanelModality;

// The confirmation of a proposed restore, drawn inside the panel that
// proposed it: the dropdown is a popup that closes as soon as another window
// takes the focus, so a window of its own would end the conversation.
//
// It covers the whole panel (following its size) and is modal for it: while
// presented, the panel's other child widgets are disabled, so they take
// neither clicks nor focus, and each gets back exactly the enabled state it
// had when the dismissal comes (one disabled on purpose stays disabled).
// A card in the middle holds the title (always shown, wrapping), the
// message, the confirming button and "Cancel".
//
// It observes the store and is presented while the store's `restorePhase`
// is confirming. The confirming button ("Restore", or "Remove" for a removal)
// is the default action (Return or Enter anywhere in the card), is disabled
// while a restore runs, and confirms the restore. "Cancel" cancels the
// proposal at once. Every dismissal by the user (either button, or Escape)
// posts one more cancel to the store's main executor for its next turn, so a
// proposal cannot outlive its dialog; after a confirmation the phase is
// running and that cancel changes nothing. Escape only dismisses: the card
// goes at once, and the proposal, kept closed meanwhile, one turn later with
// that cancel. A dialog destroyed while presented (its panel closed) posts
// the same cancel. Presenting posts nothing.
//
// Focus goes to the confirming button when presented and back where it was
// when dismissed. A panel taller than the scroll area that shows it is
// scrolled so that the card, its title first, is in view. For assistive tools the card is a dialog named by its
// title, with its texts and buttons inside.
class RestoreConfirmation : public QWidget {
public:
    // The texts for a phase: the confirming intent's while confirming, else
    // the whole-project wording with an empty time.
    static std::string title(const sync_model::RestorePhase& phase);
    static std::string message(const sync_model::RestorePhase& phase);
    // "Remove" when confirming a removal, "Restore" otherwise.
    static std::string confirmingButtonText(const sync_model::RestorePhase& phase);

    // A child of `panel`, covering it; presented at once when the store is
    // confirming already. Build it after the panel's own children, or
    // before: children added while presented are disabled too.
    RestoreConfirmation(std::shared_ptr<SyncStore> store, QWidget* panel);
    ~RestoreConfirmation() override;

    // Reads the store's restore phase and presents, updates or dismisses now.
    void render();

    bool isPresented() const noexcept { return presented_; }
    QWidget* card() const noexcept { return card_; }
    QLabel* titleLabel() const noexcept { return title_; }
    QLabel* messageLabel() const noexcept { return message_; }
    QPushButton* confirmButton() const noexcept { return confirm_; }
    QPushButton* cancelButton() const noexcept { return cancel_; }

    const std::shared_ptr<SyncStore> store;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Tab stays between the card's buttons while it is shown.
    bool focusNextPrevChild(bool next) override;

private:
    void present();
    // Hides the card, gives the panel's children back their enabled state and
    // the focus back to where it was.
    void hideCard();
    // A dismissal by the user: hides the card and posts the deferred cancel.
    void dismissedByUser();
    // Scrolls the panel's scroll area, if it has one, to the card.
    void revealCard();

    QFrame* card_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool presented_ = false;
    // The phase the user dismissed the card in, until its deferred cancel
    // runs: not presented again meanwhile.
    std::optional<sync_model::RestorePhase> dismissedPhase_;
    // Covers the panel and blocks its other children while presented.
    std::unique_ptr<PanelModality> modality_;
    // One render per turn of the main thread, made at the first request.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
