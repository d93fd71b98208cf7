#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"

#include <QLabel>
#include <QStringDecoder>

namespace orvel::orvel_menu_bar {

QString utf8(std::string_view text) {
    // A fresh decoder per text: a byte order mark that opens it is a
    // character of the text (QString::fromUtf8 would drop it), and a
    // sequence cut off at the end is replaced, not held back for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    QString converted = decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    // Qt's text layout takes U+009C STRING TERMINATOR for the start of
    // another length variant of a text and draws only the text before it (in
    // labels, buttons, elided text): shown as the replacement character, as
    // ill-formed bytes are, it hides nothing that follows.
    converted.replace(QChar(0x9C), QChar(QChar::ReplacementCharacter));
    return converted;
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
