/*
 * Checks that shortening a text to a width never splits a surrogate pair, across several names,
 * widths and elide modes. The result must be the whole name, nothing at all, or a text that shows
 * the ellipsis, so a silent cut fails as well.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QString>

#include "OrvelDesign/OrvelType.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_design::text_elision_tests {

// Walks the UTF-16 units and steps over a high surrogate with its low one as a pair. Any surrogate
// left, such as a high one at the end or a low one without a high before it, counts as lone.
bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            return true;
        }
    }
    return false;
}

// A name whose supplementary character is joined to an emoji: the font's
// cut falls between the two halves of its surrogate pair.
TEST(OrvelTextElision, ACutNeverLeavesHalfACharacter) {
    // Has to come before the font metrics, which need a running Qt application.
    test_support::offscreenApplication();
    const QString names[] = {
        QString::fromUtf8("photos \xf0\x9f\x93\xb7 \xf0\x91\xbf\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"),
        QString::fromUtf8("\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb notes \xf0\x9f\x93\x9a draft"),
        QString::fromUtf8("plain name that is long enough to be cut somewhere in its middle"),
    };
    const QFontMetrics body(OrvelType::body());
    const QString ellipsis(QChar(0x2026));
    for (const auto& name : names) {
        for (const int width : {0, 8, 24, 60, 120, 344}) {
            for (const Qt::TextElideMode mode : {Qt::ElideMiddle, Qt::ElideRight, Qt::ElideLeft}) {
                SCOPED_TRACE(name.toStdString() + " at " + std::to_string(width));
                const QString shown = elidedText(body, name, mode, width);
                EXPECT_FALSE(hasLoneSurrogate(shown));
                EXPECT_TRUE(shown == name || shown.isEmpty() || shown.contains(ellipsis)) << shown.toStdString();
            }
        }
        // Text that fits is given back as it is.
        EXPECT_EQ(elidedText(body, name, Qt::ElideRight, 100000), name);
    }
}

}  // namespace orvel::orvel_design::text_elision_tests
