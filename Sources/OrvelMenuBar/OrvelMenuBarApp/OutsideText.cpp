#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

#include <QLabel>

namespace orvel::orvel_menu_bar {

QString utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* makePlainLabel(QWidget* parent, const QString& text) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setText(text);
    return label;
}

QString buttonText(const QString& outside) {
    QString text = outside;
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

QString buttonText(std::string_view outside) {
    return buttonText(utf8(outside));
}

}  // namespace orvel::orvel_menu_bar
