// Names and paths from outside show as written, never as markup.

#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include <optional>
#include <string>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

// Names and paths from outside show as written: never as markup.
TEST(RecoverView, OutsideTextsStayPlainText) {
    Panel p;
    // Tags, quotes and an ampersand: both rendering this as markup and escaping it would alter the
    // text compared below.
    const std::string marked = "<img src=\"/etc/x.png\"><a href=\"x\">R&D</a>";
    p.f.store->repos.set({listed(marked)});
    // The second record carries markup in its reason, which the reason line repeats as sent, and
    // has no last live commit, so its notice shows.
    p.showHits({ghost("<img src=x>"), ghost("docs/<b>bold</b>.md", "<i>why</i>", std::nullopt, "k2")});
    EXPECT_EQ(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->title(),
              "Deleted-file history \u2014 " + marked);
    EXPECT_EQ(qtText(p.field()->accessibleName()), "Search historical deletion records for " + marked);
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Panel::rowText(rows[0], "hitPath"), "<img src=x>");
    // A path without a slash is its own file name, so the button repeats it whole.
    EXPECT_EQ(qtText(Panel::restoreButton(rows[0])->accessibleName()),
              "Restore <img src=x> as it was before it was deleted");
    for (QWidget* row : rows) {
        // Hidden labels are found as well, so the first row's unseen notice is checked too.
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << qtText(label->text());
            }
        }
    }
    p.showHits({ghost("<img src=x>")}, "<img src=x>");
    // Goes from one row to no hits, so the message quoting the query has to replace a result
    // already shown.
    p.showHits({}, "<img src=x>");
    EXPECT_EQ(p.message(), "No historical deletion records for \u201c<img src=x>\u201d.");
    EXPECT_EQ(p.child<QLabel>("message")->textFormat(), Qt::PlainText);
    orvel::test_support::saveWidgetScreenshot(*p.view, "recover-markup-as-text");
}

}  // namespace recover_view_tests
