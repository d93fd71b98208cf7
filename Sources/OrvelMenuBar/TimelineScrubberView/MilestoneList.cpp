/*
 * Turns milestone rows into display lines, paints them in a scrolling list and shows a summary of
 * the selected milestone below it. The panel puts the lines into the list's model; the delegate
 * paints from that model and the accessible element reads from it, so both work from the same
 * data. Clicks, keys and assistive presses all end in `pickLine`, which calls the callback and
 * changes no line itself: a new selection shows once `present` or `update` brings lines marked for
 * it. Both of those change the model first and then call `linesChanged`, which reads the model to
 * set height and scroll position.
 */
#include "OrvelMenuBar/TimelineScrubberView/MilestoneList.hpp"
#include "OrvelDesign/OrvelType.hpp"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/TimelineScrubberView/RowListAccessible.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberCopy.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using Copy = TimelineScrubberCopy;
using Colors = orvel_design::OrvelColors;
using TextStyle = orvel_design::OrvelType::Style;

namespace {

// The space between the ellipsis and the count, and between the relative
// time and the file count.
constexpr int countSpacing = points(orvel_design::OrvelSpacing::xs);

QFont selectedTitleFont() {
    // The weight is set on a copy. `sizeHint` measures with this font as well, so a line keeps its
    // height when it becomes selected.
    QFont font = orvel_design::OrvelType::body();
    font.setWeight(QFont::DemiBold);
    return font;
}

void drawMilestoneSymbol(QPainter& painter, std::string_view symbol, orvel_design::OrvelColor color, const QPalette& palette,
                const QRect& column, int points, qreal ratio) {
    const QPixmap image = symbolPixmap(symbol, points, color.resolved(palette), ratio);
    // Centres a square in the column; an odd remainder goes to the right or the bottom. In a
    // column 18 wide, a symbol of 11 starts (18 - 11) / 2 = 3 in and leaves 4 after it.
    const QRect target(column.left() + (column.width() - points) / 2, column.top() + (column.height() - points) / 2,
                       points, points);
    painter.drawPixmap(target, image);
}

// A line for assistive technologies: a milestone is a button named by its
// spoken label; the count line is its text.
AccessibleListRow accessibleLine(const MilestoneListView& list, int row) {
    AccessibleListRow described;
    const MilestoneListLine* line = list.lines().rowAt(row);
    // With no line at that row, the default description goes back: no name, and not marked
    // pressable here.
    if (!line) return described;
    described.name = utf8(line->spoken);
    if (line->kind == MilestoneListLine::Kind::milestone) {
        described.role = QAccessible::Button;
        described.pressable = true;
    }
    return described;
}

// Answers for milestone lists only. The list carries no meta-object of its
// own (its class name reads "QListView"), so it is recognised by its type.
QAccessibleInterface* milestoneListAccessibleFactory(const QString&, QObject* object) {
    // The class name Qt passes is ignored. Null for other objects lets Qt go on to the factories
    // installed earlier, so ordinary widgets keep their own elements.
    auto* list = dynamic_cast<MilestoneListView*>(object);
    if (!list) return nullptr;
    // The element asks only while the list and its lines are there.
    return new RowListAccessible(
        list, [list](int row) { return accessibleLine(*list, row); }, [list](int row) { list->pickLine(row); });
}

}  // namespace

MilestoneListLine MilestoneListLine::of(const sm::TimelineMilestoneRow& row) {
    MilestoneListLine line;
    line.kind = Kind::milestone;
    // Being the present outranks both fidelity and selection: such a line keeps its live colour
    // even when selected, and its fidelity isn't looked at.
    if (row.isPresent) {
        line.marker = std::string(Copy::presentSymbol);
        line.markerColor = Colors::live;
    } else {
        line.marker = std::string(row.fidelity == sm::RecallFidelity::exact ? Copy::exactSymbol : Copy::nearSymbol);
        line.markerColor = row.isSelected ? Colors::primaryText : Colors::secondaryText;
    }
    line.title = Copy::rowTitle(row);
    line.selected = row.isSelected;
    line.relativeTime = row.relativeTime;
    // The separator is part of this string, so a line without a count has no stray dot to draw.
    if (row.fileCountText) line.fileCount = Copy::dotted(*row.fileCountText);
    line.spoken = Copy::rowSpoken(row);
    return line;
}

// `selected`, `relativeTime` and `fileCount` keep their defaults. The kind is what makes `paint`
// take its short branch and `pickLine` refuse the line.
MilestoneListLine MilestoneListLine::loaded(std::int64_t loaded, std::int64_t total) {
    MilestoneListLine line;
    line.kind = Kind::loadedCount;
    line.marker = std::string(Copy::moreSymbol);
    line.markerColor = Colors::primaryText;
    line.title = Copy::loadedOfTotal(loaded, total);
    line.spoken = line.title;
    return line;
}

std::vector<MilestoneListLine> milestoneListLines(const std::vector<sm::TimelineMilestoneRow>& rows, bool fullyLoaded,
                                                  std::int64_t loaded, std::int64_t total) {
    std::vector<MilestoneListLine> lines;
    // One more than the rows, so that adding the count line never reallocates.
    lines.reserve(rows.size() + 1);
    // Line numbers must equal positions in `rows`, because `pickLine` hands the line number to the
    // callback as it is. That is why the count line comes last: 40 loaded rows of 120 give
    // milestones at 0 to 39 and the count at 40.
    for (const sm::TimelineMilestoneRow& row : rows) lines.push_back(MilestoneListLine::of(row));
    if (!fullyLoaded) lines.push_back(MilestoneListLine::loaded(loaded, total));
    return lines;
}

// The delegate takes its texts straight from the line, not from here; these roles answer callers
// that go through Qt's model interface.
QVariant MilestoneListModel::data(const QModelIndex& index, int role) const {
    const MilestoneListLine* line = rowAt(index.row());
    if (!line) return {};
    switch (role) {
        case Qt::DisplayRole: return utf8(line->title);
        case Qt::AccessibleTextRole: return utf8(line->spoken);
        default: return {};
    }
}

// Enabled lets the arrow keys make a line the current one. Selectable is left out because
// selection is carried by the line's own `selected` field.
Qt::ItemFlags MilestoneListModel::flags(const QModelIndex& index) const {
    const MilestoneListLine* line = rowAt(index.row());
    if (!line) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled;
}

void MilestoneLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // The cast is unchecked: the delegate must sit on a view whose model is a `MilestoneListModel`
    // itself. A proxy model in between would make it invalid.
    const auto* model = static_cast<const MilestoneListModel*>(index.model());
    const MilestoneListLine* line = model->rowAt(index.row());
    if (!line) return;
    // The same painter goes on to draw other lines, so both exits below this point must restore
    // it, the early return of the count line included.
    painter->save();
    const QPalette& palette = option.palette;
    const qreal ratio = option.widget ? option.widget->devicePixelRatioF() : 1.0;
    // Takes off the padding that `sizeHint` added; the two must change together.
    const QRect area = option.rect.adjusted(0, verticalPadding, 0, -verticalPadding);
    const QRect column(area.left(), area.top(), rowIconWidth, area.height());
    const QFont& caption2 = orvel_design::OrvelType::caption2();
    const QColor secondary = Colors::secondaryText.resolved(palette);

    // The count line has one text and no marker column: its symbol starts at the left edge and the
    // text follows directly.
    if (line->kind == MilestoneListLine::Kind::loadedCount) {
        const QFontMetrics metrics(caption2);
        const int points = symbolPointsFor(caption2);
        const QRect symbol(area.left(), area.top(), points, area.height());
        drawMilestoneSymbol(*painter, line->marker, line->markerColor, palette, symbol, points, ratio);
        painter->setFont(caption2);
        painter->setPen(secondary);
        // `QRect::right()` is the last pixel inside, hence the + 1. With an area from 0 to 199, a
        // symbol of 10 and a spacing of 4, the symbol ends at 9, the text starts at 14 and is 199
        // - 9 - 4 = 186 wide, so it ends at 199.
        const QRect text(symbol.right() + 1 + countSpacing, area.top(), area.right() - symbol.right() - countSpacing,
                         area.height());
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          orvel_design::elidedText(metrics, utf8(line->title), Qt::ElideRight, text.width()));
        painter->restore();
        return;
    }

    drawMilestoneSymbol(*painter, line->marker, line->markerColor, palette, column,
               symbolPointsFor(orvel_design::OrvelType::caption()), ratio);

    const QFont titleFont = line->selected ? selectedTitleFont() : orvel_design::OrvelType::body();
    const QFontMetrics titleMetrics(titleFont);
    const QFontMetrics captionMetrics(caption2);
    int right = area.right();
    // The chevron is placed first and moves the right edge in, so both text lines of a selected
    // milestone stop short of it.
    if (line->selected) {
        const int points = symbolPointsFor(caption2);
        const QRect chevron(right - points + 1, area.top(), points, area.height());
        drawMilestoneSymbol(*painter, Copy::selectedSymbol, Colors::secondaryText, palette, chevron, points, ratio);
        right = chevron.left() - columnSpacing;
    }
    const int left = column.right() + 1 + columnSpacing;
    // Both edges are inclusive, hence the + 1. In a very narrow list the edges can cross, and the
    // width is then held at 0.
    const int width = std::max(0, right - left + 1);
    // Each line as tall as what it draws below its descent needs (an
    // underscore in a label).
    const int titleHeight = orvel_design::textLineHeight(titleMetrics);
    const int captionHeight = orvel_design::textLineHeight(captionMetrics);
    const int textHeight = titleHeight + lineSpacing + captionHeight;
    // Centres the two text lines as one block. An unselected title may be lower than the semibold
    // one the height was measured for. If the block is taller than the area, it starts at the top
    // edge.
    const int top = area.top() + std::max(0, (area.height() - textHeight) / 2);

    painter->setFont(titleFont);
    painter->setPen(palette.color(QPalette::WindowText));
    painter->drawText(QRect(left, top, width, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      orvel_design::elidedText(titleMetrics, utf8(line->title), Qt::ElideRight, width));

    painter->setFont(caption2);
    painter->setPen(secondary);
    const int subTop = top + titleHeight + lineSpacing;
    const QString relative = utf8(line->relativeTime);
    // Measured with room for rounding: a text that fits is never cut.
    const int relativeWidth = std::min(width, captionMetrics.boundingRect(relative).width() + 2);
    painter->drawText(QRect(left, subTop, relativeWidth, captionHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      relativeWidth < width
                          ? relative
                          : orvel_design::elidedText(captionMetrics, relative, Qt::ElideRight, relativeWidth));
    if (line->fileCount) {
        const int countLeft = left + relativeWidth + countSpacing;
        // When the time fills the line, the count would start beyond the right edge; the width is
        // then 0, not negative.
        const int countWidth = std::max(0, left + width - countLeft);
        painter->drawText(QRect(countLeft, subTop, countWidth, captionHeight),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          orvel_design::elidedText(captionMetrics, utf8(*line->fileCount), Qt::ElideRight, countWidth));
    }

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies just the base part that both option types share. It includes the line's full
        // rectangle, so the focus frame encloses the padding too.
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = palette.color(QPalette::Window);
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
    painter->restore();
}

// Ignores the line and the option, so the answer is the same for each row; uniform item sizes and
// the repaint shortcut in `dataChanged` depend on that. The title is measured semibold, the larger
// case. With texts needing 30, a symbol of 12 and a padding of 2, the height is 34.
QSize MilestoneLineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    const int text = orvel_design::textLineHeight(QFontMetrics(selectedTitleFont())) + lineSpacing +
                     orvel_design::textLineHeight(QFontMetrics(orvel_design::OrvelType::caption2()));
    const int symbol = symbolPointsFor(orvel_design::OrvelType::caption());
    return {rowIconWidth + columnSpacing, std::max(text, symbol) + 2 * verticalPadding};
}

MilestoneListView::MilestoneListView(std::function<void(int)> pick, QWidget* parent)
    : QListView(parent), model_(this), pick_(std::move(pick)) {
    // Widgets exist only once the application does, so its own factory is
    // in place: installed after it, this one is asked first.
    static const bool installed = [] {
        // The static's initialiser runs once per process, so making several lists doesn't install
        // the factory again.
        QAccessible::installFactory(&milestoneListAccessibleFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("milestone-list"));
    setModel(&model_);
    setItemDelegate(new MilestoneLineDelegate(this));
    // Every line is as high as a milestone's: the list lays out 10,000 lines
    // without measuring each.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The list view pads each item on both sides, so two neighbours add up to the full gap: 2 + 2
    // for a gap of 4. `linesChanged` counts this padding as well.
    setSpacing(rowGap / 2);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new ScrollIndicator(Qt::Vertical, this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The height is set by `linesChanged`, so the layout may stretch the list in width only.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { pickLine(index.row()); });
    // The model is still empty, so this gives the list a height of 0 until lines arrive.
    linesChanged(std::nullopt);
    dropEarlierAccessible(*this);
}

// The one gate for mouse, keyboard and assistive presses. Callers pass row numbers unchecked,
// among them -1 when no line is current, and rely on the null test here.
void MilestoneListView::pickLine(int row) {
    const MilestoneListLine* line = model_.rowAt(row);
    if (!line || line->kind != MilestoneListLine::Kind::milestone) return;
    // Nothing may use `line` after this call: the callback can lead to new lines being put in the
    // model, which would leave the pointer dangling.
    if (pick_) pick_(row);
}

void MilestoneListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                    const QList<int>& roles) {
    // Calls past `QListView` to its base class on purpose. This holds only as long as a line's
    // height doesn't depend on its content.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

void MilestoneListView::keyPressEvent(QKeyEvent* event) {
    // Enter on the numeric keypad carries the keypad modifier, so that one is masked out. With
    // Shift, Ctrl or Alt held, the key goes to the base class instead.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        event->accept();
        pickLine(currentIndex().row());
        return;
    }
    QListView::keyPressEvent(event);
}

void MilestoneListView::linesChanged(std::optional<int> selected) {
    const int count = model_.rowCount();
    int content = 0;
    if (count > 0) {
        const int row = sizeHintForRow(0) + 2 * spacing();
        // Multiplied in 64 bits, so a long list can't overflow before the limit applies. With
        // lines of 34 plus 4 of spacing and no frame, 3 lines give 114; 40 lines give 1520, cut to
        // 220.
        content = std::min<long long>(maximumListHeight, static_cast<long long>(row) * count + 2 * frameWidth());
    }
    // Skipped when nothing changes, which spares the surrounding layout a needless pass.
    if (height() != content || maximumHeight() != content) setFixedHeight(content);
    const int shown = selected.value_or(-1);
    // Scrolls only when the selected line number differs from the last one, so a refresh with the
    // same selection leaves the user's scroll position alone. Having none is remembered as -1, so
    // selecting the same line again afterwards scrolls to it. The height is set before this,
    // because what counts as visible depends on it.
    if (shown != shownSelection_) {
        shownSelection_ = shown;
        if (shown >= 0) scrollTo(model_.index(shown), QAbstractItemView::EnsureVisible);
    }
}

MilestonePanel::MilestonePanel(std::function<void(int)> pick, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("milestone-panel"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(points(orvel_design::OrvelSpacing::m));
    list_ = new MilestoneListView(std::move(pick), this);
    stack->addWidget(list_);

    summary_ = new QWidget(this);
    summary_->setObjectName(QStringLiteral("milestone-summary"));
    auto* summaryStack = new QVBoxLayout(summary_);
    summaryStack->setContentsMargins(0, 0, 0, 0);
    summaryStack->setSpacing(points(orvel_design::OrvelSpacing::hairline));
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(points(orvel_design::OrvelSpacing::s));
    summarySymbol_ = new SymbolLabel(Copy::clockSymbol, Colors::accent, symbolPointsFor(orvel_design::OrvelType::headline()), 0, summary_);
    summarySymbol_->setObjectName(QStringLiteral("summary-symbol"));
    titleRow->addWidget(summarySymbol_, 0, Qt::AlignVCenter);
    summaryTitle_ = makePlainLabel(summary_);
    summaryTitle_->setObjectName(QStringLiteral("summary-title"));
    setTextStyle(*summaryTitle_, TextStyle::headline);
    // A long title wraps onto more lines instead of forcing the panel wider.
    summaryTitle_->setWordWrap(true);
    titleRow->addWidget(summaryTitle_, 1, Qt::AlignVCenter);
    summaryStack->addLayout(titleRow);
    auto* detailRow = new QHBoxLayout;
    detailRow->setContentsMargins(0, 0, 0, 0);
    detailRow->setSpacing(countSpacing);
    summaryDate_ = makeSecondaryCaption(summary_, TextStyle::caption, "summary-date", false);
    summaryRecall_ = makeSecondaryCaption(summary_, TextStyle::caption2, "summary-recall", false);
    summaryCount_ = makeSecondaryCaption(summary_, TextStyle::caption2, "summary-count", false);
    detailRow->addWidget(summaryDate_, 0, Qt::AlignVCenter);
    detailRow->addWidget(summaryRecall_, 0, Qt::AlignVCenter);
    detailRow->addWidget(summaryCount_, 0, Qt::AlignVCenter);
    // Takes up the spare width, keeping the three captions together at the left.
    detailRow->addStretch(1);
    summaryStack->addLayout(detailRow);
    // One element: the row's spoken label says everything the summary shows.
    setAccessibleRole(*summary_, QAccessible::StaticText, true);
    stack->addWidget(summary_);
    // Must match `shown_`, which starts empty: `presentSummary` returns early for an equal value,
    // so a first call without a summary would not hide it.
    summary_->hide();
}

void MilestonePanel::present(std::vector<MilestoneListLine> lines, std::optional<int> selected,
                             const std::optional<Summary>& summary) {
    list_->lines().replace(std::move(lines));
    // Comes after the replacement because it reads the new row count and looks up the selected
    // line in the model.
    list_->linesChanged(selected);
    presentSummary(summary);
}

void MilestonePanel::update(std::vector<std::pair<int, MilestoneListLine>> changed, std::optional<int> selected,
                            const std::optional<Summary>& summary) {
    // `changed` is this method's own copy, so its lines can be moved out. The positions refer to
    // the lines already shown.
    for (auto& [index, line] : changed) list_->lines().set(index, std::move(line));
    // Needed even when no line changed, as the selection may have moved.
    list_->linesChanged(selected);
    presentSummary(summary);
}

void MilestonePanel::presentSummary(const std::optional<Summary>& summary) {
    if (summary == shown_) return;
    shown_ = summary;
    if (!summary) {
        // The labels keep their old texts while hidden. `shown_` is now empty, so the next summary
        // differs from it and rewrites them.
        summary_->hide();
        return;
    }
    summarySymbol_->setSymbol(summary->present ? Copy::presentSymbol : Copy::clockSymbol,
                              summary->present ? Colors::live : Colors::accent);
    summaryTitle_->setText(utf8(summary->title));
    summaryDate_->setText(utf8(summary->dateAndTime));
    // A hidden label takes no room or spacing in the row, so the captions after it move up to the
    // left.
    summaryDate_->setVisible(!summary->dateAndTime.empty());
    summaryRecall_->setText(utf8(summary->recall));
    summaryCount_->setText(summary->fileCount ? utf8(*summary->fileCount) : QString());
    summaryCount_->setVisible(summary->fileCount.has_value());
    summary_->setAccessibleName(utf8(summary->spoken));
    summary_->show();
}

}  // namespace orvel::orvel_menu_bar
