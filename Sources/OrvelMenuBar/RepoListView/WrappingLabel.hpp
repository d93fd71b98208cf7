#pragma once

#include <QLabel>
#include <QString>

class QFont;
class QTextLayout;
class QWidget;

namespace orvel::orvel_menu_bar {

// A plain-text label that wraps onto as many lines as its width needs: at
// word boundaries, and inside a word only where that word alone is wider
// than a line (a long project, machine or file name, a hash, a path without
// spaces). A text from outside is never cut, and a long name without spaces
// never widens the dropdown and pushes the controls beside it out of view.
//
// Its text is shown as written (no markup, no links, no selection, no break
// characters added) and read as written by assistive tools.
// Word wrap is on from the start; turned off, the label is a plain one-line
// label again.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent = nullptr, const QString& text = QString());

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    // The most a single word asks for, in average characters of the label's
    // font: a wider word breaks instead of widening the label.
    static constexpr int widestUnbrokenWord = 12;
    // The widest a label asks to be, in average characters.
    static constexpr int widestLine = 80;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines `width` wide, one under the other; answers
    // the height they take.
    int layOut(QTextLayout& layout, int width) const;
    // What the frame, the contents margins and the margin add around the
    // text, in width and height.
    QSize chrome() const;
};

// A wrapping label in `font`.
WrappingLabel* makeWrappingLabel(QWidget* parent, const QFont& font);

// A wrapping label in `font` and the secondary style of captions and details.
WrappingLabel* makeWrappingSecondaryLabel(QWidget* parent, const QFont& font);

}  // namespace orvel::orvel_menu_bar
