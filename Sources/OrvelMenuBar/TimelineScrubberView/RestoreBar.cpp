/*
 * Shows either an offer to restore, with progress, a button and a feedback banner, or a one-line
 * hint. `RestoreBarPresentation::of` decides which from plain values, and `present` applies the
 * result to widgets the constructor has built. A click just calls the callback; the running state
 * comes back through a later `present`.
 */
#include "OrvelMenuBar/TimelineScrubberView/RestoreBar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/RestoreFeedbackBanner.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"

namespace orvel::orvel_menu_bar {

using TextStyle = orvel_design::OrvelType::Style;

namespace {

constexpr int barSpacing = points(orvel_design::OrvelSpacing::s);
constexpr int restoreBarProgressSize = 16;

}  // namespace

// An offer needs both the intent and a title: an intent whose title is missing still gives the
// hint. A filled `title` is what `present` takes as the sign of an offer.
RestoreBarPresentation RestoreBarPresentation::of(bool hasMilestoneIntent, const std::optional<std::string>& title,
                                                  const std::optional<std::string>& spoken, bool running,
                                                  bool fullyLoaded) {
    RestoreBarPresentation shown;
    shown.running = running;
    if (hasMilestoneIntent && title) {
        shown.title = title;
        // Without a spoken label, the visible title is spoken.
        shown.spoken = spoken.value_or(*title);
        return shown;
    }
    shown.hint = std::string(fullyLoaded ? atPresent : loadingMore);
    return shown;
}

RestoreBar::RestoreBar(std::shared_ptr<SyncStore> store, std::function<void()> restoreEverything, QWidget* parent)
    : QWidget(parent), restoreEverything_(std::move(restoreEverything)) {
    setObjectName(QStringLiteral("restore-bar"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    offer_ = new QWidget(this);
    offer_->setObjectName(QStringLiteral("restore-offer"));
    auto* stack = new QVBoxLayout(offer_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(barSpacing);

    progress_ = new QWidget(offer_);
    progress_->setObjectName(QStringLiteral("restoring"));
    auto* progress = new QHBoxLayout(progress_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(barSpacing);
    auto* indicator = new QProgressBar(progress_);
    indicator->setObjectName(QStringLiteral("restoring-indicator"));
    // Equal minimum and maximum put the bar in Qt's busy mode, which shows activity without a
    // percentage.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(restoreBarProgressSize, restoreBarProgressSize);
    progress->addWidget(indicator, 0, Qt::AlignVCenter);
    QLabel* restoring = makeSecondaryCaption(progress_, TextStyle::caption, "restoring-text", false);
    restoring->setText(utf8(RestoreBarPresentation::restoringText));
    progress->addWidget(restoring, 1, Qt::AlignVCenter);
    progress_->setAccessibleName(utf8(RestoreBarPresentation::restoringSpoken));
    setAccessibleRole(*progress_, QAccessible::StaticText, true);
    stack->addWidget(progress_);

    button_ = new QPushButton(offer_);
    button_->setObjectName(QStringLiteral("restore-everything"));
    // Keeps Return in a surrounding dialog from pressing this button by default.
    button_->setAutoDefault(false);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (restoreEverything_) restoreEverything_();
    });
    stack->addWidget(button_, 0, Qt::AlignLeft);

    // `store` is moved away here and must not be used further down.
    banner_ = new RestoreFeedbackBanner(std::move(store), offer_);
    stack->addWidget(banner_);
    outer->addWidget(offer_);

    hint_ = makeSecondaryCaption(this, TextStyle::caption, "restore-hint");
    outer->addWidget(hint_);
    // Needs all the widgets above. The bar starts with the hint for a fully loaded timeline.
    present(RestoreBarPresentation::of(false, std::nullopt, std::nullopt, false, true));
}

RestoreBar::~RestoreBar() = default;

void RestoreBar::present(const RestoreBarPresentation& presentation) {
    const bool offered = presentation.title.has_value();
    // Exactly one of the two parts is left unhidden.
    offer_->setVisible(offered);
    hint_->setVisible(!offered);
    if (offered) {
        const QString title = buttonText(*presentation.title);
        // Texts are set only when they differ, so repeated calls with the same state cause no
        // needless updates.
        if (button_->text() != title) button_->setText(title);
        const QString spoken = utf8(presentation.spoken);
        if (button_->accessibleName() != spoken) button_->setAccessibleName(spoken);
        // Disabled while a restore runs, so a second click can't ask for another one.
        button_->setEnabled(!presentation.running);
        progress_->setVisible(presentation.running);
    } else {
        const QString hint = utf8(presentation.hint);
        if (hint_->text() != hint) hint_->setText(hint);
    }
}

}  // namespace orvel::orvel_menu_bar
