#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace recover_view_tests {

using orvel::orvel_menu_bar::RecoverView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// 2023-11-14 22:13:20 UTC.
constexpr sm::UnixTime deletedAt{1'700'000'000};

sm::GhostHit ghost(std::string path, std::string reason = "delete",
                   std::optional<std::string> lastLive = std::string("live1"), std::string commit = "kill1") {
    return sm::GhostHit{std::move(path), "hash-" + commit, std::move(commit), std::move(reason), deletedAt,
                        std::move(lastLive)};
}

sm::RepoStatus listed(const std::string& name, bool pathRestore = true) {
    sm::RepoStatus repo;
    repo.repoID = "a";
    repo.name = name;
    repo.localPath = "/home/u/atlas";
    repo.pathRestore = pathRestore;
    return repo;
}

RecoverView::TimeFormat utcEnglish() { return {QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()}; }

std::string qtText(const QString& value) { return value.toStdString(); }

// A store listing project "a" ("Atlas", single-file restore on) with its
// recovery panel open, and the panel hosted alone at the dropdown's width.
struct Panel {
    explicit Panel(std::string repoID = "a") : repoID(std::move(repoID)) {
        orvel::test_support::offscreenApplication();
        f.store->repos.set({listed("Atlas")});
        f.store->openRecover(this->repoID);
        f.settle();
        build();
    }

    void build() {
        view.emplace(f.store, repoID, nullptr, utcEnglish());
        view->setFixedWidth(360);
        view->show();
        f.settle();
    }

    template <class T>
    T* child(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* field() const { return child<QLineEdit>("query"); }
    std::vector<QWidget*> rows() const {
        std::vector<QWidget*> shown;
        for (QWidget* row : view->findChildren<QWidget*>(QStringLiteral("hitRow"))) {
            if (row->isVisible()) shown.push_back(row);
        }
        return shown;
    }
    static std::string rowText(QWidget* row, const char* name) {
        return qtText(row->findChild<QLabel*>(QString::fromLatin1(name))->text());
    }
    static QPushButton* restoreButton(QWidget* row) { return row->findChild<QPushButton*>(QStringLiteral("restore")); }
    std::string message() const { return qtText(child<QLabel>("message")->text()); }
    bool visible(const char* name) const { return child<QWidget>(name)->isVisible(); }

    void showHits(std::vector<sm::GhostHit> hits, std::string query = "q") {
        f.store->ghostRepoID.set(repoID);
        f.store->ghostQuery.set(std::move(query));
        f.store->ghostHits.set(std::move(hits));
        f.settle();
    }

    std::string repoID;
    StoreFixture f;
    std::optional<RecoverView> view;
};

TEST(RecoverView, DeletionTimesUseTheMediumDateAndShortTimeOfTheLocaleAndZone) {
    struct Case {
        const char* name;
        RecoverView::TimeFormat format;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"US English, UTC", utcEnglish(), "Nov 14, 2023, "},
        {"British English, UTC", {QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone::utc()},
         "14 Nov 2023, 22:13"},
        {"German, an hour east of UTC", {QLocale(QLocale::German, QLocale::Germany), QTimeZone(3600)},
         "14. Nov. 2023, 23:13"},
        {"the day after in a zone further east", {QLocale(QLocale::English, QLocale::UnitedKingdom), QTimeZone(7200)},
         "15 Nov 2023, 00:13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = qtText(c.format.mediumDateShortTime(deletedAt));
        EXPECT_EQ(written.substr(0, c.written.size()), c.written) << written;
        EXPECT_EQ(written.find("Tuesday"), std::string::npos);
        EXPECT_EQ(written.find("Dienstag"), std::string::npos);
    }
    // The short time of US English: hours on the 12-hour clock.
    const std::string us = qtText(utcEnglish().mediumDateShortTime(deletedAt));
    EXPECT_NE(us.find("10:13"), std::string::npos) << us;
    EXPECT_NE(us.find("PM"), std::string::npos) << us;
    // A time no date can hold writes nothing rather than a wrong date.
    EXPECT_EQ(qtText(utcEnglish().mediumDateShortTime(sm::UnixTime{1e300})), "");
}

// The result area in each state the store can be in, with a screenshot of
// each.
TEST(RecoverView, ResultAreaShowsPromptNoRecordsOrOneRowPerHitInTheStoreOrder) {
    struct Case {
        const char* name;
        std::string query;
        std::vector<sm::GhostHit> hits;
        std::optional<std::string> message;  // none: the hit rows show
    };
    const std::vector<Case> cases = {
        {"recover-no-search", "", {}, "Enter a filename to search."},
        {"recover-no-records", "zebra", {}, "No historical deletion records for \u201czebra\u201d."},
        {"recover-no-records-spaces", "  ", {}, "No historical deletion records for \u201c  \u201d."},
        {"recover-hits",
         "read",
         {ghost("docs/readme.md"), ghost("src/reader.c", "rename-away", std::string("live2"), "kill2"),
          ghost("notes/read.txt", "delete", std::nullopt, "kill3")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits(c.hits, c.query);
        EXPECT_EQ(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->title(),
                  "Deleted-file history \u2014 Atlas");
        EXPECT_EQ(qtText(p.field()->placeholderText()), "Filename or fragment");
        EXPECT_EQ(qtText(p.child<QLabel>("explanation")->text()),
                  sm::Brand::productName() +
                      " keeps deleted and refactored records queryable (Spectrel, GC-proof). Search a filename to "
                      "inspect its history, or restore one file as it was before it was deleted. Everything else "
                      "stays as it is now.");
        EXPECT_EQ(p.visible("message"), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(p.message(), *c.message);
        }
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), c.message ? 0u : c.hits.size());
        for (std::size_t index = 0; index < rows.size(); ++index) {
            EXPECT_EQ(Panel::rowText(rows[index], "hitPath"), c.hits[index].path);
        }
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

TEST(RecoverView, ReasonLineNamesRenamesAndShowsOtherReasonsAsSent) {
    const std::string time = qtText(utcEnglish().mediumDateShortTime(deletedAt));
    struct Case {
        std::string reason;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"rename-away", "Moved or renamed"},
        {"delete", "delete"},
        {"gc-sweep", "gc-sweep"},
        {"<b>Rename-away</b> & more", "<b>Rename-away</b> & more"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(RecoverView::reasonLabel(c.reason), c.label);
        Panel p;
        p.showHits({ghost("a.txt", c.reason)});
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Panel::rowText(rows[0], "hitDetail"), c.label + " \u00b7 " + time);
        EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("hitDetail"))->textFormat(), Qt::PlainText);
    }
}

// Which hits offer "Restore" and which show the notice instead; a click on
// a row that offers none proposes nothing.
TEST(RecoverView, OnlyRestorableHitsOfferRestoreTheOthersShowTheNotice) {
    struct Case {
        const char* name;
        std::optional<sm::RepoStatus> repo;  // none: the store does not know the project
        sm::GhostHit hit;
        bool restorable;
    };
    const std::vector<Case> cases = {
        {"deleted", listed("Atlas"), ghost("a.txt"), true},
        {"renamed away", listed("Atlas"), ghost("a.txt", "rename-away"), true},
        {"no last live commit", listed("Atlas"), ghost("a.txt", "delete", std::nullopt), false},
        {"empty last live commit", listed("Atlas"), ghost("a.txt", "delete", std::string()), false},
        {"single-file restore off", listed("Atlas", false), ghost("a.txt"), false},
        {"project not known", std::nullopt, ghost("a.txt"), false},
        {"other reason", listed("Atlas"), ghost("a.txt", "modify"), false},
        {"reserved path", listed("Atlas"), ghost(".quillbank-identities-v1.json"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        if (c.repo) {
            p.f.store->repos.set({*c.repo});
        } else {
            p.f.store->repos.set({});
        }
        p.showHits({c.hit});
        EXPECT_EQ(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->title(),
                  c.repo ? "Deleted-file history \u2014 Atlas" : "Deleted-file history \u2014 a");
        EXPECT_EQ(RecoverView::isRestorable(p.f.store->repo("a"), c.hit), c.restorable);
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Panel::restoreButton(rows[0])->isVisible(), c.restorable);
        auto* notice = rows[0]->findChild<QLabel*>(QStringLiteral("singleFileNotice"));
        EXPECT_EQ(notice->isVisible(), !c.restorable);
        EXPECT_EQ(qtText(notice->text()), std::string(sm::RestoreCopy::singleFileUnavailable));
        p.view->restore(c.hit);
        EXPECT_EQ(p.f.store->restorePhase->confirmingIntent().has_value(), c.restorable);
        if (std::string(c.name) == "no last live commit") {
            orvel::test_support::saveWidgetScreenshot(*p.view, "recover-not-restorable");
        }
    }
}

// "Restore" proposes the deleted file to the store: named by its file name,
// or by its whole path when another listed path ends in the same name.
TEST(RecoverView, RestoreProposesTheDeletedFileNamedAmongTheListedHits) {
    const std::vector<sm::GhostHit> hits = {
        ghost("docs/a/readme.md", "delete", std::string("live-a"), "k1"),
        ghost("docs/b/readme.md/", "rename-away", std::string("live-b"), "k2"),
        ghost("src/main.c", "delete", std::string("live-c"), "k3"),
    };
    struct Case {
        std::size_t row;
        std::string name;
    };
    const std::vector<Case> cases = {
        {0, "docs/a/readme.md"},
        {1, "docs/b/readme.md"},
        {2, "main.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.clock->setWallMillis(1'750'000'000'000);
        p.showHits(hits);
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 3u);
        QPushButton* button = Panel::restoreButton(rows[c.row]);
        EXPECT_EQ(qtText(button->text()), "Restore");
        EXPECT_EQ(qtText(button->accessibleName()), "Restore " + c.name + " as it was before it was deleted");
        QTest::mouseClick(button, Qt::LeftButton);

        sm::RestoreIntent intent;
        intent.repoID = "a";
        intent.targetSnapshotID = *hits[c.row].lastLiveCommit;
        intent.targetLabel = c.name;
        intent.presentCheckpointName = sm::TimelineReducer::defaultCheckpointName(sm::UnixTime{1'750'000'000});
        intent.selection = sm::RestoreSelection::deletedFile(hits[c.row].path);
        intent.willRemove = false;
        intent.confirmationName = c.name;
        EXPECT_EQ(*p.f.store->restorePhase, sm::RestorePhase::confirming(intent, "before it was deleted"));
        // Proposing asks the worker nothing; the panel's confirmation asks
        // the user.
        p.f.settle();
        EXPECT_EQ(p.f.scripted->callCount("restore.to"), 0u);
        const auto* dialog = p.view->confirmation();
        ASSERT_TRUE(dialog->isPresented());
        EXPECT_EQ(qtText(dialog->titleLabel()->text()), "Restore " + c.name + " as it was before it was deleted?");
        EXPECT_EQ(qtText(dialog->messageLabel()->text()),
                  "Everything else stays as it is now. Your current work is saved first, so you can undo.");
        EXPECT_EQ(qtText(dialog->confirmButton()->text()), "Restore");
        EXPECT_EQ(qtText(dialog->cancelButton()->text()), "Cancel");
        if (c.row == 0) {
            orvel::test_support::saveWidgetScreenshot(*p.view, "recover-confirm-restore");
        }
    }
}

// While a restore runs, every "Restore" is disabled and a restore asked for
// anyway (or for a project the store no longer lists) changes nothing.
TEST(RecoverView, RestoreIsRefusedWhileARestoreRunsOrForAnUnlistedProject) {
    const std::vector<sm::GhostHit> hits = {ghost("a.txt", "delete", std::string("l1"), "k1"),
                                            ghost("b.txt", "rename-away", std::string("l2"), "k2")};
    sm::RestoreIntent running;
    running.repoID = "a";
    running.targetSnapshotID = "s";
    running.targetLabel = "earlier";
    running.presentCheckpointName = "cp";
    struct Case {
        const char* name;
        sm::RestorePhase phase;
        bool listedProject;
        bool buttonsEnabled;
    };
    const std::vector<Case> cases = {
        {"recover-restore-running", sm::RestorePhase::running(running, "10:00"), true, false},
        {"unlisted project", sm::RestorePhase::idle(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits(hits);
        p.f.store->restorePhase.set(c.phase);
        if (!c.listedProject) p.f.store->repos.set({});
        p.f.settle();
        for (QWidget* row : p.rows()) {
            EXPECT_EQ(Panel::restoreButton(row)->isEnabled(), c.buttonsEnabled);
        }
        for (const auto& hit : hits) p.view->restore(hit);
        EXPECT_EQ(*p.f.store->restorePhase, c.phase);
        if (!c.buttonsEnabled) orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
    // The buttons come back once the restore has ended.
    Panel p;
    p.showHits(hits);
    p.f.store->restorePhase.set(sm::RestorePhase::running(running, "10:00"));
    p.f.settle();
    p.f.store->restorePhase.set(sm::RestorePhase::failed("It failed."));
    p.f.settle();
    for (QWidget* row : p.rows()) {
        EXPECT_TRUE(Panel::restoreButton(row)->isEnabled());
    }
}

// The confirmation's ways out: "Cancel" and Escape put the phase back to
// idle and give the panel back; Return confirms, and from then on every
// "Restore" and the confirming button are disabled while the restore runs.
TEST(RecoverView, ConfirmationCancelsToIdleOrConfirmsIntoARunningRestore) {
    struct Case {
        const char* name;
        std::function<void(Panel&)> answer;
        bool running;
    };
    const std::vector<Case> cases = {
        {"Cancel", [](Panel& p) { QTest::mouseClick(p.view->confirmation()->cancelButton(), Qt::LeftButton); },
         false},
        {"Escape", [](Panel& p) { QTest::keyClick(p.view->confirmation()->confirmButton(), Qt::Key_Escape); }, false},
        {"Return", [](Panel& p) { QTest::keyClick(p.view->confirmation()->confirmButton(), Qt::Key_Return); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits({ghost("a.txt", "delete", std::string("l1"), "k1"),
                    ghost("b.txt", "delete", std::string("l2"), "k2")});
        QTest::mouseClick(Panel::restoreButton(p.rows()[1]), Qt::LeftButton);
        p.f.settle();
        ASSERT_TRUE(p.view->confirmation()->isPresented());
        // The panel behind the confirmation takes no input meanwhile.
        EXPECT_FALSE(p.field()->isEnabled());
        EXPECT_FALSE(Panel::restoreButton(p.rows()[0])->isEnabled());
        c.answer(p);
        // The main executor only: a restore the store asks the worker for
        // stays running.
        p.f.main->runAll();
        EXPECT_FALSE(p.view->confirmation()->isPresented());
        EXPECT_EQ(p.f.store->restorePhase->isRunning(), c.running);
        if (!c.running) {
            EXPECT_EQ(*p.f.store->restorePhase, sm::RestorePhase::idle());
        }
        EXPECT_TRUE(p.field()->isEnabled());
        for (QWidget* row : p.rows()) {
            EXPECT_EQ(Panel::restoreButton(row)->isEnabled(), !c.running);
        }
        EXPECT_EQ(p.view->confirmation()->confirmButton()->isEnabled(), !c.running);
        // No search starts from the Return that confirmed.
        EXPECT_EQ(p.f.scripted->callCount("ghost.find"), 0u);
    }
}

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

// Names and paths from outside show as written: never as markup.
TEST(RecoverView, OutsideTextsStayPlainText) {
    Panel p;
    const std::string marked = "<img src=\"/etc/x.png\"><a href=\"x\">R&D</a>";
    p.f.store->repos.set({listed(marked)});
    p.showHits({ghost("<img src=x>"), ghost("docs/<b>bold</b>.md", "<i>why</i>", std::nullopt, "k2")});
    EXPECT_EQ(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->title(),
              "Deleted-file history \u2014 " + marked);
    EXPECT_EQ(qtText(p.field()->accessibleName()), "Search historical deletion records for " + marked);
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Panel::rowText(rows[0], "hitPath"), "<img src=x>");
    EXPECT_EQ(qtText(Panel::restoreButton(rows[0])->accessibleName()),
              "Restore <img src=x> as it was before it was deleted");
    for (QWidget* row : rows) {
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << qtText(label->text());
            }
        }
    }
    p.showHits({ghost("<img src=x>")}, "<img src=x>");
    p.showHits({}, "<img src=x>");
    EXPECT_EQ(p.message(), "No historical deletion records for \u201c<img src=x>\u201d.");
    EXPECT_EQ(p.child<QLabel>("message")->textFormat(), Qt::PlainText);
    orvel::test_support::saveWidgetScreenshot(*p.view, "recover-markup-as-text");
}

// The results belong to the store: a panel built again shows them, and so
// does the text of a search that found nothing; the field starts empty.
TEST(RecoverView, ResultsPersistAcrossARebuiltPanel) {
    Panel p;
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("docs/old.txt"), ghost("x/y.c")});
    QTest::keyClicks(p.field(), "o");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.settle();
    ASSERT_EQ(p.rows().size(), 2u);
    p.view.reset();
    p.f.store->closeOverlay();
    p.f.store->openRecover("a");
    p.build();
    EXPECT_EQ(qtText(p.field()->text()), "");
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Panel::rowText(rows[0], "hitPath"), "docs/old.txt");
    EXPECT_EQ(Panel::rowText(rows[1], "hitPath"), "x/y.c");

    p.view.reset();
    p.f.store->ghostHits.set({});
    p.build();
    EXPECT_EQ(p.message(), "No historical deletion records for \u201co\u201d.");
}

// The store keeps the records of the last search, whichever project it was
// made for (the timeline's deleted-file search shares them): another
// project's records are neither listed nor restorable here.
TEST(RecoverView, RecordsFoundForAnotherProjectAreNotListedHere) {
    Panel p;
    p.f.store->repos.set({listed("Atlas"), [] {
                              sm::RepoStatus other = listed("Borealis");
                              other.repoID = "b";
                              return other;
                          }()});
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("docs/old.txt")});
    p.f.store->searchGhosts("b", "old");
    p.f.settle();
    ASSERT_EQ(p.f.store->ghostHits->size(), 1u);
    EXPECT_TRUE(p.rows().empty());
    EXPECT_EQ(p.message(), "Enter a filename to search.");
    p.view->restore(p.f.store->ghostHits->front());
    p.f.settle();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());

    // A search here replaces them with this project's own.
    p.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{ghost("src/main.c")});
    QTest::keyClicks(p.field(), "main");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.settle();
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Panel::rowText(rows[0], "hitPath"), "src/main.c");
}

// Rows are kept by hit: a hit still listed keeps its row, moved and told
// its new state; a dropped hit's row goes; many writes redraw once.
TEST(RecoverView, RowsAreKeyedByHitAndUpdatedInPlace) {
    Panel p;
    const sm::GhostHit first = ghost("one/readme.md", "delete", std::string("l1"), "k1");
    const sm::GhostHit second = ghost("two.txt", "delete", std::string("l2"), "k2");
    const sm::GhostHit third = ghost("three.txt", "delete", std::string("l3"), "k3");
    p.showHits({first, second, third});
    const auto before = p.rows();
    ASSERT_EQ(before.size(), 3u);
    const QPointer<QWidget> firstRow = before[0], secondRow = before[1], droppedRow = before[2];
    EXPECT_EQ(qtText(Panel::restoreButton(firstRow)->accessibleName()),
              "Restore readme.md as it was before it was deleted");

    const sm::GhostHit sameName = ghost("other/readme.md", "delete", std::string("l4"), "k4");
    p.f.store->ghostQuery.set("r");
    p.f.store->ghostHits.set({second, first, sameName});
    p.f.store->repos.set({listed("Atlas")});
    // One redraw of the panel and one of its restore confirmation.
    EXPECT_EQ(p.f.main->pendingCount(), 2u);
    p.f.settle();

    const auto after = p.rows();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], secondRow.data());
    EXPECT_EQ(after[1], firstRow.data());
    EXPECT_TRUE(droppedRow.isNull());
    // The kept row names its file by its whole path now that another listed
    // path ends in the same name.
    EXPECT_EQ(qtText(Panel::restoreButton(after[1])->accessibleName()),
              "Restore one/readme.md as it was before it was deleted");
    // Tab and assistive technologies follow the shown order.
    QWidget* find = p.child<QWidget>("find");
    EXPECT_EQ(find->nextInFocusChain(), Panel::restoreButton(after[0]));
}

TEST(RecoverView, AccessibilityTreeReadsTheRowsAsContainersWithTheirButtons) {
    using R = QAccessible::Role;
    const std::vector<AccessibleElement> head = {
        {R::Client, ""},
        {R::Button, "Back to repo list"},
        {R::StaticText, "Deleted-file history \u2014 Atlas"},
        {R::StaticText, sm::Brand::productName() +
                            " keeps deleted and refactored records queryable (Spectrel, GC-proof). Search a filename "
                            "to inspect its history, or restore one file as it was before it was deleted. Everything "
                            "else stays as it is now."},
        {R::EditableText, "Search historical deletion records for Atlas"},
        {R::Button, "Find"},
    };
    const std::string time = qtText(utcEnglish().mediumDateShortTime(deletedAt));
    struct Case {
        const char* name;
        std::vector<sm::GhostHit> hits;
        std::vector<AccessibleElement> rest;
    };
    const std::vector<Case> cases = {
        {"prompt", {}, {{R::StaticText, "Enter a filename to search."}}},
        {"hits",
         {ghost("src/old.c", "rename-away"), ghost("gone.txt", "delete", std::nullopt, "k2")},
         {{R::List, ""},
          {R::Grouping, ""},
          {R::StaticText, "src/old.c"},
          {R::Button, "Restore old.c as it was before it was deleted"},
          {R::StaticText, "Moved or renamed \u00b7 " + time},
          {R::Grouping, ""},
          {R::StaticText, "gone.txt"},
          {R::StaticText, "delete \u00b7 " + time},
          {R::StaticText, std::string(sm::RestoreCopy::singleFileUnavailable)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits(c.hits, c.hits.empty() ? "" : "q");
        auto expected = head;
        expected.insert(expected.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);
    }

    // While a restore is being confirmed, the confirmation is read after the
    // panel: a dialog named by its question, with its texts and buttons.
    Panel p;
    p.showHits({ghost("src/old.c")});
    QTest::mouseClick(Panel::restoreButton(p.rows()[0]), Qt::LeftButton);
    p.f.settle();
    const std::string question = "Restore old.c as it was before it was deleted?";
    const std::vector<AccessibleElement> dialog = {
        {R::Pane, ""},
        {R::Dialog, question},
        {R::StaticText, question},
        {R::StaticText, "Everything else stays as it is now. Your current work is saved first, so you can undo."},
        {R::Button, "Restore"},
        {R::Button, "Cancel"},
    };
    const auto elements = orvel::test_support::accessibleElements(*p.view);
    ASSERT_GE(elements.size(), dialog.size());
    const auto dialogStart = elements.end() - static_cast<std::ptrdiff_t>(dialog.size());
    EXPECT_EQ(std::vector<AccessibleElement>(dialogStart, elements.end()), dialog);
}

// The order Tab follows: the focus chain's widgets that take Tab focus.
TEST(RecoverView, TabReachesBackFirstThenFieldFindAndTheRestoreButtons) {
    Panel p;
    p.showHits({ghost("a.txt", "delete", std::string("l1"), "k1"), ghost("b.txt", "delete", std::nullopt, "k2"),
                ghost("c.txt", "delete", std::string("l3"), "k3")});
    std::vector<std::string> order;
    QWidget* widget = &*p.view;
    do {
        widget = widget->nextInFocusChain();
        if (widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) != 0) {
            order.push_back(qtText(widget->objectName()));
        }
    } while (widget != &*p.view);
    EXPECT_EQ(order, (std::vector<std::string>{"overlay-back", "query", "find", "restore", "restore"}));
}

TEST(RecoverView, BackClosesThePanelAndStopsTheTimeline) {
    Panel p;
    ASSERT_EQ(*p.f.store->overlay, SyncStore::Overlay::recover("a"));
    QTest::mouseClick(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->backButton(), Qt::LeftButton);
    EXPECT_EQ(*p.f.store->overlay, std::nullopt);
}

// A search or redraw posted by a panel that closed before it ran does
// nothing: the panel's field is gone with it.
TEST(RecoverView, TasksOfAClosedPanelDoNothing) {
    Panel p;
    QTest::keyClicks(p.field(), "old");
    QTest::keyClick(p.field(), Qt::Key_Return);
    p.f.store->ghostQuery.set("x");
    // The search, the panel's redraw and its restore confirmation's.
    EXPECT_EQ(p.f.main->pendingCount(), 3u);
    p.view.reset();
    p.f.settle();
    EXPECT_EQ(p.f.scripted->callCount("ghost.find"), 0u);
    EXPECT_EQ(*p.f.store->ghostQuery, "x");
}

}  // namespace recover_view_tests
