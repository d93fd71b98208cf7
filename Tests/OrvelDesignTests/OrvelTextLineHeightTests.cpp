#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>

#include <string>

#include "OrvelDesign/OrvelType.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_design::text_line_height_tests {

// `text` drawn as the views draw a row's text, centred in a box of
// `height` and, unless `whole`, clipped to it; in an image with room around
// the box.
QImage drawn(const QFont& font, const QString& text, int height, bool whole) {
    constexpr int margin = 8;
    QImage image(200, height + 2 * margin, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | (whole ? Qt::TextDontClip : 0);
    painter.drawText(QRect(0, margin, image.width(), height), flags, text);
    painter.end();
    return image;
}

// A line of text with underscores and descenders in a row of
// textLineHeight is drawn whole, at the sizes of the views' fonts; some of
// them draw the underscore a row below the font's descent, where a row of
// ascent and descent cuts it off, or cuts its lowest row.
TEST(OrvelTextLineHeight, ARowOfTheLineHeightShowsAnUnderscore) {
    test_support::offscreenApplication();
    for (const char* family :
         {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "DejaVu Sans", "Liberation Sans"}) {
        for (int pixels = 8; pixels <= 18; ++pixels) {
            QFont font{QString::fromLatin1(family)};
            font.setPixelSize(pixels);
            const QFontMetrics metrics(font);
            SCOPED_TRACE(std::string(family) + " at " + std::to_string(pixels) + " px");
            const int height = textLineHeight(metrics);
            // Nothing of the text is cut off: clipped to the row, it is all
            // there is of it.
            const QString text = QStringLiteral("a_g_j_y_");
            EXPECT_EQ(drawn(font, text, height, false), drawn(font, text, height, true));
            EXPECT_GE(height, metrics.height());
            EXPECT_EQ(height, metrics.height() + 2 * inkBelowDescent(metrics));
        }
    }
}

}  // namespace orvel::orvel_design::text_line_height_tests
