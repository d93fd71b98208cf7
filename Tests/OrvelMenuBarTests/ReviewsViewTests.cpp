#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>


#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/ReviewsView.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace reviews_view_tests {

using orvel::orvel_menu_bar::ReviewsView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Render = sm::DesktopSurfaceReducer::ReviewsRender;

constexpr int dropdownWidth = 360;

sm::ReviewSummary review(const std::string& id, const std::string& title, const std::string& state,
                         bool gateSatisfied = false) {
    return sm::ReviewSummary{id, "run-" + id, title, state, gateSatisfied};
}

std::string text(const QLabel* label) { return label ? label->text().toStdString() : "<none>"; }

// A shown review row: its title, state, symbol, and whether the two decision
// buttons show.
struct ShownRow {
    std::string title;
    std::string state;
    std::string symbol;
    bool decides;
    bool operator==(const ShownRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ShownRow& row) {
    return out << "{" << row.title << ", " << row.state << ", " << row.symbol << ", " << row.decides << "}";
}

class ReviewsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        f.store->repos.set({sm::RepoStatus{"a", "Atlas", "/home/ada/atlas", sm::RepoSyncState::live(), std::nullopt,
                                           false, false}});
        f.settle();
    }

    // The view of project `repoID` at the dropdown's width, drawn.
    std::unique_ptr<ReviewsView> shownView(const std::string& repoID = "a") {
        auto view = std::make_unique<ReviewsView>(f.store, repoID);
        view->setFixedWidth(dropdownWidth);
        view->resize(dropdownWidth, 300);
        view->show();
        settle();
        return view;
    }

    void settle() {
        f.settle();
        QCoreApplication::processEvents();
    }

    // The shown widgets of that name, top to bottom as laid out.
    static std::vector<QWidget*> visible(ReviewsView& view, const QString& name) {
        view.layout()->activate();
        std::vector<QWidget*> found;
        for (QWidget* widget : view.findChildren<QWidget*>(name)) {
            if (widget->isVisibleTo(&view)) found.push_back(widget);
        }
        std::stable_sort(found.begin(), found.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        return found;
    }
    static QLabel* notice(ReviewsView& view) { return view.findChild<QLabel*>(QStringLiteral("notice")); }
    static QLabel* title(ReviewsView& view) { return view.header()->titleLabel(); }

    // The names of the shown controls Tab reaches, from "Back" on, once round.
    static std::vector<std::string> tabOrder(ReviewsView& view) {
        std::vector<std::string> order;
        QWidget* const back = view.header()->backButton();
        QWidget* widget = back;
        for (int step = 0; step < 100 && widget; ++step) {
            if (widget->isVisibleTo(&view) && (widget->focusPolicy() & Qt::TabFocus)) {
                order.push_back(widget->accessibleName().toStdString());
            }
            widget = widget->nextInFocusChain();
            if (widget == back) break;
        }
        return order;
    }

    // The shown review rows, in order.
    static std::vector<ShownRow> shownRows(ReviewsView& view) {
        std::vector<ShownRow> rows;
        for (QWidget* row : visible(view, QStringLiteral("review"))) {
            const auto* approve = row->findChild<QPushButton*>(QStringLiteral("approve"));
            const auto* request = row->findChild<QPushButton*>(QStringLiteral("requestChanges"));
            EXPECT_EQ(approve->isVisibleTo(&view), request->isVisibleTo(&view));
            rows.push_back({text(row->findChild<QLabel*>(QStringLiteral("reviewTitle"))),
                            text(row->findChild<QLabel*>(QStringLiteral("state"))),
                            row->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbolName").toString().toStdString(),
                            approve->isVisibleTo(&view)});
        }
        return rows;
    }

    StoreFixture f;
};

// Every state the store can leave the panel in but a list of reviews: the
// header and one caption, nothing else; no row and no divider.
TEST_F(ReviewsViewTest, EachRenderStateWithoutReviewsShowsItsOneCaption) {
    const std::string fallback = "Review is not available on this daemon \u2014 review on the web.";
    struct Case {
        const char* screenshot;
        Render render;
        std::string caption;
    };
    const std::vector<Case> cases{
        {"reviews-loading", Render::pending(), "Loading reviews\u2026"},
        {"reviews-empty", Render::list({}), "No open reviews."},
        {"reviews-web-fallback", Render::webFallback(fallback), fallback},
        {"reviews-unavailable", Render::unavailable("Review unavailable: disk full"), "Review unavailable: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        f.store->reviewsRender.set(Render::list({review("r1", "Old", "in_review")}));
        auto view = shownView();
        f.store->reviewsRender.set(c.render);
        settle();
        EXPECT_EQ(text(title(*view)), "Reviews \u2014 Atlas");
        EXPECT_EQ(text(notice(*view)), c.caption);
        EXPECT_TRUE(notice(*view)->isVisibleTo(view.get()));
        EXPECT_EQ(notice(*view)->textFormat(), Qt::PlainText);
        EXPECT_TRUE(shownRows(*view).empty());
        EXPECT_TRUE(visible(*view, QStringLiteral("divider")).empty());
        orvel::test_support::saveWidgetScreenshot(*view, c.screenshot);
    }
}

// The store's opener leaves the panel loading; a worker without reviews then
// shows the web notice, wrapped over several lines in the narrow dropdown.
TEST_F(ReviewsViewTest, AWorkerWithoutReviewsShowsTheWebNoticeWrapped) {
    f.scripted->scriptFailure("review.list", std::make_exception_ptr(sm::DaemonError::unsupported()));
    f.store->openReviews("a");
    auto view = std::make_unique<ReviewsView>(f.store, "a");
    view->setFixedWidth(dropdownWidth);
    view->resize(dropdownWidth, 300);
    view->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(text(notice(*view)), "Loading reviews\u2026");
    settle();
    const QLabel* caption = notice(*view);
    EXPECT_EQ(text(caption), "Review is not available on this daemon \u2014 review on the web.");
    // It keeps within the dropdown's width and wraps instead of being cut:
    // narrower than its one line, it takes several.
    view->layout()->activate();
    EXPECT_LE(caption->width(), dropdownWidth);
    EXPECT_TRUE(caption->wordWrap());
    const int lines = caption->heightForWidth(caption->width() / 2) / QFontMetrics(caption->font()).lineSpacing();
    EXPECT_GE(lines, 2);
}

// The title names the project the store knows, else its identifier; worker
// texts show as written, never as markup.
TEST_F(ReviewsViewTest, TitleAndReviewTextsShowAsWritten) {
    struct Case {
        std::string repoID;
        std::string reviewTitle;
        std::string expectedTitle;
    };
    const std::vector<Case> cases{
        {"a", "Ship R&D notes", "Reviews \u2014 Atlas"},
        {"gone", "<img src=\"/etc/passwd\"><a href=\"x\">link</a>", "Reviews \u2014 gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repoID);
        f.store->reviewsRender.set(Render::list({review("r1", c.reviewTitle, "<b>in_review</b>")}));
        auto view = shownView(c.repoID);
        EXPECT_EQ(text(title(*view)), c.expectedTitle);
        EXPECT_EQ(view->header()->symbol, "checkmark.seal");
        ASSERT_EQ(shownRows(*view).size(), 1u);
        EXPECT_EQ(shownRows(*view)[0].title, c.reviewTitle);
        EXPECT_EQ(shownRows(*view)[0].state, "<b>in_review</b>");
        EXPECT_FALSE(shownRows(*view)[0].decides);
        for (auto* label : view->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << text(label);
            }
        }
    }
}

// A long state (or title) shows whole: it wraps onto several lines inside the
// dropdown's width instead of being cut, also a word with no place to break.
TEST_F(ReviewsViewTest, LongReviewTextsWrapInsteadOfBeingCut) {
    struct Case {
        const char* screenshot;
        std::string text;
    };
    const std::vector<Case> cases{
        {"reviews-long-texts",
         "/home/ada/projects/atlas/Sources/OrvelMenuBar/RepoListView/generated/very/deep/folder/"
         "ReviewsViewHelpers.cpp"},
        {"reviews-long-unbroken-texts", std::string(150, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        const std::string& longPath = c.text;
        f.store->reviewsRender.set(Render::list({review("r1", longPath, "waiting_for " + longPath)}));
        auto view = shownView();
        EXPECT_LE(view->minimumSizeHint().width(), dropdownWidth);
        // The dropdown gives the panel the height it needs at its width.
        view->resize(dropdownWidth, view->heightForWidth(dropdownWidth));
        view->layout()->activate();
        const auto rows = visible(*view, QStringLiteral("review"));
        ASSERT_EQ(rows.size(), 1u);
        for (const char* name : {"reviewTitle", "state"}) {
            SCOPED_TRACE(name);
            auto* label = rows[0]->findChild<QLabel*>(QString::fromLatin1(name));
            EXPECT_TRUE(label->text().contains(QString::fromStdString(longPath)));
            EXPECT_TRUE(label->wordWrap());
            EXPECT_GE(label->height(), 2 * QFontMetrics(label->font()).lineSpacing());
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            EXPECT_LE(label->mapTo(view.get(), QPoint(label->width(), 0)).x(), dropdownWidth);
        }
        EXPECT_EQ(shownRows(*view)[0].state, "waiting_for " + longPath);
        // The decisions stay in view under it.
        auto* request = rows[0]->findChild<QPushButton*>(QStringLiteral("requestChanges"));
        EXPECT_LE(request->mapTo(view.get(), QPoint(request->width(), 0)).x(), dropdownWidth);
        // Grabbed at the height just given (laying it out to its size hint
        // would measure the wrapped lines at a wider width).
        orvel::test_support::saveTestArtifact(view->grab().toImage(), c.screenshot);
    }
}

// Rows in the store's order, each followed by a divider; only a review whose
// state is exactly "in_review" offers the two decisions; the symbol follows
// the gate.
TEST_F(ReviewsViewTest, OnlyAReviewInReviewOffersTheDecisions) {
    f.store->reviewsRender.set(Render::list({
        review("r1", "Waiting", "in_review", true),
        review("r2", "Approved", "approved", true),
        review("r3", "Open", "open", false),
        review("r4", "Capitalised", "In_review", false),
        review("r5", "Padded", "in_review ", false),
        review("r6", "Changes asked", "changes_requested", false),
        review("r7", "Ungated", "in_review", false),
    }));
    auto view = shownView();
    const std::vector<ShownRow> expected{
        {"Waiting", "in_review", "checkmark.circle", true},
        {"Approved", "approved", "checkmark.circle", false},
        {"Open", "open", "circle.dashed", false},
        {"Capitalised", "In_review", "circle.dashed", false},
        {"Padded", "in_review ", "circle.dashed", false},
        {"Changes asked", "changes_requested", "circle.dashed", false},
        {"Ungated", "in_review", "circle.dashed", true},
    };
    EXPECT_EQ(shownRows(*view), expected);
    EXPECT_EQ(visible(*view, QStringLiteral("divider")).size(), expected.size());
    EXPECT_FALSE(notice(*view)->isVisibleTo(view.get()));
    orvel::test_support::saveWidgetScreenshot(*view, "reviews-list");
}

// Each button sends its own decision for its review, also a second click
// while the first is under way; an answer in a new state takes the buttons
// away from the same row, without the panel being reopened.
TEST_F(ReviewsViewTest, DecisionsGoToTheStoreAndTheAnswerUpdatesTheRowInPlace) {
    f.scripted->script("review.list", std::vector{review("r1", "Fix the build", "in_review"),
                                                  review("r2", "Bump version", "in_review")});
    f.store->openReviews("a");
    auto view = shownView();
    ASSERT_EQ(shownRows(*view).size(), 2u);
    const int made = view->rowsMade();
    QPointer<QWidget> first = visible(*view, QStringLiteral("review"))[0];

    f.scripted->script("review.submit", review("r1", "Fix the build", "approved", true));
    f.scripted->script("review.submit", review("r2", "Bump version", "in_review"));
    f.scripted->script("review.submit", review("r2", "Bump version", "changes_requested"));
    first->findChild<QPushButton*>(QStringLiteral("approve"))->click();
    QWidget* second = visible(*view, QStringLiteral("review"))[1];
    second->findChild<QPushButton*>(QStringLiteral("requestChanges"))->click();
    second->findChild<QPushButton*>(QStringLiteral("requestChanges"))->click();
    settle();

    const auto calls = f.scripted->calls("review.submit");
    ASSERT_EQ(calls.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> sent{
        {"r1", "approve"}, {"r2", "requestChanges"}, {"r2", "requestChanges"}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(calls[i].arguments["repoID"], "a");
        EXPECT_EQ(calls[i].arguments["reviewId"], sent[i].first);
        EXPECT_EQ(calls[i].arguments["decision"], sent[i].second);
    }
    const std::vector<ShownRow> expected{{"Fix the build", "approved", "checkmark.circle", false},
                                         {"Bump version", "changes_requested", "circle.dashed", false}};
    EXPECT_EQ(shownRows(*view), expected);
    EXPECT_EQ(view->rowsMade(), made) << "rows are updated in place, not made again";
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(visible(*view, QStringLiteral("review"))[0], first.data());
    orvel::test_support::saveWidgetScreenshot(*view, "reviews-after-approve");
}

// A new list from the store moves, adds and drops rows in place: a review
// still listed keeps its row, and the screen reader and Tab follow the new
// order.
TEST_F(ReviewsViewTest, ANewListReordersTheKeptRows) {
    f.store->reviewsRender.set(Render::list({review("r1", "First", "in_review"), review("r2", "Second", "in_review"),
                                             review("r3", "Third", "approved")}));
    auto view = shownView();
    QPointer<QWidget> second = visible(*view, QStringLiteral("review"))[1];
    f.store->reviewsRender.set(Render::list({review("r2", "Second", "in_review"), review("r4", "Fourth", "open"),
                                             review("r1", "First", "in_review")}));
    settle();
    const std::vector<ShownRow> expected{{"Second", "in_review", "circle.dashed", true},
                                         {"Fourth", "open", "circle.dashed", false},
                                         {"First", "in_review", "circle.dashed", true}};
    EXPECT_EQ(shownRows(*view), expected);
    EXPECT_EQ(view->rowsMade(), 4) << "only the new review gets a new row";
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(visible(*view, QStringLiteral("review"))[0], second.data());
    EXPECT_EQ(view->findChildren<QWidget*>(QStringLiteral("review")).size(), 3u) << "the dropped row is gone";

    std::vector<std::string> groups;
    for (const auto& element : orvel::test_support::accessibleElements(*view)) {
        if (element.role == QAccessible::Grouping) groups.push_back(element.name);
    }
    const std::vector<std::string> expectedGroups{"Second, in_review", "Fourth, open", "First, in_review"};
    EXPECT_EQ(groups, expectedGroups);
    const std::vector<std::string> expectedOrder{"Back to repo list", "Approve Second", "Request changes on Second",
                                                 "Approve First", "Request changes on First"};
    EXPECT_EQ(tabOrder(*view), expectedOrder);
}

// A failed decision leaves the row as it was and the store's error says why.
TEST_F(ReviewsViewTest, AFailedDecisionKeepsTheRow) {
    f.store->reviewsRender.set(Render::list({review("r1", "Fix the build", "in_review")}));
    auto view = shownView();
    f.scripted->scriptFailure("review.submit",
                              std::make_exception_ptr(sm::DaemonProtocolError::daemonError("disk full")));
    view->findChild<QPushButton*>(QStringLiteral("approve"))->click();
    settle();
    const std::vector<ShownRow> expected{{"Fix the build", "in_review", "circle.dashed", true}};
    EXPECT_EQ(shownRows(*view), expected);
    ASSERT_TRUE(f.store->lastError->has_value());
    EXPECT_EQ(f.store->lastError->value().rfind("Review action failed: ", 0), 0u);
}

// Back closes the panel through the store.
TEST_F(ReviewsViewTest, BackClosesThePanel) {
    f.store->overlay.set(SyncStore::Overlay::reviews("a"));
    auto view = shownView();
    view->header()->backButton()->click();
    settle();
    EXPECT_FALSE(f.store->overlay->has_value());
}

// However many fields the store changes in one turn, the view draws once, on
// the main executor's next turn.
TEST_F(ReviewsViewTest, ManyStoreChangesInOneTurnDrawOnce) {
    auto view = shownView();
    ASSERT_EQ(f.main->pendingCount(), 0u);
    f.store->reviewsRender.set(Render::list({}));
    f.store->reviewList.set({});
    f.store->reviewsRender.set(Render::webFallback("Later text"));
    EXPECT_EQ(f.main->pendingCount(), 1u) << "one redraw posted";
    EXPECT_EQ(text(notice(*view)), "Loading reviews\u2026") << "nothing drawn before the main executor runs";
    f.main->runAll();
    EXPECT_EQ(text(notice(*view)), "Later text");
}

// What a screen reader announces: the header (the back button, the title),
// then each row
// as one element holding its texts and its buttons; symbols and dividers are
// drawings only. Tab starts at "Back" and reaches every button.
TEST_F(ReviewsViewTest, AccessibilityAndTabOrder) {
    f.store->reviewsRender.set(Render::list({review("r1", "Fix the build", "in_review", true),
                                             review("r2", "Bump version", "approved")}));
    auto view = shownView();
    const std::vector<AccessibleElement> expected{
        {QAccessible::Client, ""},
        {QAccessible::PushButton, "Back to repo list"},
        {QAccessible::StaticText, "Reviews \u2014 Atlas"},
        {QAccessible::Grouping, "Fix the build, in_review"},
        {QAccessible::StaticText, "Fix the build"},
        {QAccessible::StaticText, "in_review"},
        {QAccessible::PushButton, "Approve Fix the build"},
        {QAccessible::PushButton, "Request changes on Fix the build"},
        {QAccessible::Grouping, "Bump version, approved"},
        {QAccessible::StaticText, "Bump version"},
        {QAccessible::StaticText, "approved"},
    };
    EXPECT_EQ(orvel::test_support::accessibleElements(*view), expected);

    const std::vector<std::string> expectedOrder{"Back to repo list", "Approve Fix the build",
                                                 "Request changes on Fix the build"};
    EXPECT_EQ(tabOrder(*view), expectedOrder);
}

}  // namespace reviews_view_tests
