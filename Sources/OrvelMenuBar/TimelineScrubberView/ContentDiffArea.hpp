#pragma once

#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/TimelineScrubberView/RowListModel.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelSyncModel/Presentation/LineDiffRenderer.hpp"

class QLabel;
class QPlainTextEdit;

namespace orvel::orvel_menu_bar {

class TintedBox;

// The one-line states of the content-diff area: their text, symbol and
// spoken label. Pure.
struct ContentDiffStatus {
    std::string text;
    std::string symbol;
    std::string spoken;
    // The text wraps to its full height (the two unavailable texts).
    bool wraps = false;
    bool operator==(const ContentDiffStatus&) const = default;

    // The status line of a render that is no document and no whole file:
    // loading, waiting, unavailable (worded by whether the line diff
    // failed) or empty; none for the other two.
    static std::optional<ContentDiffStatus> of(const sync_model::TimelineDiffRender& render, bool lineDiffFailed);
};

// One line of the line-diff box: a file's header, or a row of its section.
struct DiffListRow {
    enum class Kind { fileHeader, separator, line, noNewline, hiddenLines, omittedFiles };
    Kind kind = Kind::line;
    // The file the row belongs to (the header's own path; empty for the
    // omitted-files line).
    std::string path;
    // The header's summary; a separator's, a line's or a note's text.
    std::string text;
    std::string spoken;
    // Headers: whether the section can be folded and whether it is open.
    bool disclosable = false;
    bool expanded = true;
    // Lines.
    std::string gutter;
    sync_model::LineDiffLineKind lineKind = sync_model::LineDiffLineKind::context;
    std::optional<std::int64_t> oldNumber;
    std::optional<std::int64_t> newNumber;
    // The first row of a file section after the first (6 points above it),
    // and a note with 2 points above it.
    bool spaced = false;

    static constexpr std::string_view noNewlineText = "No newline at end of file";

    bool operator==(const DiffListRow&) const = default;
};

// The rows of a rendered document, in order: each file's header, then (when
// open) its rows, its lines' "No newline at end of file" notes and its
// hidden-lines note; after the files the omitted-files note.
std::vector<DiffListRow> diffListRows(const sync_model::LineDiffDocumentRender& document);

class DiffListModel final : public RowListModel<DiffListRow> {
public:
    // Item data roles beyond the standard ones.
    enum Role { textRole = Qt::UserRole + 1 };

    using RowListModel::RowListModel;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
};

class DiffRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int numberWidth = 36;
    static constexpr int gutterWidth = 12;
    static constexpr int cellSpacing = points(orvel_design::OrvelSpacing::xs);
    static constexpr int disclosureWidth = 12;
    static constexpr int headerSpacing = points(orvel_design::OrvelSpacing::s);
    static constexpr int sectionSpacing = points(orvel_design::OrvelSpacing::s);
    static constexpr int notePadding = points(orvel_design::OrvelSpacing::xxs);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The height of a row of this kind.
    static int rowHeight(const DiffListRow& row);
};

// The line-diff document: one list of rows, at most 260 high, scrolling
// over both axes beyond that. A click on a foldable file's header folds or
// opens it; so do Space and Return on the current header, Left (fold) and
// Right (open). Assistive technologies see a foldable header as a
// disclosure button, open or folded, whose press folds or opens it, and
// every other row as one text (a line's valued with its text).
class DiffListView final : public QListView {
public:
    static constexpr int maximumBoxHeight = 260;

    DiffListView(std::function<void(const std::string& path, bool collapse)> toggle, QWidget* parent = nullptr);

    DiffListModel& rows() noexcept { return model_; }
    // Makes the height fit the rows, up to the maximum.
    void rowsChanged();
    // Folds or opens the file whose header is at this row.
    void toggleAt(const QModelIndex& index);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    DiffListModel model_;
    std::function<void(const std::string&, bool)> toggle_;
};

// The content-diff area of the timeline: a status line, the whole-file
// view, or the line-diff document, for the render the scrubber's memo
// gives. The only state it changes is the scrubber's set of folded files,
// through `toggle`.
class ContentDiffArea final : public QWidget {
public:
    static constexpr int maximumWholeFileHeight = 220;
    static constexpr std::string_view wholeFileNote = "Whole-file content at this milestone; not a minimal line diff.";
    static constexpr std::string_view wholeFileNoteSpoken =
        "Whole-file content at this milestone, not a minimal line diff.";
    static constexpr std::string_view wholeFileSpoken = "Measured whole-file content for the selected milestone.";
    static constexpr std::string_view truncatedText = "Content preview is truncated.";

    explicit ContentDiffArea(std::function<void(const std::string& path, bool collapse)> toggle,
                             QWidget* parent = nullptr);
    ~ContentDiffArea() override;

    // Draws `render`; `lineDiffFailed` picks the unavailable wording.
    void present(const sync_model::TimelineDiffRender& render, bool lineDiffFailed);

    QWidget* statusRow() const noexcept { return status_; }
    QLabel* statusText() const noexcept { return statusText_; }
    QWidget* wholeFile() const noexcept { return wholeFile_; }
    QPlainTextEdit* wholeFileText() const noexcept { return wholeFileText_; }
    QLabel* truncatedLabel() const noexcept { return truncated_; }
    TintedBox* diffBox() const noexcept { return diffBox_; }
    DiffListView* diffList() const noexcept { return diffList_; }

private:
    QWidget* status_ = nullptr;
    QWidget* statusSymbol_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* wholeFile_ = nullptr;
    TintedBox* wholeFileBox_ = nullptr;
    QPlainTextEdit* wholeFileText_ = nullptr;
    QLabel* truncated_ = nullptr;
    TintedBox* diffBox_ = nullptr;
    DiffListView* diffList_ = nullptr;
    std::string shownWholeFile_;
};

}  // namespace orvel::orvel_menu_bar
