// Searching: Return and "Find" each start one search of the text as typed,
// one Return one search whatever hosts the panel, the store's search reads
// the text when it runs, and the no-records text stays until the next
// search.

#include <gtest/gtest.h>

#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

// Return in the field, Return on the panel, Return on "Find" and a click on
// it each start one search of the text as it is when the search runs, as
// typed; typing alone searches nothing.
TEST(RecoverView, ReturnAndFindEachStartOneSearchOfTheUntrimmedText) {
    struct Case {
        const char* name;
        std::function<void(Panel&)> submit;
        std::string typedAfter;  // typed after submitting, before the task runs
        std::vector<std::string> queries;
    };
    const auto returnInField = [](Panel& p) { QTest::keyClick(p.field(), Qt::Key_Return); };
    const auto clickFind = [](Panel& p) { QTest::mouseClick(p.child<QPushButton>("find"), Qt::LeftButton); };
    const std::vector<Case> cases = {
        {"Return in the field", returnInField, "", {" old "}},
        {"Enter in the field", [](Panel& p) { QTest::keyClick(p.field(), Qt::Key_Enter); }, "", {" old "}},
        {"Return on the panel", [](Panel& p) { QTest::keyClick(&*p.view, Qt::Key_Return); }, "", {" old "}},
        {"Return on Find", [](Panel& p) { QTest::keyClick(p.child<QPushButton>("find"), Qt::Key_Return); }, "",
         {" old "}},
        {"click on Find", clickFind, "", {" old "}},
        {"text typed before the search runs", returnInField, "x", {" old x"}},
        {"each submission its own search", [&](Panel& p) { returnInField(p); clickFind(p); returnInField(p); }, "",
         {" old ", " old ", " old "}},
        {"typing alone", [](Panel&) {}, "", {}},
        {"Shift+Return in the field",
         [](Panel& p) { QTest::keyClick(p.field(), Qt::Key_Return, Qt::ShiftModifier); }, "", {}},
        {"Control+Return on the panel",
         [](Panel& p) { QTest::keyClick(&*p.view, Qt::Key_Return, Qt::ControlModifier); }, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        for (std::size_t index = 0; index < c.queries.size(); ++index) {
            p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("old.txt")});
        }
        QTest::keyClicks(p.field(), " old ");
        c.submit(p);
        QTest::keyClicks(p.field(), QString::fromStdString(c.typedAfter));
        p.f.settle();
        const auto calls = p.f.scripted->calls("ghost.find");
        ASSERT_EQ(calls.size(), c.queries.size());
        for (std::size_t index = 0; index < calls.size(); ++index) {
            EXPECT_EQ(calls[index].arguments.at("repoID"), "a");
            EXPECT_EQ(calls[index].arguments.at("query"), c.queries[index]);
        }
        EXPECT_EQ(p.rows().size(), c.queries.empty() ? 0u : 1u);
    }
}

// One Return starts exactly one search, also when the panel sits in a
// dialog whose own default button handling would take a Return passed on.
TEST(RecoverView, OneReturnStartsOneSearchWhateverHostsThePanel) {
    struct Case {
        const char* name;
        std::function<QWidget*(Panel&)> target;
    };
    const std::vector<Case> cases = {
        {"Return in the field", [](Panel& p) { return static_cast<QWidget*>(p.field()); }},
        {"Return on Find", [](Panel& p) { return static_cast<QWidget*>(p.child<QPushButton>("find")); }},
    };
    for (const bool inDialog : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inDialog ? " in a dialog" : " alone"));
            orvel::test_support::offscreenApplication();
            QDialog dialog;  // outlives the panel, which leaves it when it goes
            Panel p;
            if (inDialog) {
                p.view->setParent(&dialog);
                (new QVBoxLayout(&dialog))->addWidget(&*p.view);
                dialog.show();
            }
            p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("old.txt")});
            p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("old.txt")});
            QTest::keyClicks(p.field(), "old");
            QWidget* target = c.target(p);
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            p.f.settle();
            EXPECT_EQ(p.f.scripted->calls("ghost.find").size(), 1u);
            EXPECT_EQ(dialog.isVisible(), inDialog);
        }
    }
}

// The store's searching as the timeline scrubber starts it: the text as it
// is when the routine runs, nothing reported to the caller.
TEST(RecoverView, GhostSearchReadsTheQueryWhenItRuns) {
    orvel::test_support::offscreenApplication();
    StoreFixture f;
    f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("x.txt")});
    std::string text = "first";
    bool done = false;
    f.main->post([&] {
        orvel::orvel_menu_bar::runGhostSearch(f.store, "a", [&] { return text; }, [&] { done = true; });
    });
    text = " second";
    f.settle();
    EXPECT_TRUE(done);
    ASSERT_EQ(f.scripted->callCount("ghost.find"), 1u);
    EXPECT_EQ(f.scripted->calls("ghost.find")[0].arguments.at("query"), " second");
    EXPECT_EQ(*f.store->ghostQuery, " second");
    EXPECT_EQ(*f.store->ghostHits, std::vector<sm::GhostHit>{ghost("x.txt")});
}

// A search that finds nothing keeps its text while the field is cleared and
// typed in, until the next search replaces it.
TEST(RecoverView, NoRecordsTextStaysUntilTheNextSearch) {
    Panel p;
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{});
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("docs/old.txt")});
    QTest::keyClicks(p.field(), "zebra");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.settle();
    EXPECT_EQ(p.message(), "No historical deletion records for \u201czebra\u201d.");
    p.field()->clear();
    p.f.settle();
    EXPECT_EQ(p.message(), "No historical deletion records for \u201czebra\u201d.");
    QTest::keyClicks(p.field(), "old");
    p.f.settle();
    EXPECT_TRUE(p.visible("message"));
    EXPECT_EQ(p.message(), "No historical deletion records for \u201czebra\u201d.");
    QTest::mouseClick(p.child<QPushButton>("find"), Qt::LeftButton);
    p.f.settle();
    EXPECT_FALSE(p.visible("message"));
    ASSERT_EQ(p.rows().size(), 1u);
    // A failed search empties the hits and shows the no-records text for it.
    p.f.scripted->scriptFailure("ghost.find", std::make_exception_ptr(std::runtime_error("worker went away")));
    p.field()->clear();
    QTest::keyClicks(p.field(), "gone");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.settle();
    EXPECT_EQ(p.rows().size(), 0u);
    EXPECT_EQ(p.message(), "No historical deletion records for \u201cgone\u201d.");
    EXPECT_TRUE(p.f.store->lastError->has_value());
}

}  // namespace recover_view_tests
