#pragma once

#include <QLabel>
#include <QString>

class QTextLayout;

namespace orvel::orvel_menu_bar {

// A plain-text label that wraps onto as many lines as its width needs: at
// word boundaries, and inside a word only where that word alone is wider
// than a line. A text from outside (a project, machine or file name, a
// milestone label) is never cut, and a long name without spaces never
// widens the dropdown and pushes the controls beside it out of view.
//
// Its text is shown as written (no markup, no links, no selection) and read
// as written by assistive tools.
// Word wrap is on from the start; turned off, the label is a plain one-line
// label again.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget* parent = nullptr, const QString& text = QString());

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines `width` wide; answers the height they take.
    int layOut(QTextLayout& layout, int width) const;
    // What the frame and margins take around the text.
    QSize chrome() const;
};

}  // namespace orvel::orvel_menu_bar
