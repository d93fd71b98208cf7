#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

#include <QLabel>

namespace orvel::orvel_menu_bar {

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
    return buttonText(QString::fromUtf8(outside.data(), static_cast<qsizetype>(outside.size())));
}

}  // namespace orvel::orvel_menu_bar
