// The layout of the rows: long unbroken names wrap and keep "Restore" in
// view, and every hit's symbol sits centred in a frame 18 points wide.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPoint>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/QtTestApplication.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

// A name from outside with no place to break (a long file name, a hash)
// wraps inside itself: the panel keeps to the dropdown's width, "Restore"
// stays in view beside it, and every line of each text shows.
TEST(RecoverView, LongUnbrokenNamesWrapAndKeepRestoreInView) {
    const std::string unbroken(150, 'x');
    struct Case {
        const char* name;
        std::vector<sm::GhostHit> hits;
        std::string query;
        std::vector<const char*> labels;  // the labels that must show whole
    };
    const std::vector<Case> cases = {
        {"recover-long-file-name",
         {ghost("docs/" + unbroken + ".md"), ghost("src/" + unbroken, unbroken, std::nullopt, "k2")},
         "x",
         {"hitPath", "hitDetail", "singleFileNotice"}},
        {"recover-long-query", {}, unbroken, {"message"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits(c.hits, c.query);
        // The layouts take the new texts as the event loop turns.
        QApplication::processEvents();
        EXPECT_LE(p.view->minimumSizeHint().width(), 360);
        // Sized as the dropdown sizes its panel: the height for its width.
        p.view->resize(360, p.view->heightForWidth(360));
        p.view->layout()->activate();
        for (QLabel* label : p.view->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&*p.view)) continue;
            const std::string name = qtText(label->objectName());
            if (std::find(c.labels.begin(), c.labels.end(), name) == c.labels.end()) continue;
            SCOPED_TRACE(name);
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            EXPECT_LE(label->mapTo(&*p.view, QPoint(label->width(), 0)).x(), 360);
        }
        for (QWidget* row : p.rows()) {
            QPushButton* restore = Panel::restoreButton(row);
            if (!restore->isVisibleTo(&*p.view)) continue;
            EXPECT_LE(restore->mapTo(&*p.view, QPoint(restore->width(), 0)).x(), 360);
            EXPECT_GE(restore->width(), restore->sizeHint().width());
            const auto* path = row->findChild<QLabel*>(QStringLiteral("hitPath"));
            EXPECT_GE(path->height(), 3 * QFontMetrics(path->font()).lineSpacing());
            EXPECT_EQ(qtText(path->text()), "docs/" + unbroken + ".md");
        }
        orvel::test_support::saveTestArtifact(p.view->grab().toImage(), c.name);
    }
}

// Every hit row begins with its symbol centred in a frame 18 points wide, so
// that the paths line up.
TEST(RecoverView, HitSymbolsSitCentredInAFrame18PointsWide) {
    Panel p;
    p.showHits({ghost("a.txt"), ghost("docs/b.txt", "rename-away", std::nullopt, "k2")});
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    std::vector<int> pathLefts;
    for (QWidget* row : rows) {
        const auto* symbol = row->findChild<QLabel*>(QStringLiteral("symbol"));
        EXPECT_EQ(qtText(symbol->property("symbolName").toString()), "doc.badge.clock");
        EXPECT_EQ(symbol->width(), 18);
        EXPECT_EQ(symbol->minimumWidth(), 18);
        EXPECT_EQ(symbol->maximumWidth(), 18);
        EXPECT_EQ(symbol->alignment(), Qt::AlignCenter);
        pathLefts.push_back(row->findChild<QLabel*>(QStringLiteral("hitPath"))->x());
    }
    EXPECT_EQ(pathLefts[0], pathLefts[1]);
}

}  // namespace recover_view_tests
