#include "OrvelMenuBar/RepoListView/SecondaryText.hpp"

#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

namespace orvel::orvel_menu_bar {

void setSecondaryStyle(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, orvel_design::OrvelColors::secondaryLabel());
    palette.setColor(QPalette::Text, orvel_design::OrvelColors::secondaryLabel());
    // Inside a button a label takes the button's roles and draws with
    // ButtonText: the caption of a clickable row is secondary too.
    palette.setColor(QPalette::ButtonText, orvel_design::OrvelColors::secondaryLabel());
    widget.setPalette(palette);
}

void styleSecondaryLabel(QLabel& label, const QFont& font, bool wraps) {
    label.setFont(font);
    label.setWordWrap(wraps);
    setSecondaryStyle(label);
}

QLabel* makeSecondaryLabel(QWidget* parent, const QFont& font, bool wraps) {
    QLabel* label = makePlainLabel(parent);
    styleSecondaryLabel(*label, font, wraps);
    return label;
}

}  // namespace orvel::orvel_menu_bar
