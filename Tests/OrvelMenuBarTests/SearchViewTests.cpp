/*
 * Drives the search panel as a live widget against a store whose worker is scripted. A test writes
 * the store's fields or sends key and mouse events, lets the fixture settle, and then reads back
 * labels, rows, geometry, the accessibility tree or the recorded worker calls. Panel does the
 * common set-up and finds the widgets by object name. Both a store write and a submitted search
 * reach their goal through a task posted to the main executor, so what the panel shows is checked
 * only after settle(), while the tests on pending work look at the queue before it.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/SearchView.hpp"
#include "OrvelSyncModel/Presentation/DesktopSurfaceReducer.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace search_view_tests {

using orvel::orvel_menu_bar::SearchView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Render = sm::DesktopSurfaceReducer::SearchRender;

// Used both as a plain state and as a text that needs at least two lines in a panel 200 wide.
const std::string fallbackText = "Search is not available on this daemon \u2014 search on the web.";
// One hit of each provenance, with different identifiers, so that rows, symbols and spoken
// sentences can be told apart.
const sm::OmniHit verifiedHit{"h1", "main.cpp", "int main()", true};
const sm::OmniHit unverifiedHit{"h2", "notes.md", "draft of the plan", false};

// The identifier is fixed at "a" whatever the name, so a panel opened for another identifier finds
// no listed project.
sm::RepoStatus listed(const std::string& name) {
    sm::RepoStatus repo;
    repo.repoID = "a";
    repo.name = name;
    repo.localPath = "/home/u/atlas";
    return repo;
}

// A store listing project "a" ("Atlas") with its search panel open, and the
// panel hosted alone at the dropdown's width.
// With `inDialog` the panel is hosted in a dialog instead, which has default
// buttons of its own.
struct Panel {
    // The application comes first, because Qt needs one before any widget is constructed. The
    // project is listed and the search opened before the view is built, so the view starts from a
    // store that already shows this search.
    explicit Panel(std::string repoID = "a", bool inDialog = false) {
        orvel::test_support::offscreenApplication();
        f.store->repos.set({listed("Atlas")});
        f.store->openSearch(repoID);
        f.settle();
        // Made before the view, which receives it as its host. Without a dialog the pointer stays
        // null and the view is a window of its own.
        if (inDialog) dialog = std::make_unique<QDialog>();
        view.emplace(f.store, repoID, dialog.get());
        view->setFixedWidth(360);
        if (dialog) {
            (new QVBoxLayout(dialog.get()))->addWidget(&*view);
            // Showing the host shows the view inside it. One of the two has to be shown, since
            // isVisible() is false for a widget in a hidden window and the helpers below rely on
            // it.
            dialog->show();
        } else {
            view->show();
        }
        // Runs what building and showing the view posted, so a test begins with an empty queue.
        // The tests that compare pendingCount() with 1 or 2 depend on that.
        f.settle();
    }

    // Looks a widget up by object name and type. The result is null when nothing matches, and the
    // callers use it unchecked, so renaming a widget in the view means renaming it here too.
    template <class T>
    T* child(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    // Keeps only the rows on screen, so a hidden list counts as no rows. Tests index the result by
    // hit position, which relies on the order of the row widgets matching the order of the hits.
    std::vector<QWidget*> rows() const {
        std::vector<QWidget*> shown;
        for (QWidget* row : view->findChildren<QWidget*>(QStringLiteral("hitRow"))) {
            if (row->isVisible()) shown.push_back(row);
        }
        return shown;
    }
    std::string text(const char* name) const { return child<QLabel>(name)->text().toStdString(); }
    QLabel* titleLabel() const { return view->header()->titleLabel(); }
    std::string title() const { return titleLabel()->text().toStdString(); }
    // Also false when the widget itself is not hidden but one of its parents is.
    bool visible(const char* name) const { return child<QWidget>(name)->isVisible(); }

    // Declared first and so destroyed last: the store and the executors are still there while the
    // view is torn down.
    StoreFixture f;
    // Outlives the view, which leaves it when it goes.
    std::unique_ptr<QDialog> dialog;
    // Held by value inside the optional, so it must be destroyed before the dialog: a Qt parent
    // deletes the children it still has, and this one was not allocated on its own. The optional
    // also lets a test close the panel with reset() while the store lives on.
    std::optional<SearchView> view;
};

// Gives UTF-8, the encoding the expected strings need for their dashes and curly quotes to compare
// equal.
std::string qtText(const QString& value) { return value.toStdString(); }

// Both text builders are static, so no store or widget is needed. The last case has an empty third
// field and shows that neither text drops its separators: the detail then begins with a space
// before the dot, and the spoken text reads "h3: ." before its verdict.
TEST(SearchView, HitTextsSayWhetherProvenanceIsVerified) {
    struct Case {
        sm::OmniHit hit;
        std::string detail;
        std::string spoken;
    };
    const std::vector<Case> cases = {
        {verifiedHit, "int main() \u00b7 verified", "main.cpp: int main(). Provenance verified."},
        {unverifiedHit, "draft of the plan \u00b7 UNVERIFIED \u2014 verify before trust",
         "notes.md: draft of the plan. Unverified \u2014 verify before trust."},
        {sm::OmniHit{"h3", "h3", "", false}, " \u00b7 UNVERIFIED \u2014 verify before trust",
         "h3: . Unverified \u2014 verify before trust."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hit.id);
        EXPECT_EQ(SearchView::hitDetail(c.hit), c.detail);
        EXPECT_EQ(SearchView::hitAccessibleName(c.hit), c.spoken);
    }
}

// Every state the store can publish, as the panel draws it, with a
// screenshot of each.
TEST(SearchView, DrawsEachStateOfTheStore) {
    struct Case {
        const char* name;
        Render render;
        // Doubles as the switch for what is visible: with a value the message shows and the list
        // is hidden, without one it is the other way round.
        std::optional<std::string> message;  // none: the hit list shows
        // One symbol name for each expected row, in order. Empty for the message states, which
        // thereby also claim that no row is visible.
        std::vector<std::string> symbols;
    };
    const std::vector<Case> cases = {
        {"search-prompt", Render::prompt(), "Enter a query.", {}},
        {"search-none", Render::none("main"), "No results for \u201cmain\u201d.", {}},
        {"search-hits", Render::hits({verifiedHit, unverifiedHit}), std::nullopt,
         {"checkmark.seal.fill", "questionmark.diamond"}},
        {"search-unverified", Render::hits({unverifiedHit}), std::nullopt, {"questionmark.diamond"}},
        {"search-web-fallback", Render::webFallback(fallbackText), fallbackText, {}},
        {"search-unavailable", Render::unavailable("Search unavailable: worker went away"),
         "Search unavailable: worker went away", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // Written straight into the store, so a state can be drawn without a worker call that
        // leads to it.
        p.f.store->searchRender.set(c.render);
        p.f.settle();
        EXPECT_EQ(p.title(), "Search \u2014 Atlas");
        // The field stays empty even for the state that names the query "main": the panel does not
        // copy the searched text back into it.
        EXPECT_EQ(p.child<QLineEdit>("query")->text().toStdString(), "");
        EXPECT_EQ(qtText(p.child<QLineEdit>("query")->placeholderText()), "Search timeline and deleted files");
        EXPECT_EQ(p.visible("message"), c.message.has_value());
        EXPECT_EQ(p.visible("hits"), !c.message.has_value());
        if (c.message) {
            EXPECT_EQ(p.text("message"), *c.message);
        }
        const auto rows = p.rows();
        // Stops the case on a mismatch, because the loop below indexes symbols by row.
        ASSERT_EQ(rows.size(), c.symbols.size());
        // Null for the message states. Their symbols list is empty, so after the size check above
        // the loop has no turn in which the pointer would be used.
        const auto* hits = std::get_if<Render::Hits>(&c.render.value);
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const auto* symbol = rows[index]->findChild<QLabel*>(QStringLiteral("symbol"));
            // The name is read from a property on the label, so the check does not depend on how
            // the symbol is painted.
            EXPECT_EQ(qtText(symbol->property("symbolName").toString()), c.symbols[index]);
            EXPECT_EQ(qtText(rows[index]->findChild<QLabel*>(QStringLiteral("hitTitle"))->text()),
                      hits->hits[index].title);
            EXPECT_EQ(qtText(rows[index]->findChild<QLabel*>(QStringLiteral("hitDetail"))->text()),
                      SearchView::hitDetail(hits->hits[index]));
        }
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

// A long text wraps instead of being cut: the label takes the height its
// width needs, here and in a narrower dropdown.
TEST(SearchView, MessagesWrapOverSeveralLines) {
    // Holds a run of twelve letters without a break among ordinary words, and is too long for one
    // line even at the full width of 360.
    const std::string longError = "Search unavailable: " + std::string(12, 'x') +
                                  " the worker closed the connection while the search was still running";
    struct Case {
        const char* name;
        Render render;
        int width;
        int lines;  // at least
    };
    const std::vector<Case> cases = {
        {"search-web-fallback-narrow", Render::webFallback(fallbackText), 200, 2},
        {"search-unavailable-long", Render::unavailable(longError), 360, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // Replaces the 360 set by the constructor. It comes before the state is written, so the
        // message is laid out for the narrow width from the start.
        p.view->setFixedWidth(c.width);
        p.f.store->searchRender.set(c.render);
        p.f.settle();
        // The dropdown takes its panel's height.
        p.view->adjustSize();
        auto* message = p.child<QLabel>("message");
        EXPECT_TRUE(message->wordWrap());
        EXPECT_LE(message->width(), c.width);
        // Two lines prove that the text wrapped, but a label cut off after its second line would
        // pass this too. The next check asks for the full height the text needs at the label's
        // actual width.
        EXPECT_GE(message->height(), c.lines * QFontMetrics(message->font()).lineSpacing());
        EXPECT_GE(message->height(), message->heightForWidth(message->width()));
        orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
}

// A hit titled with a long path (and a long summary) shows it whole: the
// title wraps onto several lines inside the dropdown's width, also a word
// with no place to break, and the verification note shows to its end.
TEST(SearchView, ALongHitTitleWrapsInsteadOfBeingCut) {
    struct Case {
        const char* screenshot;
        std::string text;
    };
    // The path offers slashes and dots as possible break points, the run of 150 letters offers
    // none. A label that breaks only between words would pass neither.
    const std::vector<Case> cases = {
        {"search-long-title",
         "/home/ada/projects/atlas/Sources/OrvelMenuBar/RepoListView/generated/very/deep/folder/"
         "SearchViewHelpers.cpp"},
        {"search-long-unbroken-title", std::string(150, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenshot);
        const std::string& longPath = c.text;
        // The path is repeated inside the third field, so the detail line has to wrap as well, and
        // the hit is unverified, so a note follows the long text at its very end.
        const sm::OmniHit hit{"long", longPath, "the summary of a hit whose title is a long path " + longPath, false};
        Panel p;
        p.f.store->searchRender.set(Render::hits({hit}));
        p.f.settle();
        // The layouts take the new texts as the event loop turns.
        QApplication::processEvents();
        // A label that cannot break a long word asks for that word's width as its minimum, which
        // would push the panel wider than the dropdown.
        EXPECT_LE(p.view->minimumSizeHint().width(), 360);
        // Sized as the dropdown sizes its panel: the height for its width.
        p.view->resize(360, p.view->heightForWidth(360));
        // Applies the new geometry at once. Otherwise the labels could still report the sizes they
        // had before the resize.
        p.view->layout()->activate();
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u);
        for (const char* name : {"hitTitle", "hitDetail"}) {
            SCOPED_TRACE(name);
            auto* label = rows[0]->findChild<QLabel*>(QString::fromLatin1(name));
            // Only containment, because the detail puts words before the path and the note after
            // it.
            EXPECT_TRUE(label->text().contains(QString::fromStdString(longPath)));
            EXPECT_TRUE(label->wordWrap());
            EXPECT_GE(label->height(), 2 * QFontMetrics(label->font()).lineSpacing());
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            // Turns the label's right edge into the panel's coordinates, so an overflow is noticed
            // even when each label fits its own row.
            EXPECT_LE(label->mapTo(p.view.operator->(), QPoint(label->width(), 0)).x(), 360);
        }
        // Exact equality: the wrapping may not be bought by putting extra break characters into
        // the title, which would change what is read or copied.
        EXPECT_EQ(qtText(rows[0]->findChild<QLabel*>(QStringLiteral("hitTitle"))->text()), longPath);
        orvel::test_support::saveWidgetScreenshot(*p.view, c.screenshot);
    }
}

// Every hit row begins with its symbol centred in a frame 18 points wide, so
// that the titles line up whatever the symbol.
TEST(SearchView, HitSymbolsSitCentredInAFrame18PointsWide) {
    Panel p;
    // One hit of each kind, so the two rows carry different symbols and the comparison of the
    // titles means something.
    p.f.store->searchRender.set(Render::hits({verifiedHit, unverifiedHit}));
    p.f.settle();
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 2u);
    std::vector<int> titleLefts;
    for (QWidget* row : rows) {
        const auto* symbol = row->findChild<QLabel*>(QStringLiteral("symbol"));
        SCOPED_TRACE(qtText(symbol->property("symbolName").toString()));
        // Current, minimum and maximum width together show that the frame is fixed, not merely 18
        // wide in this particular layout.
        EXPECT_EQ(symbol->width(), 18);
        EXPECT_EQ(symbol->minimumWidth(), 18);
        EXPECT_EQ(symbol->maximumWidth(), 18);
        EXPECT_EQ(symbol->alignment(), Qt::AlignCenter);
        // Measured from the title's own parent, so equal values mean aligned titles as long as the
        // rows start at the same left edge.
        titleLefts.push_back(row->findChild<QLabel*>(QStringLiteral("hitTitle"))->x());
    }
    EXPECT_EQ(titleLefts[0], titleLefts[1]);
}

// The title is looked up by identifier: "a" finds the listed name, while "zz-9" is not in the list
// and is shown itself. Names and hits come from outside, so their markup has to appear letter by
// letter.
TEST(SearchView, TitleNamesTheProjectOrItsIdentifierAndShowsOutsideTextsAsWritten) {
    struct Case {
        const char* name;
        std::string repoID;
        std::string listedName;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"listed project", "a", "Atlas", "Search \u2014 Atlas"},
        {"unlisted project", "zz-9", "Atlas", "Search \u2014 zz-9"},
        {"markup in the name", "a", "<img src=\"/etc/x.png\"><a href=\"x\">R&D</a>",
         "Search \u2014 <img src=\"/etc/x.png\"><a href=\"x\">R&D</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p(c.repoID);
        // The panel was built while the project was called "Atlas", so the markup case also checks
        // that an open panel follows a later change of the list.
        p.f.store->repos.set({listed(c.listedName)});
        // Tags in both texts of the hit. A QLabel left at its default format guesses whether a
        // text is rich and would render these, hence the checks for PlainText.
        const sm::OmniHit marked{"m", "<b>bold</b>", "<a href=\"file:///\">link</a>", false};
        p.f.store->searchRender.set(Render::hits({marked}));
        p.f.settle();
        EXPECT_EQ(p.title(), c.title);
        EXPECT_EQ(p.titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(p.view->header()->symbol, "magnifyingglass");
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u);
        for (const char* label : {"hitTitle", "hitDetail"}) {
            EXPECT_EQ(rows[0]->findChild<QLabel*>(QString::fromLatin1(label))->textFormat(), Qt::PlainText);
        }
    }
}

TEST(SearchView, AccessibilityTreeReadsBackFieldButtonAndSentences) {
    using R = QAccessible::Role;
    // The part both cases share, in reading order, starting with the panel itself. Each case
    // appends what comes after the Search button.
    const std::vector<AccessibleElement> head = {
        {R::Client, ""},
        {R::Button, "Back to repo list"},
        {R::StaticText, "Search \u2014 Atlas"},
        {R::EditableText, "Search timeline and deleted files"},
        {R::Button, "Search"},
    };
    struct Case {
        const char* name;
        Render render;
        std::vector<AccessibleElement> rest;
    };
    // The hits are given with the unverified one first, so the expected order can only come from
    // the render and not from the identifiers.
    const std::vector<Case> cases = {
        {"prompt", Render::prompt(), {{R::StaticText, "Enter a query."}}},
        {"hits",
         Render::hits({unverifiedHit, verifiedHit}),
         {{R::List, ""},
          {R::ListItem, "notes.md: draft of the plan. Unverified \u2014 verify before trust."},
          {R::ListItem, "main.cpp: int main(). Provenance verified."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.store->searchRender.set(c.render);
        p.f.settle();
        auto expected = head;
        expected.insert(expected.end(), c.rest.begin(), c.rest.end());
        // Compares the whole tree, so it also fails on anything extra, such as the hidden message
        // being read out beside the hits, or a row's symbol and labels being read in addition to
        // its sentence.
        EXPECT_EQ(orvel::test_support::accessibleElements(*p.view), expected);
    }
}

// Return in the field, Return on the focused button, a click on it and
// Return wherever no control takes it ("Search" is the default action) each
// start one search of the text as it is when the search runs, untrimmed;
// typing alone searches nothing, and the panel stays open.
TEST(SearchView, ReturnAndTheSearchButtonSearchTheTypedText) {
    struct Case {
        const char* name;
        std::function<void(Panel&)> submit;
        std::string typedAfter;  // typed after submitting, before the task runs
        // The searches expected, in order, with their exact text. An empty list means that none
        // may start.
        std::vector<std::string> queries;
    };
    const auto returnInField = [](Panel& p) { QTest::keyClick(p.child<QLineEdit>("query"), Qt::Key_Return); };
    const auto enterInField = [](Panel& p) { QTest::keyClick(p.child<QLineEdit>("query"), Qt::Key_Enter); };
    const auto returnOnButton = [](Panel& p) { QTest::keyClick(p.child<QPushButton>("search"), Qt::Key_Return); };
    const auto clickButton = [](Panel& p) { QTest::mouseClick(p.child<QPushButton>("search"), Qt::LeftButton); };
    // Back has the key but does not act on it. The search has to start all the same, and the
    // overlay check at the end shows that the panel was not closed.
    const auto returnOnBack = [](Panel& p) { QTest::keyClick(p.view->header()->backButton(), Qt::Key_Return); };
    // The typed text has a space at each end, which must reach the worker. With "x" typed after
    // Return the query is " main x", because submitting only posts a task and the field is read
    // when that task runs. Two submissions in a row are not merged into one.
    const std::vector<Case> cases = {
        {"Return in the field", returnInField, "", {" main "}},
        {"Enter in the field", enterInField, "", {" main "}},
        {"Return on the button", returnOnButton, "", {" main "}},
        {"click on the button", clickButton, "", {" main "}},
        {"Return while Back has the focus", returnOnBack, "", {" main "}},
        {"text typed before the search runs", returnInField, "x", {" main x"}},
        {"two submissions", [&](Panel& p) { returnInField(p); clickButton(p); }, "", {" main ", " main "}},
        {"typing alone", [](Panel&) {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        for (const auto& query : c.queries) {
            (void)query;
            // One reply is queued for each expected search.
            p.f.scripted->script("omni.search", std::vector<sm::OmniHit>{verifiedHit});
        }
        QTest::keyClicks(p.child<QLineEdit>("query"), " main ");
        // No settle() between submitting and the typing that follows, since that gap is what the
        // "text typed before the search runs" case is about.
        c.submit(p);
        QTest::keyClicks(p.child<QLineEdit>("query"), QString::fromStdString(c.typedAfter));
        p.f.settle();
        const auto calls = p.f.scripted->calls("omni.search");
        // Stops the case on a mismatch, so the loop can index queries by call.
        ASSERT_EQ(calls.size(), c.queries.size());
        for (std::size_t index = 0; index < calls.size(); ++index) {
            EXPECT_EQ(calls[index].arguments.at("repoID"), "a");
            EXPECT_EQ(calls[index].arguments.at("query"), c.queries[index]);
        }
        // One row even after two searches: the second result replaces the first instead of adding
        // to it.
        EXPECT_EQ(p.rows().size(), c.queries.empty() ? 0u : 1u);
        EXPECT_EQ(p.visible("message"), c.queries.empty());
        EXPECT_EQ(*p.f.store->overlay, SyncStore::Overlay::search("a"));
    }
}

// One Return starts exactly one search, also when the panel sits in a
// dialog whose own default button handling would take a Return passed on.
TEST(SearchView, OneReturnStartsOneSearchWhateverHostsThePanel) {
    struct Case {
        const char* name;
        const char* target;
    };
    const std::vector<Case> cases = {{"Return in the field", "query"}, {"Return on Search", "search"}};
    // Alone, a Return that is passed on finds no further taker. In a dialog it can trigger the
    // default button, which would be a second start for the same key press.
    for (const bool inDialog : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inDialog ? " in a dialog" : " alone"));
            Panel p("a", inDialog);
            p.f.scripted->script("omni.search", std::vector<sm::OmniHit>{verifiedHit});
            // A second reply although one search is expected, so that a surplus search would be
            // answered as well and show up plainly in the count.
            p.f.scripted->script("omni.search", std::vector<sm::OmniHit>{verifiedHit});
            QTest::keyClicks(p.child<QLineEdit>("query"), "main");
            QWidget* target = p.child<QWidget>(c.target);
            // In a dialog Qt lets the focused auto-default button act as the default one, so the
            // focus has to be where the key is sent.
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            p.f.settle();
            EXPECT_EQ(p.f.scripted->calls("omni.search").size(), 1u);
            if (p.dialog) {
                // The key must not have been taken by the dialog as a request to close.
                EXPECT_TRUE(p.dialog->isVisible());
            }
        }
    }
}

// A search or redraw posted by a panel that closed before it ran does
// nothing: the panel's field is gone with it.
TEST(SearchView, TasksOfAClosedPanelDoNothing) {
    Panel p;
    QTest::keyClicks(p.child<QLineEdit>("query"), "main");
    QTest::keyClick(p.child<QLineEdit>("query"), Qt::Key_Return);
    // A result for another text than the one typed, so the last check can tell whether a search
    // for "main" changed the state.
    p.f.store->searchRender.set(Render::none("x"));
    // One task from Return and one redraw from the write above. Without this check the test would
    // pass even if nothing had been waiting when the panel closed.
    EXPECT_EQ(p.f.main->pendingCount(), 2u);
    // Destroys the view and its field while both tasks are still queued. The store stays, so only
    // the missing view can stop them.
    p.view.reset();
    p.f.settle();
    EXPECT_EQ(p.f.scripted->callCount("omni.search"), 0u);
    // The value written before closing is still there.
    EXPECT_EQ(*p.f.store->searchRender, Render::none("x"));
}

// A search that finds nothing keeps its text while the user types on, and
// the next one replaces it.
TEST(SearchView, NoResultsStayUntilTheNextSearch) {
    Panel p;
    // Replies are handed out in the order they are scripted: nothing for the first search, one hit
    // for the second.
    p.f.scripted->script("omni.search", std::vector<sm::OmniHit>{});
    p.f.scripted->script("omni.search", std::vector<sm::OmniHit>{unverifiedHit});
    auto* field = p.child<QLineEdit>("query");
    QTest::keyClicks(field, "zebra");
    QTest::keyClick(field, Qt::Key_Return);
    p.f.settle();
    EXPECT_EQ(p.text("message"), "No results for \u201czebra\u201d.");
    // Changing the text must not touch the message, which names the query that was searched and
    // not what the field holds now.
    field->clear();
    QTest::keyClicks(field, "notes");
    p.f.settle();
    EXPECT_TRUE(p.visible("message"));
    EXPECT_EQ(p.text("message"), "No results for \u201czebra\u201d.");
    QTest::keyClick(field, Qt::Key_Return);
    p.f.settle();
    EXPECT_FALSE(p.visible("message"));
    ASSERT_EQ(p.rows().size(), 1u);
}

TEST(SearchView, ClickingAHitRowDoesNothing) {
    Panel p;
    p.f.store->searchRender.set(Render::hits({unverifiedHit}));
    p.f.settle();
    const auto rows = p.rows();
    ASSERT_EQ(rows.size(), 1u);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    // Once on the row and once on a label inside it, since a child widget gets a mouse event
    // first.
    QTest::mouseClick(rows[0]->findChild<QLabel*>(QStringLiteral("hitTitle")), Qt::LeftButton);
    // The zero here, the empty call list and the two unchanged fields together show that neither
    // click reached the store or the worker.
    EXPECT_EQ(p.f.settle(), 0u);
    EXPECT_EQ(*p.f.store->overlay, SyncStore::Overlay::search("a"));
    EXPECT_EQ(p.f.scripted->calls().size(), 0u);
    EXPECT_EQ(*p.f.store->searchRender, Render::hits({unverifiedHit}));
}

TEST(SearchView, BackClosesThePanel) {
    Panel p;
    QPushButton* back = p.view->header()->backButton();
    EXPECT_EQ(qtText(back->accessibleName()), "Back to repo list");
    QTest::mouseClick(back, Qt::LeftButton);
    // Read without a settle() in between: closing takes effect during the click, unlike a search,
    // which is posted.
    EXPECT_EQ(*p.f.store->overlay, std::nullopt);
}

// The order Tab follows: the focus chain's widgets that take Tab focus.
TEST(SearchView, TabReachesBackFirstThenFieldThenSearch) {
    Panel p;
    std::vector<std::string> order;
    QWidget* widget = p.view.operator->();
    // The focus chain is a ring, so the walk ends when it is back at the panel. The test comes
    // after the step because start and end are the same widget.
    do {
        widget = widget->nextInFocusChain();
        // The chain also holds labels, containers and hidden widgets. Only visible ones whose
        // policy includes the Tab bit are stops.
        if (widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) != 0) {
            order.push_back(qtText(widget->objectName()));
        }
    } while (widget != p.view.operator->());
    EXPECT_EQ(order, (std::vector<std::string>{"overlay-back", "query", "search"}));
}

// Rows are kept by hit: a hit still listed keeps its row, moved and told
// its new texts; a dropped hit's row goes; many writes redraw once.
TEST(SearchView, RowsAreKeyedByHitAndRedrawnOncePerTurn) {
    Panel p;
    SyncStore& s = *p.f.store;
    const sm::OmniHit third{"h3", "third.txt", "3", true};
    s.searchRender.set(Render::hits({verifiedHit, unverifiedHit, third}));
    p.f.settle();
    const auto before = p.rows();
    ASSERT_EQ(before.size(), 3u);
    // A QPointer turns null when its widget is destroyed, so it can show later that the dropped
    // row was deleted and not just hidden. A plain pointer would be left dangling.
    const QPointer<QWidget> first = before[0], second = before[1], dropped = before[2];

    // Keeps the identifier "h1" while the title and the verification change, which shows that the
    // identifier alone decides which row belongs to a hit.
    sm::OmniHit renamed = verifiedHit;
    renamed.title = "renamed.cpp";
    renamed.verified = false;
    s.searchQuery.set("q");
    s.searchHits.set({unverifiedHit, renamed});
    // From h1, h2, h3 to h2, h1, h4: two rows change places, one goes and one is new.
    s.searchRender.set(Render::hits({unverifiedHit, renamed, sm::OmniHit{"h4", "new.txt", "4", true}}));
    // Three fields were written, yet only one redraw is waiting.
    EXPECT_EQ(p.f.main->pendingCount(), 1u);
    p.f.settle();

    const auto after = p.rows();
    ASSERT_EQ(after.size(), 3u);
    // The same widgets as before, in swapped places.
    EXPECT_EQ(after[0], second.data());
    EXPECT_EQ(after[1], first.data());
    EXPECT_TRUE(dropped.isNull());
    // A reused row has to take on everything that changed, here the spoken sentence and the symbol
    // as well as its place.
    EXPECT_EQ(qtText(after[1]->accessibleName()), SearchView::hitAccessibleName(renamed));
    EXPECT_EQ(qtText(after[1]->findChild<QLabel*>(QStringLiteral("symbol"))->property("symbolName").toString()),
              "questionmark.diamond");
    using R = QAccessible::Role;
    const auto elements = orvel::test_support::accessibleElements(*p.view);
    // Guards the step back by three from the end just below.
    ASSERT_GE(elements.size(), 3u);
    // The last three elements are the rows, so this checks that the tree follows the new order on
    // screen and not the order in which the rows were created.
    EXPECT_EQ(std::vector<AccessibleElement>(elements.end() - 3, elements.end()),
              (std::vector<AccessibleElement>{{R::ListItem, SearchView::hitAccessibleName(unverifiedHit)},
                                              {R::ListItem, SearchView::hitAccessibleName(renamed)},
                                              {R::ListItem, "new.txt: 4. Provenance verified."}}));
}

}  // namespace search_view_tests
