#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/RepoListView/WrappingLabel.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using orvel_design::OrvelType;
using orvel_design::SymbolImages;

constexpr int overlaySymbolPoints = 16;

}  // namespace

OverlayHeader::OverlayHeader(std::string initialTitle, std::string symbol, std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), symbol(std::move(symbol)), onBack(std::move(onBack)) {
    setObjectName(QStringLiteral("overlay-header"));
    setAccessibleRole(*this, QAccessible::Client, false);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);

    // Row 1: the back button, pushed to the leading edge.
    auto* backRow = new QHBoxLayout();
    back_ = new QPushButton(SymbolImages::icon("chevron.left"), QStringLiteral("Back"), this);
    back_->setObjectName(QStringLiteral("overlay-back"));
    back_->setFlat(true);
    back_->setAutoDefault(false);
    back_->setAccessibleName(QStringLiteral("Back to repo list"));
    QObject::connect(back_, &QPushButton::clicked, back_, [this] {
        // A copy: the back action may drop this header while it runs.
        if (const auto back = this->onBack) back();
    });
    backRow->addWidget(back_, 0, Qt::AlignVCenter);
    backRow->addStretch(1);
    rows->addLayout(backRow);

    // Row 2: the title with its symbol, one element named by the title.
    auto* titleRow = new QWidget(this);
    titleRow_ = titleRow;
    titleRow->setObjectName(QStringLiteral("overlay-title"));
    setAccessibleRole(*titleRow, QAccessible::StaticText, true);
    auto* titleLayout = new QHBoxLayout(titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(6);
    symbol_ = new QLabel(titleRow);
    hideFromAccessibility(*symbol_);
    symbol_->setAlignment(Qt::AlignCenter);
    symbol_->setPixmap(QPixmap::fromImage(SymbolImages::image(
        this->symbol, overlaySymbolPoints, symbol_->palette().color(QPalette::WindowText), devicePixelRatioF())));
    symbol_->setProperty("symbol", utf8(this->symbol));
    // The title carries a project's name: it wraps, inside the name too
    // where the name is wider than the panel, instead of widening the panel.
    title_ = makeWrappingLabel(titleRow, OrvelType::headline());
    titleLayout->addWidget(symbol_, 0, Qt::AlignVCenter);
    titleLayout->addWidget(title_, 1);
    rows->addWidget(titleRow);
    setTitle(initialTitle);
}

void OverlayHeader::setTitle(const std::string& title) {
    title_text_ = title;
    const QString shown = utf8(title);
    if (title_->text() != shown) title_->setText(shown);
    if (titleRow_->accessibleName() != shown) titleRow_->setAccessibleName(shown);
}

void OverlayHeader::setSpokenTitle(const std::string& spoken) {
    const QString name = utf8(spoken);
    if (titleRow_->accessibleName() != name) titleRow_->setAccessibleName(name);
}

void OverlayHeader::setSymbolColor(const QColor& color) {
    symbol_->setPixmap(QPixmap::fromImage(SymbolImages::image(symbol, overlaySymbolPoints, color, devicePixelRatioF())));
}

void OverlayHeader::addToBackRow(QWidget* widget) {
    // The back row is the first item of the header's rows.
    auto* rows = static_cast<QVBoxLayout*>(layout());
    if (auto* backRow = rows->itemAt(0) ? rows->itemAt(0)->layout() : nullptr) {
        static_cast<QHBoxLayout*>(backRow)->addWidget(widget, 0, Qt::AlignVCenter);
    }
    // Read (and reached by Tab) in the rows' order: the title row after it.
    titleRow_->raise();
}

std::function<void()> OverlayHeader::backToList(std::weak_ptr<SyncStore> store) {
    return [store = std::move(store)] {
        const auto live = store.lock();
        if (!live) return;
        live->cancelTimelineMomentum();
        live->overlay.set(std::nullopt);
    };
}

}  // namespace orvel::orvel_menu_bar
