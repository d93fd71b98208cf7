#include "OrvelMenuBar/RepoListView/DaemonDownRow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"

namespace orvel::orvel_menu_bar {

using orvel_design::OrvelColors;
using orvel_design::OrvelSymbols;
using orvel_design::OrvelType;

DaemonDownRow::DaemonDownRow(std::shared_ptr<SyncStore> store, sync_model::DaemonConnectionNoticePresentation copy,
                             QWidget* parent)
    : QWidget(parent), store(std::move(store)), copy(std::move(copy)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    // Always the warning in the conflict colour, whatever the notice says.
    symbol_ = makeRowSymbol(this, "symbol");
    showRowSymbol(*symbol_, OrvelSymbols::warning, OrvelColors::conflict());
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    notice_ = new QWidget(this);
    notice_->setObjectName(QStringLiteral("notice"));
    auto* stack = new QVBoxLayout(notice_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    auto* title = makePlainLabel(notice_, utf8(this->copy.title));
    title->setObjectName(QStringLiteral("title"));
    title->setFont(OrvelType::body());
    title->setWordWrap(true);
    stack->addWidget(title);
    auto* caption = makePlainLabel(notice_, utf8(this->copy.caption));
    caption->setObjectName(QStringLiteral("caption"));
    caption->setFont(OrvelType::caption());
    QPalette palette = caption->palette();
    palette.setColor(QPalette::WindowText, OrvelColors::secondaryLabel());
    caption->setPalette(palette);
    caption->setWordWrap(true);
    stack->addWidget(caption);
    // The notice is one sentence for a screen reader.
    notice_->setAccessibleName(utf8(this->copy.accessibilityLabel));
    setAccessibleRole(*notice_, QAccessible::StaticText, true);
    layout->addWidget(notice_, 1);

    fixButton_ = new QPushButton(QString::fromLatin1(fixTitle), this);
    fixButton_->setAccessibleName(QString::fromLatin1(fixAccessibilityLabel));
    connect(fixButton_, &QPushButton::clicked, this, [this] { fix(); });
    layout->addWidget(fixButton_, 0, Qt::AlignVCenter);

    // The notice and the button are reached apart.
    setAccessibleRole(*this, QAccessible::Grouping, false);
}

void DaemonDownRow::fix() {
    // A copy: the hook may be replaced while it runs.
    if (const std::function<void()> repair = OrvelMenuBarApp::reconcileDrive) repair();
    // The reconnect starts in a later turn of the main thread; the click
    // returns at once.
    store->runtime().main->post([store = store] { store->reconnect(); });
}

}  // namespace orvel::orvel_menu_bar
