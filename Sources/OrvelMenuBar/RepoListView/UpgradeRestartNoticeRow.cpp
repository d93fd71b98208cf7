/*
 * Lays out a notice once, in the constructor: a symbol centred beside a title over a caption, all
 * taken from the presentation kept in `copy`. That member is const and nothing here refreshes the
 * labels, so a changed notice needs a new row.
 */
#include "OrvelMenuBar/RepoListView/UpgradeRestartNoticeRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"

namespace orvel::orvel_menu_bar {

using orvel_design::OrvelColors;
using orvel_design::OrvelType;

UpgradeRestartNoticeRow::UpgradeRestartNoticeRow(sync_model::DaemonConnectionNoticePresentation copy, QWidget* parent)
    : QWidget(parent), copy(std::move(copy)) {
    // The parameter `copy` hides the member and has already been moved from, so the body reads
    // this->copy throughout.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    symbol_ = makeRowSymbol(this, "symbol");
    showRowSymbol(*symbol_, this->copy.symbolName, symbolColor(this->copy));
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    auto* stack = new QVBoxLayout;
    stack->setSpacing(1);
    title_ = makePlainLabel(this, utf8(this->copy.title));
    title_->setFont(OrvelType::body());
    title_->setWordWrap(true);
    stack->addWidget(title_);
    caption_ = makePlainLabel(this, utf8(this->copy.caption));
    caption_->setFont(OrvelType::caption());
    QPalette palette = caption_->palette();
    palette.setColor(QPalette::WindowText, OrvelColors::secondaryLabel());
    caption_->setPalette(palette);
    caption_->setWordWrap(true);
    stack->addWidget(caption_);
    // The stretch gives the texts all the width the symbol leaves, and both wrap within it.
    layout->addLayout(stack, 1);

    // The whole row is one element, read by its label.
    setAccessibleName(utf8(this->copy.accessibilityLabel));
    setAccessibleRole(*this, QAccessible::StaticText, true);
}

// Static and dependent on its argument alone, so the colour can be worked out without building a
// row.
QColor UpgradeRestartNoticeRow::symbolColor(const sync_model::DaemonConnectionNoticePresentation& copy) {
    return copy.usesConflictColor ? OrvelColors::conflict() : OrvelColors::status(sync_model::StatusColorHint::info);
}

}  // namespace orvel::orvel_menu_bar
