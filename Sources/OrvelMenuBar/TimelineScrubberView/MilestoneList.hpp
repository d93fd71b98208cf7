#pragma once

#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/TimelineScrubberView/RowListModel.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

class QLabel;

namespace orvel::orvel_menu_bar {

class SymbolLabel;

// How one line of the milestone list looks: a milestone's row, or the last
// line that counts what is loaded while more pages exist. Equal when it
// draws the same.
struct MilestoneListLine {
    enum class Kind { milestone, loadedCount };
    Kind kind = Kind::milestone;

    // The marker in the 18-point column: "location.fill" (live) for the
    // present, else "circle.fill" for an exact and "circle.dotted" for a near
    // recall, in the primary text colour when selected and the secondary
    // one when not; "ellipsis" for the count line.
    std::string marker;
    orvel_design::OrvelColor markerColor = orvel_design::OrvelColors::secondaryText;
    // "You are here" for the present, else the label; semibold when
    // selected. The count line's text ("40 of 120 loaded").
    std::string title;
    bool selected = false;
    // The relative time and, when the milestone has a file count, "· " and
    // that count.
    std::string relativeTime;
    std::optional<std::string> fileCount;
    // The spoken label (the count line is spoken as its text).
    std::string spoken;

    static MilestoneListLine of(const sync_model::TimelineMilestoneRow& row);
    static MilestoneListLine loaded(std::int64_t loaded, std::int64_t total);

    bool operator==(const MilestoneListLine&) const = default;
};

// The lines of the list for a window's rows: one per row, then the count
// line while the window is not fully loaded.
std::vector<MilestoneListLine> milestoneListLines(const std::vector<sync_model::TimelineMilestoneRow>& rows,
                                                  bool fullyLoaded, std::int64_t loaded, std::int64_t total);

class MilestoneListModel final : public RowListModel<MilestoneListLine> {
public:
    using RowListModel::RowListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

// Draws a line of the milestone list.
class MilestoneLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Padding above and below a milestone's line, and the space between the
    // marker column and the texts.
    static constexpr int verticalPadding = points(orvel_design::OrvelSpacing::xxs);
    static constexpr int columnSpacing = points(orvel_design::OrvelSpacing::m);
    static constexpr int lineSpacing = points(orvel_design::OrvelSpacing::hairline);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list of milestones: at most 220 high, scrolling beyond that, its
// lines 4 apart. A click on a milestone's line (or Return or Space on the
// current one) picks that milestone; the count line takes no click. Which
// line is selected is the model's: the view's own selection plays no part,
// and nothing set from the store is reported back as a pick. Assistive
// technologies see one button per milestone, named by its spoken label,
// whose press picks it as a click does, and the count line as a text.
class MilestoneListView final : public QListView {
public:
    static constexpr int maximumListHeight = 220;
    static constexpr int rowGap = points(orvel_design::OrvelSpacing::xs);

    MilestoneListView(std::function<void(int loadedIndex)> pick, QWidget* parent = nullptr);

    MilestoneListModel& lines() noexcept { return model_; }
    const MilestoneListModel& lines() const noexcept { return model_; }
    // Picks the milestone of the line at `row`, as a click on it does;
    // nothing for the count line or a row that is not there.
    void pickLine(int row);
    // Makes the height fit the lines, up to the maximum, and brings the
    // selected milestone (the line at `selected`; none: no selection) into
    // view when it changed.
    void linesChanged(std::optional<int> selected);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A changed line repaints alone: every line keeps the height of a
    // milestone's, so nothing needs laying out again (the list view would
    // lay out all lines for every change).
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;

private:
    MilestoneListModel model_;
    std::function<void(int)> pick_;
    int shownSelection_ = -1;
};

// The milestone panel: the list, then the summary of the selected
// milestone (one element for assistive technologies, spoken as its row).
class MilestonePanel final : public QWidget {
public:
    struct Summary {
        bool present = false;
        std::string title;
        std::string dateAndTime;
        std::string recall;
        std::optional<std::string> fileCount;
        std::string spoken;
        bool operator==(const Summary&) const = default;
    };

    MilestonePanel(std::function<void(int loadedIndex)> pick, QWidget* parent = nullptr);

    // Shows the lines (the one at `selected` is the selected milestone's)
    // and the summary (none: no summary).
    void present(std::vector<MilestoneListLine> lines, std::optional<int> selected,
                 const std::optional<Summary>& summary);
    // Shows new lines at some places only, the rest kept as they are.
    void update(std::vector<std::pair<int, MilestoneListLine>> changed, std::optional<int> selected,
                const std::optional<Summary>& summary);

    MilestoneListView* list() const noexcept { return list_; }
    QWidget* summary() const noexcept { return summary_; }

private:
    void presentSummary(const std::optional<Summary>& summary);

    MilestoneListView* list_ = nullptr;
    QWidget* summary_ = nullptr;
    SymbolLabel* summarySymbol_ = nullptr;
    QLabel* summaryTitle_ = nullptr;
    QLabel* summaryDate_ = nullptr;
    QLabel* summaryRecall_ = nullptr;
    QLabel* summaryCount_ = nullptr;
    std::optional<Summary> shown_;
};

}  // namespace orvel::orvel_menu_bar
