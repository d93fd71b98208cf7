#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QLabel;
class QPushButton;

namespace orvel::orvel_menu_bar {

class RestoreFeedbackBanner;
class SyncStore;

// What the restore bar shows. Pure.
struct RestoreBarPresentation {
    // The whole-project restore is offered: its title and spoken label.
    std::optional<std::string> title;
    std::string spoken;
    // A restore runs: "Restoring…" shows and the button is disabled.
    bool running = false;
    // Shown instead of the button when none is offered.
    std::string hint;

    static constexpr std::string_view restoringText = "Restoring\u2026";
    static constexpr std::string_view restoringSpoken = "Restoring files";
    static constexpr std::string_view atPresent = "You're at the present. Scrub back to inspect an earlier point.";
    static constexpr std::string_view loadingMore = "Scrub back to inspect an earlier point. (Loading more history\u2026)";

    // With a milestone intent: the view model's title and spoken label (the
    // title when it gives none). Without: the hint for a fully loaded window
    // or one still loading.
    static RestoreBarPresentation of(bool hasMilestoneIntent, const std::optional<std::string>& title,
                                     const std::optional<std::string>& spoken, bool running, bool fullyLoaded);

    bool operator==(const RestoreBarPresentation&) const = default;
};

// The restore bar of the timeline: while a restore runs, a small progress
// indicator with "Restoring…" (one element, "Restoring files"); the bordered
// "Restore everything to this point" button; the store's restore feedback
// banner. Or, at the present, the hint that says where to scrub.
class RestoreBar final : public QWidget {
public:
    RestoreBar(std::shared_ptr<SyncStore> store, std::function<void()> restoreEverything, QWidget* parent = nullptr);
    ~RestoreBar() override;

    void present(const RestoreBarPresentation& presentation);

    QWidget* progressRow() const noexcept { return progress_; }
    QPushButton* restoreButton() const noexcept { return button_; }
    RestoreFeedbackBanner* banner() const noexcept { return banner_; }
    QLabel* hintLabel() const noexcept { return hint_; }

private:
    std::function<void()> restoreEverything_;
    QWidget* offer_ = nullptr;
    QWidget* progress_ = nullptr;
    QPushButton* button_ = nullptr;
    RestoreFeedbackBanner* banner_ = nullptr;
    QLabel* hint_ = nullptr;
};

}  // namespace orvel::orvel_menu_bar
