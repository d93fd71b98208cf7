#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

#include <QLabel>
#include <QStringDecoder>

#include "OrvelDesign/OrvelType.hpp"

namespace orvel::orvel_menu_bar {

namespace {

QString decoded(std::string_view text) {
    // A fresh decoder per text: a byte order mark that opens it is a
    // character of the text (QString::fromUtf8 would drop it), and a
    // sequence cut off at the end is replaced, not held back for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    return decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace

QString utf8(std::string_view text) {
    // A string terminator shows as the replacement character, as ill-formed
    // bytes do: Qt would draw nothing after it.
    return orvel_design::shownWhole(decoded(text));
}

QString utf8ForEditing(std::string_view text) { return orvel_design::withoutStringTerminators(decoded(text)); }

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
