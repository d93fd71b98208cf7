/*
 * Keeps a plain-text editor exactly as tall as its wrapped text. Changes to the text, the width,
 * the font or the style all lead to fitHeight, which fixes the widget's height to what
 * fittingHeight measures; the size hints report the same value, so layouts agree with it. Key
 * handling decides which Return presses stay in the field and which go on to the parent.
 */
#include "OrvelMenuBar/EncryptDriveView/RecoveryMaterialField.hpp"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace orvel::orvel_menu_bar {

RecoveryMaterialField::RecoveryMaterialField(QWidget* parent) : QTextEdit(parent) {
    setAcceptRichText(false);
    setTabChangesFocus(true);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(document(), &QTextDocument::contentsChanged, this, [this] { fitHeight(); });
    // The signal has not fired for the empty document, so the first height is set here.
    fitHeight();
}

QString RecoveryMaterialField::text() const { return toPlainText(); }

void RecoveryMaterialField::setText(const QString& text) {
    setPlainText(text);
    // setPlainText leaves the cursor at the start, where further typing would go in front of the
    // text.
    moveCursor(QTextCursor::End);
}

int RecoveryMaterialField::fittingHeight() const {
    const QMargins margins = viewportMargins();
    const int oneLine = QFontMetrics(font()).lineSpacing() + 2 * static_cast<int>(document()->documentMargin());
    const int text = static_cast<int>(std::ceil(document()->size().height()));
    // The document's height already includes its margins. With a line spacing of 16 and a margin
    // of 4, one line needs 24 and three need 56; a frame of 1 then adds 2.
    return std::max(oneLine, text) + margins.top() + margins.bottom() + 2 * frameWidth();
}

void RecoveryMaterialField::fitHeight() {
    const int height = fittingHeight();
    if (minimumHeight() != height || maximumHeight() != height) setFixedHeight(height);
}

QSize RecoveryMaterialField::sizeHint() const { return {QTextEdit::sizeHint().width(), fittingHeight()}; }

QSize RecoveryMaterialField::minimumSizeHint() const { return {QTextEdit::minimumSizeHint().width(), fittingHeight()}; }

void RecoveryMaterialField::keyPressEvent(QKeyEvent* event) {
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (isReturn) {
        // Enter on the keypad carries KeypadModifier; without the mask it would not count as a
        // plain Return.
        const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
        if (modifiers == Qt::NoModifier) {
            // The screen's default action, not a new line.
            event->ignore();
            return;
        }
        // Exact matches only: Shift and Alt together, or Control, fall through to QTextEdit.
        if (modifiers == Qt::ShiftModifier || modifiers == Qt::AltModifier) {
            insertPlainText(QStringLiteral("\n"));
            event->accept();
            return;
        }
    }
    QTextEdit::keyPressEvent(event);
}

void RecoveryMaterialField::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // A new width wraps the text anew.
    if (event->size().width() != event->oldSize().width()) fitHeight();
}

void RecoveryMaterialField::changeEvent(QEvent* event) {
    // The base class goes first, so the height is measured after it has handled the new font or
    // style.
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitHeight();
}

}  // namespace orvel::orvel_menu_bar
