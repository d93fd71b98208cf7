/*
 * Builds the action's sheet as a tree of Qt widgets from a prepared state and returns it as one
 * owned QWidget. The long texts go into a label that measures and paints with the same
 * line-breaking routine, so the height it reports matches what it draws. make fills the column
 * first and only then fixes the sheet's size from it. A click or a plain Return both end in the
 * button's clicked signal, which runs the caller's callback.
 */
#include "OrvelFileProviderUI/ConflictResolveSheet.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelFileProviderUI/FileProviderUIStub.hpp"

namespace orvel::orvel_file_provider_ui {
namespace {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;

// The length is passed along because a string_view need not end in a null byte.
QString qtText(std::string_view text) {
    return orvel_design::shownWhole(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void makePlain(QLabel* label) {
    // QLabel's default AutoText would render a text that looks like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
}

// A plain-text label that wraps at words and, where a word is longer than a
// line (an identifier), inside it, so that no text widens the sheet or is
// cut off.
class WrappingLabel final : public QLabel {
public:
    WrappingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
        makePlain(this);
        setWordWrap(true);
        setText(text);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override {
        // The text wraps in the width left inside the margins, which are then added back to the
        // height.
        const QMargins margins = contentsMargins();
        return textHeight(width - margins.left() - margins.right()) + margins.top() + margins.bottom();
    }

    QSize sizeHint() const override {
        // The unwrapped width plus one pixel, capped at the column's 440 - 2 * 24 = 392. A text
        // 500 wide gets 392 and the height of its wrapped lines.
        const int natural = fontMetrics().horizontalAdvance(text()) + 1;
        const int preferred = std::min(natural, ConflictResolveSheet::width - 2 * ConflictResolveSheet::inset);
        return {preferred, heightForWidth(preferred)};
    }

    // A minimum of about four characters lets the layout go narrower than the longest word, so a
    // long identifier cannot widen the sheet.
    QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        // Drawn here because QLabel's own word wrap does not break inside a long word.
        QTextLayout layout(text(), font());
        lay(layout, area.width());
        layout.draw(&painter, area.topLeft());
    }

private:
    void lay(QTextLayout& layout, int width) const {
        QTextOption option(Qt::AlignLeading);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides which characters fit, so it is set before the line's height is
            // read. The floor of 1 covers a label narrower than its margins.
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
    }

    int textHeight(int width) const {
        QTextLayout layout(text(), font());
        lay(layout, width);
        // An empty text still counts as one line high. Fractions round up, so 31.2 gives 32 and
        // the last line is not clipped.
        const qreal bottom = layout.lineCount() == 0 ? fontMetrics().height() : layout.boundingRect().bottom();
        return static_cast<int>(std::ceil(bottom));
    }
};

// The sheet itself. Close is its default button: Return and Enter press it
// from anywhere in the sheet, as Space does while it has the focus. Escape
// does nothing: the sheet stays until Close is pressed.
class SheetView final : public QWidget {
public:
    void setDefaultButton(QPushButton* button) { defaultButton_ = button; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Enter on the number pad carries KeypadModifier, so that bit is masked out; Return with
        // Shift or Control goes on to QWidget.
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            event->accept();
            if (defaultButton_ != nullptr && defaultButton_->isEnabled()) defaultButton_->click();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    QPushButton* defaultButton_ = nullptr;
};

}  // namespace

QFont ConflictResolveSheet::titleFont() {
    QFont font = OrvelType::body();
    // Scales by 15/13: a body of 13 points gives 15, one of 26 gives 30.
    font.setPointSizeF(font.pointSizeF() * titlePoints / bodyPoints);
    font.setBold(true);
    return font;
}

std::unique_ptr<QWidget> ConflictResolveSheet::make(const FileProviderUIPreparedState& state,
                                                    std::function<void()> close) {
    auto sheet = std::make_unique<SheetView>();
    sheet->setObjectName(QStringLiteral("conflictResolveSheet"));
    sheet->setWindowTitle(qtText(state.title));

    auto* column = new QVBoxLayout(sheet.get());
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(spacing);

    auto* title = new QLabel(sheet.get());
    makePlain(title);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(titleFont());
    title->setText(qtText(state.title));
    column->addWidget(title);

    auto* detail = new WrappingLabel(qtText(state.detail), sheet.get());
    detail->setObjectName(QStringLiteral("detail"));
    column->addWidget(detail);

    if (state.itemID) {
        auto* item = new WrappingLabel(qtText(FileProviderUICopy::selectedItemPrefix) + qtText(*state.itemID),
                                       sheet.get());
        item->setObjectName(QStringLiteral("selectedItem"));
        QPalette palette = item->palette();
        // paintEvent takes its pen from foregroundRole, which is WindowText for a label, so this
        // is the entry to change.
        palette.setColor(QPalette::WindowText, OrvelColors::secondaryLabel());
        item->setPalette(palette);
        column->addWidget(item);
    }

    auto* button = new QPushButton(qtText(FileProviderUICopy::close), sheet.get());
    button->setObjectName(QStringLiteral("close"));
    QObject::connect(button, &QPushButton::clicked, button, [close = std::move(close)] {
        // An empty callback is allowed; the button then does nothing.
        if (close) close();
    });
    column->addWidget(button, 0, Qt::AlignLeading);
    sheet->setDefaultButton(button);
    // The column keeps to the top; what the sheet has to spare goes below it.
    column->addStretch(1);

    // Measured once the column is complete, as every item adds to it: a need of 150 gives 190, a
    // need of 260 stays 260.
    const int height = std::max(minimumHeight, column->totalHeightForWidth(width));
    sheet->setFixedSize(width, height);
    button->setFocus(Qt::OtherFocusReason);
    return sheet;
}

}  // namespace orvel::orvel_file_provider_ui
