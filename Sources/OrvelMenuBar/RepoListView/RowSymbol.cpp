/*
 * Makes the symbol labels of rows and fills them from Qt's application-wide pixmap cache. The key
 * built by imageKey serves twice, as the cache's key and as the label's own record of what it
 * shows, so an unchanged symbol costs neither a lookup nor a drawing.
 */
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"

#include <QLabel>
#include <QPixmap>
#include <QPixmapCache>
#include <QString>
#include <QVariant>

#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// The property that keeps what a label shows, as the key of its image.
constexpr const char* drawnProperty = "drawnSymbol";

// What alters the drawn image has to be part of the key, or a label would keep a stale one. Opaque
// red at 14 points and ratio 2 ends in "|14|ffff0000|2".
QString imageKey(std::string_view symbol, const QColor& color, int points, qreal ratio) {
    return QStringLiteral("orvel-row-symbol|") + utf8(symbol) + QLatin1Char('|') + QString::number(points) +
           QLatin1Char('|') + QString::number(color.rgba(), 16) + QLatin1Char('|') + QString::number(ratio);
}

}  // namespace

QLabel* makeRowSymbol(QWidget* parent, const char* objectName, Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    if (objectName != nullptr) label->setObjectName(QString::fromLatin1(objectName));
    label->setFixedWidth(rowSymbolWidth);
    label->setAlignment(alignment);
    hideFromAccessibility(*label);
    return label;
}

void showRowSymbol(QLabel& label, std::string_view symbol, const QColor& color, int points) {
    const qreal ratio = label.devicePixelRatioF();
    const QString key = imageKey(symbol, color, points, ratio);
    // The pixmap is checked as well because the property outlives a pixmap that was cleared.
    if (!label.pixmap().isNull() && label.property(drawnProperty).toString() == key) return;
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = QPixmap::fromImage(orvel_design::SymbolImages::image(symbol, points, color, ratio));
        // Set before the insert, so that a pixmap found later already carries its ratio.
        pixmap.setDevicePixelRatio(ratio);
        QPixmapCache::insert(key, pixmap);
    }
    label.setPixmap(pixmap);
    label.setProperty(drawnProperty, key);
    label.setProperty("symbolName", utf8(symbol));
}

}  // namespace orvel::orvel_menu_bar
