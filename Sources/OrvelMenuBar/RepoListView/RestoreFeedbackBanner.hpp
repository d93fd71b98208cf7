#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"

class QLabel;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class WrappingPushButton;

class SyncStore;

// The one-line outcome of the last restore (restored, not synced, failed)
// and, after a restore that can be undone, its undo button. Draws nothing
// while no outcome is to be shown (idle, confirming, running).
class RestoreFeedbackBanner : public QWidget {
public:
    // What the banner shows for one feedback.
    struct Content {
        std::string symbol;
        std::string message;
        // The undo button's title and accessibility sentence; absent when
        // there is nothing to undo.
        std::optional<std::string> undoTitle;
        std::optional<std::string> undoAccessibilityLabel;
        bool operator==(const Content&) const = default;
    };

    // The content for a feedback; absent for none.
    static std::optional<Content> content(const std::optional<sync_model::RestoreFeedback>& feedback);

    explicit RestoreFeedbackBanner(std::shared_ptr<SyncStore> store, QWidget* parent = nullptr);
    ~RestoreFeedbackBanner() override;

    // Reads the store's restore phase and redraws now.
    void render();

    // The drawn parts.
    QLabel* symbolLabel() const noexcept { return symbol_; }
    QLabel* messageLabel() const noexcept { return message_; }
    WrappingPushButton* undoButton() const noexcept { return undo_; }
    // Whether an outcome is shown.
    bool isShowingFeedback() const noexcept { return shown_.has_value(); }

    const std::shared_ptr<SyncStore> store;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fieldsChanged();
    void placeUndoButton(int width);

    QWidget* row_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* message_ = nullptr;
    WrappingPushButton* undo_ = nullptr;
    std::optional<Content> shown_;
    // One render per turn of the main thread, made at the first request.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
