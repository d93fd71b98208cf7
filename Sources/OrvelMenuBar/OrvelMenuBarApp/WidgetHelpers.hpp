#pragma once

// Small widget helpers shared by the views' source files (never by their
// callers): one definition for every file that builds or updates its widgets
// the same way. A file brings in the ones it uses with a using-declaration.

#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <string_view>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

namespace orvel::orvel_menu_bar::widget_helpers {

// One of the program's own texts as a Qt string.
inline QString text(std::string_view fixed) { return utf8(fixed); }

// A UTF-8 text as QString::fromUtf8 reads it (a leading byte order mark is
// dropped), shown whole: a string terminator in it is replaced.
inline QString fromUtf8Text(std::string_view value) {
    return orvel_design::shownWhole(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

// Sets a label's text only when it differs (a label lays itself out again on
// every set).
inline void setTextIfChanged(QLabel& label, const QString& value) {
    if (label.text() != value) label.setText(value);
}

// A vertical stack filling `box` without margins, its items `spacing` apart.
inline QVBoxLayout* makeStack(QWidget* box, int spacing) {
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return stack;
}

// A push button titled with one of the program's own texts. It is never a
// default action: Return in a field starts nothing.
inline QPushButton* makeButton(QWidget* parent, std::string_view title, const char* name) {
    auto* button = new QPushButton(utf8(title), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

// Draws the widget's text (its WindowText role) in the secondary label
// colour.
inline void useSecondaryForeground(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, orvel_design::OrvelColors::secondaryLabel());
    widget.setPalette(palette);
}

}  // namespace orvel::orvel_menu_bar::widget_helpers
