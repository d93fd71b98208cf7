#pragma once

#include <QTextEdit>

class QKeyEvent;

namespace orvel::orvel_menu_bar {

// The entry of recovery material (the text of a recovery kit, or the
// recovery words): plain text only, typed or pasted (a paste of formatted
// text keeps only its characters), in the regular fixed-pitch body font. It
// grows downwards with its text, one line at first, with no line limit and
// no scroll bar of its own; the view around it scrolls instead.
//
// A plain Return (or Enter) is not taken: it reaches the view around the
// field, where it is the screen's default action. Shift+Return or
// Alt+Return starts a new line. Tab moves the focus on rather than inserting
// a tab. Main thread only.
class RecoveryMaterialField final : public QTextEdit {
public:
    explicit RecoveryMaterialField(QWidget* parent = nullptr);

    // The text as typed, lines joined by "\n".
    QString text() const;
    // Replaces the whole text (the cursor ends after it).
    void setText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The height that shows every line of the text at the current width.
    int fittingHeight() const;
    void fitHeight();
};

}  // namespace orvel::orvel_menu_bar
