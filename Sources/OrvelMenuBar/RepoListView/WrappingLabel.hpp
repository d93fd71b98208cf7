#pragma once

#include <QLabel>

class QFont;
class QWidget;

namespace orvel::orvel_menu_bar {

// A plain-text label (no markup, no links, no selection) that wraps at word
// boundaries and, where a single word is wider than its line (a long file
// name, a hash, a path without spaces), inside that word: the text is never
// cut and never asks the panel for more width than it has. Its text stays as
// given (no break characters are added), so it is read out unchanged.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent = nullptr, const QString& text = QString());

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

    // The most a single word asks for, in average characters of the label's
    // font: a wider word breaks instead of widening the label.
    static constexpr int widestUnbrokenWord = 12;
    // The widest a label asks to be, in average characters.
    static constexpr int widestLine = 80;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // What the frame, the contents margins and the margin add around the
    // text, in width and height.
    QSize chrome() const;
    // The width of the widest line and the height of the text laid out
    // `width` wide.
    QSize textSize(int width) const;
};

// A wrapping label in `font`.
WrappingLabel* makeWrappingLabel(QWidget* parent, const QFont& font);

// A wrapping label in `font` and the secondary style of captions and details.
WrappingLabel* makeWrappingSecondaryLabel(QWidget* parent, const QFont& font);

}  // namespace orvel::orvel_menu_bar
