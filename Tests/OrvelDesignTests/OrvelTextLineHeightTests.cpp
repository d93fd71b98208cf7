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

// Whether `text`, drawn as the views draw a row's text (centred in a box of
// `height`, clipped to it), leaves any ink.
bool leavesInk(const QFont& font, const QString& text, int height) {
    QImage image(200, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 0, image.width(), height), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter.end();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != QColor(Qt::white).rgb()) return true;
        }
    }
    return false;
}

// A line of underscores in a row of textLineHeight is drawn, at the sizes
// of the views' fonts; some of them draw the underscore a row below the
// font's descent, where a row of ascent and descent cuts it off.
TEST(OrvelTextLineHeight, ARowOfTheLineHeightShowsAnUnderscore) {
    test_support::offscreenApplication();
    for (const char* family : {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "DejaVu Sans"}) {
        for (int pixels = 8; pixels <= 18; ++pixels) {
            QFont font{QString::fromLatin1(family)};
            font.setPixelSize(pixels);
            const QFontMetrics metrics(font);
            SCOPED_TRACE(std::string(family) + " at " + std::to_string(pixels) + " px");
            const int height = textLineHeight(metrics);
            EXPECT_TRUE(leavesInk(font, QStringLiteral("____"), height));
            EXPECT_GE(height, metrics.height());
            EXPECT_EQ(height, metrics.height() + 2 * inkBelowDescent(metrics));
        }
    }
}

}  // namespace orvel::orvel_design::text_line_height_tests
