#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "OrvelMenuBar/RepoListView/ActivityTicker.hpp"
#include "OrvelSyncModel/Presentation/RepoRowsAndOnboarding.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace orvel::orvel_menu_bar {

// One watched project in the dropdown's list: the state's symbol in the
// state's colour, the project's name, the state's short text, a line about a
// running or the last transfer, and one icon button per action the state
// allows (the primary one bold). The row owns no state of its own: it draws
// the project it is given and reports clicks through its closures, on the
// thread that owns the widget.
//
// The row is one accessibility container named "<name>: <state>", whose
// texts and buttons stay reachable; the symbols are not read.
//
// The row lays out its own parts and tells the column of rows it is in about
// a change (updateGeometry) only when the column would place it otherwise:
// when the height it needs at its present width, or at a wider one it was
// asked about, its least height, or a least width beyond its present width
// changes; a height told for a narrower width is checked again when the row
// is given that width. A new state text that keeps the row's height repaints
// the row alone, without a new layout of the whole list.
class RepoRow final : public QWidget, public ActivityTicker::Target {
public:
    using Action = std::function<void()>;

    RepoRow(sync_model::RepoStatus repo, Action onSync, Action onResolve, Action onTimeTravel, Action onReveal,
            sync_model::UnixTime now, QWidget* parent = nullptr);
    ~RepoRow() override;

    // Draws `repo` in place of the project shown so far: the labels change
    // their texts and the kept buttons are shown or hidden, none made anew.
    void setRepo(sync_model::RepoStatus repo, sync_model::UnixTime now);
    const sync_model::RepoStatus& repo() const noexcept { return repo_; }

    // How often the activity line must be redrawn so that its elapsed times
    // advance: every second while a transfer direction is known, every
    // minute without one, never when the project has no activity.
    std::optional<std::chrono::seconds> activityRedrawPeriod() const override;
    // Redraws the activity line for the time `now` (nothing is drawn when the
    // activity has nothing to report then).
    void redrawActivity(sync_model::UnixTime now) override;

    // The buttons in display order, and the button of one action (null when
    // the state does not offer it).
    std::vector<QToolButton*> actionButtons() const;
    QToolButton* button(sync_model::RepoRowAction action) const;

    QLabel* nameLabel() const noexcept { return name_; }
    QLabel* stateLabel() const noexcept { return stateText_; }
    QLabel* stateSymbol() const noexcept { return stateSymbol_; }
    // The activity line, hidden while there is nothing to report.
    QWidget* activityLine() const noexcept { return activity_; }
    QLabel* activityText() const noexcept { return activityText_; }
    QLabel* activitySymbol() const noexcept { return activitySymbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyState();
    void applyButtons();
    const Action& closureFor(sync_model::RepoRowAction action) const;
    // Asks for relayout() once the event loop comes round.
    void requestRelayout();
    // Places the parts in the row again, after telling the list when what it
    // was told no longer holds.
    void relayout();
    // Whether any size the list was told differs from what the parts ask
    // for now, in a way that would place the row otherwise.
    bool toldSizesChanged() const;
    // Tells the list that the row's sizes changed, and forgets what it told.
    void tellList();
    // Sets the parts' geometry within the row's rectangle.
    void placeParts();

    sync_model::RepoStatus repo_;
    Action onSync_;
    Action onResolve_;
    Action onTimeTravel_;
    Action onReveal_;

    // The row's parts side by side. The layout is not installed on the row,
    // whose own layout would tell the list about every change of a part.
    std::unique_ptr<QHBoxLayout> layout_;
    // What the list has been told since the row last told it of a change:
    // the heights for the widths it asked about and the least size. Past `mostToldWidths` widths the row tells the list at its next
    // change whatever it is.
    static constexpr std::size_t mostToldWidths = 8;
    mutable std::vector<std::pair<int, int>> toldHeights_;
    mutable bool toldTooManyWidths_ = false;
    mutable std::optional<QSize> toldMinimum_;
    QLabel* stateSymbol_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* stateText_ = nullptr;
    QWidget* activity_ = nullptr;
    QLabel* activitySymbol_ = nullptr;
    QLabel* activityText_ = nullptr;
    std::vector<sync_model::RepoRowAction> shownActions_;
    std::map<sync_model::RepoRowAction::Case, QToolButton*> buttons_;
};

}  // namespace orvel::orvel_menu_bar
