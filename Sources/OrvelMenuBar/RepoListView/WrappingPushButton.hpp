#pragma once

#include <QPixmap>
#include <QPushButton>
#include <QString>

class QLabel;

namespace orvel::orvel_menu_bar {

// A push button whose title wraps onto as many lines as the button's width
// needs instead of being cut. A plain, word-wrapping label laid over the
// button draws the title; it takes no clicks, so the whole button does, and
// it is no element of its own for assistive technologies (the button is).
// The button asks its layout for one line when there is room and for the
// height of the wrapped title when there is not. A word wider than the
// button breaks wherever it must, so no title is ever cut. A symbol may lead
// the title, centred in a frame of its own.
class WrappingPushButton : public QPushButton {
public:
    explicit WrappingPushButton(QWidget* parent = nullptr);

    // Shows `title` as written: plain text, its "&" never a shortcut. The
    // button's own text is the same title with every "&" doubled.
    void setTitle(const QString& title);
    QString title() const { return title_; }

    QLabel* titleLabel() const noexcept { return label_; }
    // Where the title sits in its lines; centred unless set.
    void setTitleAlignment(Qt::Alignment alignment);

    // Shows `symbol` before the title, centred in a frame `frameWidth` wide
    // and `spacing` away from the title. The symbol is drawn only: it takes
    // no clicks and is no element for assistive technologies.
    void setSymbol(const QPixmap& symbol, int frameWidth, int spacing);
    // The symbol's frame; none until a symbol is set.
    QLabel* symbolLabel() const noexcept { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // What the button's frame and padding add around its title.
    QSize chromeSize() const;
    // The width that the symbol's frame and its spacing take before the
    // title, and the symbol's height.
    int leadingWidth() const;
    int symbolHeight() const;
    // The title as drawn `width` wide: every word wider than that may break
    // between any two of its characters.
    QString shownTitle(int width) const;
    // The height of the title drawn `width` wide.
    int titleHeight(int width) const;
    void placeLabel();

    QString title_;
    QLabel* label_ = nullptr;
    QLabel* symbol_ = nullptr;
    int symbolFrameWidth_ = 0;
    int symbolSpacing_ = 0;
};

}  // namespace orvel::orvel_menu_bar
