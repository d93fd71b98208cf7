/*
 * Shows a milestone's content diff as one of three displays: a status line, a read-only box with a
 * whole file's text, or a scrolling list of diff rows. ContentDiffArea::present takes each new
 * render, picks the display by its kind and hides the other two. For a line diff, diffListRows
 * flattens the document into rows that the model holds, the delegate measures and paints, and the
 * accessibility element reads by row number. Presses on a file header leave through the toggle
 * callback and change nothing here: the folded or opened state arrives with a later present call.
 * After the rows are replaced, rowsChanged has to run, as it sets the list's height from them.
 */
#include "OrvelMenuBar/TimelineScrubberView/ContentDiffArea.hpp"
#include "OrvelDesign/OrvelType.hpp"

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/TimelineScrubberView/RowListAccessible.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using Colors = orvel_design::OrvelColors;
using TextStyle = orvel_design::OrvelType::Style;
using Row = DiffListRow;

namespace {

constexpr int areaSpacing = points(orvel_design::OrvelSpacing::s);

// The delegate measures and paints with these same two fonts. Using another font in only one of
// those places would clip text or leave gaps.
const QFont& mono() { return orvel_design::OrvelType::monoCaption(); }
const QFont& note() { return orvel_design::OrvelType::caption2(); }

// Colours both the gutter mark and the text of a line row. Context lines leave the switch and take
// the ordinary text colour.
orvel_design::OrvelColor lineColor(sm::LineDiffLineKind kind) {
    switch (kind) {
        case sm::LineDiffLineKind::add: return Colors::success;
        case sm::LineDiffLineKind::remove: return Colors::critical;
        case sm::LineDiffLineKind::context: break;
    }
    return Colors::primaryText;
}

// A missing number becomes an empty string, so its column is painted blank but keeps its width and
// the line's text stays aligned with its neighbours.
QString number(const std::optional<std::int64_t>& value) {
    return value ? QString::number(static_cast<qlonglong>(*value)) : QString();
}

// Single-line drawing turns a line break inside the text into a space, so the text cannot spill
// out of the fixed height rowHeight gives its row.
constexpr int textFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextExpandTabs;

// A row for assistive technologies: a foldable file's header is a
// disclosure (a button, open or folded, whose press folds or opens it);
// every other row is one text, a line's valued with the line's text.
AccessibleListRow accessibleDiffRow(const DiffListRow& row) {
    AccessibleListRow described;
    described.name = utf8(row.spoken);
    if (row.kind == Row::Kind::line) described.value = utf8(row.text);
    if (row.kind == Row::Kind::fileHeader && row.disclosable) {
        described.role = QAccessible::Button;
        described.pressable = true;
        described.expandable = true;
        described.expanded = row.expanded;
    }
    return described;
}

// Answers for line-diff lists only, recognised by their type (the class
// carries no meta-object of its own).
QAccessibleInterface* diffListAccessibleFactory(const QString&, QObject* object) {
    // Qt offers the factory objects of other types too. Returning null for those lets the next
    // installed factory answer.
    auto* list = dynamic_cast<DiffListView*>(object);
    if (!list) return nullptr;
    // The element asks only while the list and its rows are there.
    return new RowListAccessible(
        list,
        [list](int row) {
            // A row number past the end gives an empty description instead of a null dereference,
            // which matters when the list has shrunk since the caller counted its rows.
            const DiffListRow* shown = list->rows().rowAt(row);
            return shown ? accessibleDiffRow(*shown) : AccessibleListRow{};
        },
        [list](int row) { list->toggleAt(list->model()->index(row, 0)); });
}

}  // namespace

// An empty result means there is content to draw, and present then hides the status line. The
// closing boolean of each value is its wraps flag, which present hands to the label: only the two
// unavailable messages wrap.
std::optional<ContentDiffStatus> ContentDiffStatus::of(const sm::TimelineDiffRender& render, bool lineDiffFailed) {
    switch (render.kind()) {
        case sm::TimelineDiffRender::Case::loading:
            return ContentDiffStatus{"Loading line diff\u2026", "arrow.triangle.2.circlepath", "Loading line diff.",
                                     false};
        case sm::TimelineDiffRender::Case::waiting:
            return ContentDiffStatus{"Line diff loads when the scrub stops.", "hand.draw",
                                     "Line diff loads when the scrub stops.", false};
        case sm::TimelineDiffRender::Case::unavailable:
            // The failure flag matters in this case alone. While a render is loading, waiting or
            // empty, a failed line diff does not alter the message.
            if (lineDiffFailed) {
                return ContentDiffStatus{"Line diff unavailable for this milestone.", "questionmark.text.page",
                                         "Line diff unavailable for this milestone.", true};
            }
            return ContentDiffStatus{
                "Content diff unavailable. This daemon supplied no measured content for the selected milestone.",
                "questionmark.text.page", "Content diff unavailable because the daemon supplied no measured content.",
                true};
        case sm::TimelineDiffRender::Case::empty:
            return ContentDiffStatus{"No content changes were measured for this milestone.", "checkmark.circle",
                                     "No content changes were measured for this milestone.", false};
        case sm::TimelineDiffRender::Case::line:
        case sm::TimelineDiffRender::Case::wholeFile: break;
    }
    return std::nullopt;
}

// Flattens files into one list in display order. For example, an open file with a separator, two
// lines of which the second lacks a final newline, and a hidden-lines label, followed by a folded
// file, gives seven rows: header, separator, line, line, no-newline note, hidden-lines note,
// header.
std::vector<Row> diffListRows(const sm::LineDiffDocumentRender& document) {
    std::vector<Row> rows;
    bool first = true;
    for (const sm::LineDiffFileRender& file : document.files) {
        Row header;
        header.kind = Row::Kind::fileHeader;
        header.path = file.path;
        header.text = file.summary;
        header.spoken = file.path + ", " + file.summary;
        // An open file without rows has nothing to fold, so its header is plain text. A folded
        // file stays disclosable even when its rows are empty, so it can still be opened.
        header.disclosable = !(file.expanded && file.rows.empty());
        header.expanded = file.expanded;
        // The gap goes above a header and is left out for the first one, so the list starts flush
        // with the top of its box.
        header.spaced = !first;
        first = false;
        rows.push_back(std::move(header));
        // A folded file adds its header alone. Its hidden-lines label is skipped along with its
        // rows.
        if (!file.expanded) continue;
        for (const sm::LineDiffRenderedRow& rendered : file.rows) {
            if (const sm::LineDiffSeparator* separator = rendered.separatorValue()) {
                Row row;
                row.kind = Row::Kind::separator;
                row.path = file.path;
                row.text = separator->text;
                row.spoken = separator->accessibilityText;
                rows.push_back(std::move(row));
            } else if (const sm::LineDiffLineRender* line = rendered.lineValue()) {
                Row row;
                row.kind = Row::Kind::line;
                row.path = file.path;
                row.text = line->text;
                row.spoken = line->accessibilityLabel;
                row.gutter = line->gutter;
                row.lineKind = line->kind;
                row.oldNumber = line->oldNumber;
                row.newNumber = line->newNumber;
                rows.push_back(std::move(row));
                // The note is a row of its own directly after the line it belongs to. Row numbers
                // in the list therefore do not match positions in file.rows.
                if (line->noNewline) {
                    Row noNewline;
                    noNewline.kind = Row::Kind::noNewline;
                    noNewline.path = file.path;
                    noNewline.text = std::string(Row::noNewlineText);
                    noNewline.spoken = noNewline.text;
                    rows.push_back(std::move(noNewline));
                }
            }
        }
        if (file.hiddenLabel) {
            Row hidden;
            hidden.kind = Row::Kind::hiddenLines;
            hidden.path = file.path;
            hidden.text = *file.hiddenLabel;
            hidden.spoken = *file.hiddenLabel;
            hidden.spaced = true;
            rows.push_back(std::move(hidden));
        }
    }
    if (document.omittedFilesLabel) {
        Row omitted;
        omitted.kind = Row::Kind::omittedFiles;
        omitted.text = *document.omittedFilesLabel;
        omitted.spoken = *document.omittedFilesLabel;
        // The flag is still true when the document has no files, so an omitted-files note standing
        // alone gets no gap above it.
        omitted.spaced = !first;
        rows.push_back(std::move(omitted));
    }
    return rows;
}

// Serves the text and accessibility roles. The delegate skips this method and reads the row itself
// through rowAt, so changing the display text here does not change what is painted.
QVariant DiffListModel::data(const QModelIndex& index, int role) const {
    const Row* row = rowAt(index.row());
    if (!row) return {};
    switch (role) {
        case Qt::DisplayRole:
            return utf8(row->kind == Row::Kind::fileHeader ? row->path + "  " + row->text : row->text);
        case Qt::AccessibleTextRole: return utf8(row->spoken);
        // A line's value: its text.
        case Qt::AccessibleDescriptionRole:
            return row->kind == Row::Kind::line ? utf8(row->text) : QVariant();
        case textRole: return utf8(row->text);
        default: return {};
    }
}

// Rows are enabled but not selectable: the keyboard can still move the current row, which
// keyPressEvent needs to find the header to fold.
Qt::ItemFlags DiffListModel::flags(const QModelIndex& index) const {
    return rowAt(index.row()) ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// Needs only the row and the fonts, so rowsChanged can add up heights before anything is laid out.
// Extra space added here must be taken off again in paint. If noteHeight were 14 and notePadding
// 2, a separator would be 14 + 2 * 2 = 18 high, and paint would trim 2 from the top and 2 from the
// bottom, leaving 14 for the text.
int DiffRowDelegate::rowHeight(const Row& row) {
    const int monoHeight = orvel_design::textLineHeight(QFontMetrics(mono()));
    const int noteHeight = orvel_design::textLineHeight(QFontMetrics(note()));
    switch (row.kind) {
        case Row::Kind::fileHeader:
            return std::max(monoHeight, noteHeight) + (row.spaced ? sectionSpacing : 0);
        case Row::Kind::separator: return noteHeight + 2 * notePadding;
        case Row::Kind::line: return monoHeight;
        case Row::Kind::noNewline: return noteHeight;
        case Row::Kind::hiddenLines: return noteHeight + notePadding;
        case Row::Kind::omittedFiles: return noteHeight + (row.spaced ? sectionSpacing : 0);
    }
    return monoHeight;
}

QSize DiffRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    // The cast is unchecked, here and in paint: the delegate works only on an index that comes
    // straight from a DiffListModel, not through a proxy model.
    const Row* row = static_cast<const DiffListModel*>(index.model())->rowAt(index.row());
    if (!row) return {};
    int width = 0;
    switch (row->kind) {
        case Row::Kind::fileHeader:
            // Room for the triangle is counted even when the header draws none, so such a header
            // asks for slightly more width than it uses.
            width = disclosureWidth + cellSpacing + QFontMetrics(mono()).horizontalAdvance(utf8(row->path)) +
                    headerSpacing + QFontMetrics(note()).horizontalAdvance(utf8(row->text));
            break;
        case Row::Kind::line:
            // These are the columns paint steps through. With numberWidth 40, cellSpacing 6 and
            // gutterWidth 12, for instance, the text starts at 2 * 46 + 12 + 6 = 110; a column
            // changed in one place must be changed in the other, or long lines could not be
            // scrolled fully into view.
            width = 2 * (numberWidth + cellSpacing) + gutterWidth + cellSpacing +
                    QFontMetrics(mono()).horizontalAdvance(utf8(row->text));
            break;
        default: width = QFontMetrics(note()).horizontalAdvance(utf8(row->text)); break;
    }
    return {width, rowHeight(*row)};
}

// Draws one row inside option.rect, first removing the gaps that rowHeight added. The missing-row
// return comes before save, which keeps save and restore paired.
void DiffRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Row* row = static_cast<const DiffListModel*>(index.model())->rowAt(index.row());
    if (!row) return;
    painter->save();
    const QPalette& palette = option.palette;
    QRect area = option.rect;
    const QColor secondary = Colors::secondaryText.resolved(palette);
    switch (row->kind) {
        case Row::Kind::fileHeader: {
            if (row->spaced) area.setTop(area.top() + sectionSpacing);
            int left = area.left();
            // Without a triangle the path starts at the row's left edge; with one it moves right
            // by the triangle and a cell gap.
            if (row->disclosable) {
                // A triangle pointing right when folded, down when open.
                const QRectF box(left, area.top() + (area.height() - disclosureWidth) / 2.0, disclosureWidth,
                                 disclosureWidth);
                QPolygonF triangle;
                const qreal inset = 3;
                if (row->expanded) {
                    triangle << QPointF(box.left() + inset, box.top() + inset + 1)
                             << QPointF(box.right() - inset, box.top() + inset + 1)
                             << QPointF(box.center().x(), box.bottom() - inset);
                } else {
                    triangle << QPointF(box.left() + inset + 1, box.top() + inset)
                             << QPointF(box.right() - inset, box.center().y())
                             << QPointF(box.left() + inset + 1, box.bottom() - inset);
                }
                painter->setRenderHint(QPainter::Antialiasing);
                painter->setPen(Qt::NoPen);
                painter->setBrush(secondary);
                painter->drawPolygon(triangle);
                left += disclosureWidth + cellSpacing;
            }
            const QFontMetrics summaryMetrics(note());
            const QString summary = utf8(row->text);
            const int summaryWidth = summaryMetrics.horizontalAdvance(summary);
            // The summary is placed first, against the right edge, and the path gets what remains.
            // With left 20, area.right() 499, a summary 100 wide and headerSpacing 8, the summary
            // starts at 399 and the path has 399 - 8 - 20 = 371. In a row too narrow for both, the
            // summary starts at left and the path width is clamped to 0.
            const int right = std::max(left, area.right() - summaryWidth);
            painter->setFont(note());
            painter->setPen(secondary);
            // QRect::right() is left plus width minus one, so a rectangle starting at area.right()
            // - summaryWidth needs one more pixel to reach the edge.
            painter->drawText(QRect(right, area.top(), summaryWidth + 1, area.height()), textFlags, summary);
            const QFontMetrics pathMetrics(mono());
            const int pathWidth = std::max(0, right - headerSpacing - left);
            painter->setFont(mono());
            painter->setPen(Colors::primaryText.resolved(palette));
            painter->drawText(QRect(left, area.top(), pathWidth, area.height()), textFlags,
                              orvel_design::elidedText(pathMetrics, utf8(row->path), Qt::ElideMiddle, pathWidth));
            break;
        }
        case Row::Kind::line: {
            painter->setFont(mono());
            int left = area.left();
            painter->setPen(secondary);
            painter->drawText(QRect(left, area.top(), numberWidth, area.height()),
                              Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, number(row->oldNumber));
            left += numberWidth + cellSpacing;
            painter->drawText(QRect(left, area.top(), numberWidth, area.height()),
                              Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, number(row->newNumber));
            left += numberWidth + cellSpacing;
            // This pen serves the gutter mark and the text after it, while the two numbers before
            // it stay in the secondary colour.
            painter->setPen(lineColor(row->lineKind).resolved(palette));
            painter->drawText(QRect(left, area.top(), gutterWidth, area.height()),
                              Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, utf8(row->gutter));
            left += gutterWidth + cellSpacing;
            painter->drawText(QRect(left, area.top(), std::max(0, area.right() - left + 1), area.height()), textFlags,
                              utf8(row->text));
            break;
        }
        // A separator has padding above and below. It is trimmed here, then the drawing code
        // shared by the four note kinds takes over.
        case Row::Kind::separator: area.adjust(0, notePadding, 0, -notePadding); [[fallthrough]];
        case Row::Kind::noNewline:
        case Row::Kind::hiddenLines:
        case Row::Kind::omittedFiles: {
            // Hidden-lines rows have padding above only, which matches the single notePadding in
            // rowHeight.
            if (row->kind == Row::Kind::hiddenLines) area.setTop(area.top() + notePadding);
            if (row->kind == Row::Kind::omittedFiles && row->spaced) area.setTop(area.top() + sectionSpacing);
            painter->setFont(note());
            painter->setPen(secondary);
            painter->drawText(area, textFlags, utf8(row->text));
            break;
        }
    }
    // Drawn last so the row's own painting cannot cover it. It uses the untrimmed option.rect, so
    // the frame also encloses the gap above a spaced row.
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies just the base fields, such as the rectangle, state and palette, because the item
        // option and the focus option are different derived types.
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = palette.color(QPalette::Window);
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
    painter->restore();
}

DiffListView::DiffListView(std::function<void(const std::string&, bool)> toggle, QWidget* parent)
    : QListView(parent), model_(this), toggle_(std::move(toggle)) {
    // Installed once the application's own factory is (widgets exist only
    // once the application does): asked before it.
    static const bool installed = [] {
        QAccessible::installFactory(&diffListAccessibleFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("diff-list"));
    setModel(&model_);
    // A view does not take ownership of its delegate, so the delegate is given the view as its
    // parent and is deleted with it.
    setItemDelegate(new DiffRowDelegate(this));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows are laid out as they come into view, a batch at a time.
    setLayoutMode(QListView::Batched);
    setBatchSize(200);
    // The height is set by rowsChanged, so the layout may stretch the list sideways only.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { toggleAt(index); });
    // The rows' width is known once they are laid out: the box grows by the
    // horizontal scroll bar then.
    connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { rowsChanged(); });
    dropEarlierAccessible(*this);
}

// Clicks, keys and assistive presses all end here. The callback gets the header's path and its
// state before the press, true when the file is open now, and the row itself is left as it is.
// Rows other than disclosable headers are ignored.
void DiffListView::toggleAt(const QModelIndex& index) {
    const Row* row = model_.rowAt(index.row());
    if (!row || row->kind != Row::Kind::fileHeader || !row->disclosable) return;
    if (toggle_) toggle_(row->path, row->expanded);
}

void DiffListView::keyPressEvent(QKeyEvent* event) {
    const Row* row = model_.rowAt(currentIndex().row());
    const bool header = row && row->kind == Row::Kind::fileHeader && row->disclosable;
    // Enter on the numeric keypad carries the keypad modifier, so that one is masked out. With
    // Shift, Control or another modifier the key goes to QListView.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && header) {
        switch (event->key()) {
            case Qt::Key_Space:
            case Qt::Key_Return:
            case Qt::Key_Enter:
                event->accept();
                toggleAt(currentIndex());
                return;
            // Left folds and Right opens, as in a tree. On a header already in that state the key
            // is still accepted, so it does nothing and does not scroll the list sideways.
            case Qt::Key_Left:
                event->accept();
                if (row->expanded) toggleAt(currentIndex());
                return;
            case Qt::Key_Right:
                event->accept();
                if (!row->expanded) toggleAt(currentIndex());
                return;
            default: break;
        }
    }
    QListView::keyPressEvent(event);
}

// Fits the list to its rows, up to maximumBoxHeight, beyond which it scrolls. Runs after the rows
// are replaced and again when the horizontal scroll range changes, because the need for that bar
// is only known after layout.
void DiffListView::rowsChanged() {
    int content = 0;
    for (const Row& row : model_.rows()) {
        content += DiffRowDelegate::rowHeight(row);
        // Further rows cannot change the result, so a long diff is not walked to its end. With a
        // maximum of 320 and rows 16 high, the loop would stop at the twentieth row.
        if (content >= maximumBoxHeight) break;
    }
    int height = std::min(maximumBoxHeight, content + 2 * frameWidth());
    // Room for the horizontal scroll bar when a row is wider than the box:
    // the bar has a range to scroll (it is shown, or about to be; one left
    // shown a moment after its range went is about to be hidden).
    const QScrollBar* bar = horizontalScrollBar();
    // A list already at its maximum gets no extra room for the bar. Below it, content of 100 with
    // a bar 12 high would give 112, still capped at the maximum.
    if (bar->maximum() > bar->minimum() && height < maximumBoxHeight) {
        height = std::min(maximumBoxHeight, height + horizontalScrollBar()->sizeHint().height());
    }
    // Resizing can change the scroll range and so call this method again; skipping an unchanged
    // height ends that cycle. The maximum is compared too because a height that merely happens to
    // match has not yet been fixed.
    if (this->height() != height || maximumHeight() != height) setFixedHeight(height);
}

// Builds the three displays once, stacked in one layout. Later calls to present show, hide and
// refill these widgets and create no new ones.
ContentDiffArea::ContentDiffArea(std::function<void(const std::string&, bool)> toggle, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("content-diff"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(areaSpacing);

    status_ = new QWidget(this);
    status_->setObjectName(QStringLiteral("diff-status"));
    auto* statusRow = new QHBoxLayout(status_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(areaSpacing);
    auto* symbol = new SymbolLabel("questionmark.text.page", Colors::secondaryText,
                                   symbolPointsFor(orvel_design::OrvelType::caption()), 0, status_);
    symbol->setObjectName(QStringLiteral("diff-status-symbol"));
    // The status line is set in the secondary style as a whole, its symbol too.
    symbol->useSecondaryStyle();
    // The member has a more general type than SymbolLabel, and present casts it back unchecked, so
    // nothing but a SymbolLabel may be stored in it.
    statusSymbol_ = symbol;
    statusRow->addWidget(symbol, 0, Qt::AlignTop);
    statusText_ = makeSecondaryCaption(status_, TextStyle::caption, "diff-status-text");
    statusRow->addWidget(statusText_, 1);
    setAccessibleRole(*status_, QAccessible::StaticText, true);
    stack->addWidget(status_);

    wholeFile_ = new QWidget(this);
    wholeFile_->setObjectName(QStringLiteral("whole-file"));
    auto* whole = new QVBoxLayout(wholeFile_);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->setSpacing(areaSpacing);
    QLabel* wholeNote = makeSecondaryCaption(wholeFile_, TextStyle::caption, "whole-file-note");
    wholeNote->setText(utf8(wholeFileNote));
    wholeNote->setAccessibleName(utf8(wholeFileNoteSpoken));
    whole->addWidget(wholeNote);
    wholeFileBox_ = new TintedBox(wholeFile_);
    wholeFileBox_->setObjectName(QStringLiteral("whole-file-box"));
    auto* boxLayout = new QVBoxLayout(wholeFileBox_);
    boxLayout->setContentsMargins(TintedBox::padding, TintedBox::padding, TintedBox::padding, TintedBox::padding);
    wholeFileText_ = new QPlainTextEdit(wholeFileBox_);
    wholeFileText_->setObjectName(QStringLiteral("whole-file-text"));
    wholeFileText_->setReadOnly(true);
    // Has to follow setReadOnly, which resets the interaction flags and would drop selection by
    // keyboard.
    wholeFileText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Without wrapping, each text block takes one visual line. The height computed in present
    // relies on that.
    wholeFileText_->setLineWrapMode(QPlainTextEdit::NoWrap);
    wholeFileText_->setFrameShape(QFrame::NoFrame);
    wholeFileText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    wholeFileText_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextStyle(*wholeFileText_, TextStyle::monoCaption);
    QPalette clear = wholeFileText_->palette();
    // A transparent base colour lets the box behind the text show through.
    clear.setColor(QPalette::Base, Qt::transparent);
    wholeFileText_->setPalette(clear);
    wholeFileText_->viewport()->setAutoFillBackground(false);
    wholeFileText_->setAccessibleName(utf8(wholeFileSpoken));
    boxLayout->addWidget(wholeFileText_);
    whole->addWidget(wholeFileBox_);
    truncated_ = makeSecondaryCaption(wholeFile_, TextStyle::caption2, "whole-file-truncated");
    truncated_->setText(utf8(truncatedText));
    whole->addWidget(truncated_);
    stack->addWidget(wholeFile_);

    diffBox_ = new TintedBox(this);
    diffBox_->setObjectName(QStringLiteral("diff-box"));
    auto* diffLayout = new QVBoxLayout(diffBox_);
    diffLayout->setContentsMargins(TintedBox::padding, TintedBox::padding, TintedBox::padding, TintedBox::padding);
    // The callback is moved into the list, its only user; the area keeps no copy.
    diffList_ = new DiffListView(std::move(toggle), diffBox_);
    diffLayout->addWidget(diffList_);
    setAccessibleRole(*diffBox_, QAccessible::Grouping, false);
    stack->addWidget(diffBox_);

    // Must come last, since present uses the widgets created above. It leaves the loading line as
    // the one visible display until the first real render arrives.
    present(sm::TimelineDiffRender::loading(), false);
}

ContentDiffArea::~ContentDiffArea() = default;

// Can be called repeatedly with any render. The status line, the whole-file box and the diff box
// depend on separate kinds, so one of them shows at a time.
void ContentDiffArea::present(const sm::TimelineDiffRender& render, bool lineDiffFailed) {
    const auto status = ContentDiffStatus::of(render, lineDiffFailed);
    status_->setVisible(status.has_value());
    if (status) {
        static_cast<SymbolLabel*>(statusSymbol_)->setSymbol(status->symbol, Colors::secondaryText);
        const QString text = utf8(status->text);
        if (statusText_->text() != text) statusText_->setText(text);
        statusText_->setWordWrap(status->wraps);
        status_->setAccessibleName(utf8(status->spoken));
    }

    const bool whole = render.kind() == sm::TimelineDiffRender::Case::wholeFile;
    wholeFile_->setVisible(whole);
    if (whole) {
        // Setting the text again would lose the reader's selection and scroll position, so it is
        // done only when the content differs. An empty first file passes as unchanged, which is
        // right because the editor starts out empty.
        if (render.contentDiff() != shownWholeFile_) {
            shownWholeFile_ = render.contentDiff();
            // Its own text, selected and copied as it is: no isolate.
            wholeFileText_->setPlainText(utf8ForEditing(shownWholeFile_));
        }
        // Set outside the text comparison, because the truncated flag can change while the content
        // stays the same.
        truncated_->setVisible(render.truncated());
        const int lines = std::max(1, wholeFileText_->document()->blockCount());
        const int margin = static_cast<int>(wholeFileText_->document()->documentMargin());
        // For example, 3 lines at a spacing of 15 with a document margin of 4 give 3 * 15 + 2 * 4
        // + 2 = 55. The result is capped at maximumWholeFileHeight below, and longer text scrolls
        // inside the box.
        int height = lines * QFontMetrics(wholeFileText_->font()).lineSpacing() + 2 * margin + 2;
        if (wholeFileText_->horizontalScrollBar()->isVisible()) {
            height += wholeFileText_->horizontalScrollBar()->sizeHint().height();
        }
        wholeFileText_->setFixedHeight(std::min(maximumWholeFileHeight, height));
    } else if (!shownWholeFile_.empty()) {
        // Frees a possibly large text once another display takes over. Both copies are cleared
        // together, so returning to the same file differs from the empty copy and fills the editor
        // again.
        shownWholeFile_.clear();
        wholeFileText_->clear();
    }

    const bool line = render.kind() == sm::TimelineDiffRender::Case::line;
    diffBox_->setVisible(line);
    // The document is read only for a line render; the other kinds empty the list, so no stale
    // rows stay behind in the hidden box.
    diffList_->rows().replace(line ? diffListRows(render.document()) : std::vector<Row>{});
    // Comes after replace because it measures the rows the model holds at that moment.
    diffList_->rowsChanged();
}

}  // namespace orvel::orvel_menu_bar
