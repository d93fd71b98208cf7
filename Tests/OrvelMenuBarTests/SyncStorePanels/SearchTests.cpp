// The project search and the deleted-file search: hits, the prompt or a
// notice, records kept to the project searched, and replies shown only for
// the query the field holds and in their own project's panel.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// An empty query never reaches the worker and shows the prompt, whereas a query of two spaces is
// sent as it is and can come back as "none" for those same two spaces. The query is not trimmed at
// any point.
TEST(SyncStorePanels, ProjectSearchShowsHitsPromptOrNotice) {
    const sm::OmniHit hit{"h1", "main.swift", "func main", true};
    const std::string fallback = "Search is not available on this daemon \u2014 search on the web.";
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::vector<sm::OmniHit>> hits;
        std::exception_ptr error;
        Render::SearchRender render;
        std::vector<sm::OmniHit> shown;
        std::optional<std::string> notice;
        // The number of worker calls expected: 0 for the empty query, 1 otherwise. It tells an
        // empty query apart from a search that found nothing.
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"empty query", "", std::nullopt, nullptr, Render::SearchRender::prompt(), {}, std::nullopt, 0},
        {"hits", "main", std::vector{hit}, nullptr, Render::SearchRender::hits({hit}), {hit}, std::nullopt, 1},
        {"spaces are searched", "  ", std::vector<sm::OmniHit>{}, nullptr, Render::SearchRender::none("  "), {},
         std::nullopt, 1},
        {"unsupported", "main", std::nullopt, unsupported(), Render::SearchRender::webFallback(fallback), {},
         fallback, 1},
        {"worker fault", "main", std::nullopt, workerFault(),
         Render::SearchRender::unavailable("Search unavailable: " + described(workerFault())), {},
         "Search unavailable: " + described(workerFault()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        // The panel is opened before the old values are set, so it is the search itself that meets
        // them and has to replace them.
        s.openSearch("a");
        // What an earlier search left, so that every case must replace it.
        s.searchHits.set({sm::OmniHit{"old", "old", "", false}});
        s.searchRender.set(Render::SearchRender::none("old"));
        s.capabilityNotice.set("old notice");
        if (c.hits) f.scripted->script("omni.search", *c.hits);
        if (c.error) f.scripted->scriptFailure("omni.search", c.error);
        bool done = false;
        s.search("a", c.query, [&] { done = true; });
        // The field holds the new query at once, before any reply. Replies are later judged
        // against it.
        EXPECT_EQ(*s.searchQuery, c.query);
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(*s.searchRender, c.render);
        EXPECT_EQ(*s.searchHits, c.shown);
        EXPECT_EQ(*s.capabilityNotice, c.notice);
        EXPECT_EQ(f.scripted->callCount("omni.search"), c.calls);
    }
}

// Unlike the project search, a failure here goes to `lastError` with no prefix, and the notice is
// just cleared.
TEST(SyncStorePanels, DeletedFileSearchPublishesHitsOrTheError) {
    const sm::GhostHit ghost{"src/old.c", "h", "c2", "delete", sm::UnixTime{1000}, std::string("c1")};
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::vector<sm::GhostHit>> hits;
        std::exception_ptr error;
        std::vector<sm::GhostHit> shown;
        std::optional<std::string> lastError;
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"empty query", "", std::nullopt, nullptr, {}, std::nullopt, 0},
        {"hits", "old", std::vector{ghost}, nullptr, {ghost}, std::nullopt, 1},
        {"spaces are searched", " ", std::vector<sm::GhostHit>{}, nullptr, {}, std::nullopt, 1},
        {"failure", "old", std::nullopt, workerFault(), {}, described(workerFault()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        // Two copies are set, so even the case that answers with a single ghost must change the
        // field to pass.
        s.ghostHits.set({ghost, ghost});
        s.capabilityNotice.set("old notice");
        if (c.hits) f.scripted->script("ghost.find", *c.hits);
        if (c.error) f.scripted->scriptFailure("ghost.find", c.error);
        bool done = false;
        s.searchGhosts("a", c.query, [&] { done = true; });
        EXPECT_EQ(*s.ghostQuery, c.query);
        // The notice left by an earlier search goes as soon as the search starts, for an empty
        // query as well.
        EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        // Published whatever panel is open by then.
        s.overlay.set(std::nullopt);
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(*s.ghostHits, c.shown);
        // The overlay was emptied before settling, so neither the hits nor the error depend on an
        // open panel.
        EXPECT_EQ(*s.lastError, c.lastError);
        EXPECT_EQ(f.scripted->callCount("ghost.find"), c.calls);
    }
}

// Deleted-file records belong to the project searched: a search for another
// project clears them at once, and a slower reply for the first project,
// even to the same query, never lands under the second.
TEST(SyncStorePanels, DeletedFileRecordsBelongToTheProjectSearched) {
    const sm::GhostHit fromA{"a.txt", "h", "c2", "delete", sm::UnixTime{1000}, std::string("c1")};
    const sm::GhostHit fromB{"b.txt", "h", "c4", "delete", sm::UnixTime{1000}, std::string("c3")};
    StoreFixture f(StoreFixture::Calls::threads);
    SyncStore& s = *f.store;
    // Records and their owner are set as a finished search for "a" would leave them, so the change
    // of project below has something to clear.
    s.ghostHits.set({fromA});
    s.ghostRepoID.set("a");
    int done = 0;
    s.searchGhosts("a", "readme", [&done] { ++done; });
    ASSERT_TRUE(f.scripted->waitForCalls(1, "ghost.find"));
    // The query is the same as before on purpose: comparing queries alone would accept the late
    // reply for "a", so the project has to be compared too.
    s.searchGhosts("b", "readme", [&done] { ++done; });
    EXPECT_EQ(*s.ghostRepoID, "b");
    EXPECT_TRUE(s.ghostHits->empty());
    ASSERT_TRUE(f.scripted->waitForCalls(2, "ghost.find"));
    const auto calls = f.scripted->calls("ghost.find");
    // The first project's reply is released while the second is still waiting. Showing it would
    // put a.txt under "b".
    ASSERT_TRUE(f.scripted->release(calls[0].index, std::vector{fromA}));
    ASSERT_TRUE(f.runMain());
    EXPECT_TRUE(s.ghostHits->empty());
    ASSERT_TRUE(f.scripted->release(calls[1].index, std::vector{fromB}));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(*s.ghostHits, std::vector{fromB});
    // Both searches complete, the one whose records were dropped included.
    EXPECT_EQ(done, 2);
}

// The two searches as the stale-reply test drives them: a reply is the
// label of its one hit, or a failure.
struct SearchKind {
    const char* name;
    std::string method;
    // Both kinds search project "a". The counter is captured by reference and must outlive the
    // replies.
    std::function<void(SyncStore&, const std::string& query, int& done)> start;
    // `call` is the index of the recorded call. Without a hit the call is failed with a worker
    // fault. The result tells whether the release worked.
    std::function<bool(ScriptedClient&, std::size_t call, const std::optional<std::string>& hit)> reply;
    std::function<std::vector<std::string>(const SyncStore&)> shown;  // labels of the hits shown
    std::function<std::optional<std::string>(const SyncStore&)> problem;  // the notice or error shown
};

// The two kinds differ in where they publish: the project search in `searchHits` and
// `capabilityNotice`, the deleted-file search in `ghostHits` and `lastError`. The label travels as
// the id of one and the path of the other, so a test can compare plain strings for both.
std::vector<SearchKind> searchKinds() {
    return {
        {"project search", "omni.search",
         [](SyncStore& s, const std::string& query, int& done) { s.search("a", query, [&done] { ++done; }); },
         [](ScriptedClient& worker, std::size_t call, const std::optional<std::string>& hit) {
             if (!hit) return worker.releaseFailure(call, workerFault());
             return worker.release(call, std::vector{sm::OmniHit{*hit, *hit, "", false}});
         },
         [](const SyncStore& s) {
             std::vector<std::string> labels;
             for (const auto& hit : *s.searchHits) labels.push_back(hit.id);
             return labels;
         },
         [](const SyncStore& s) { return *s.capabilityNotice; }},
        {"deleted-file search", "ghost.find",
         [](SyncStore& s, const std::string& query, int& done) { s.searchGhosts("a", query, [&done] { ++done; }); },
         [](ScriptedClient& worker, std::size_t call, const std::optional<std::string>& hit) {
             if (!hit) return worker.releaseFailure(call, workerFault());
             return worker.release(call, std::vector{sm::GhostHit{*hit, "h", "c2", "delete", sm::UnixTime{1000},
                                                                  std::nullopt}});
         },
         [](const SyncStore& s) {
             std::vector<std::string> labels;
             for (const auto& hit : *s.ghostHits) labels.push_back(hit.path);
             return labels;
         },
         [](const SyncStore& s) { return *s.lastError; }},
    };
}

// A slower reply to an older query never replaces what the newer query found
// (nor shows its failure), in either order; an empty newer query keeps its
// cleared state.
TEST(SyncStorePanels, SearchRepliesAreShownOnlyForTheQueryTheFieldHolds) {
    struct Case {
        const char* name;
        std::string newer;
        bool olderAnswersFirst;
        std::optional<std::string> olderHit;  // nothing: the older search fails
    };
    // The newer search never fails, so any problem shown could come only from the older one. In
    // the last case the newer query is empty and is never sent, which leaves the older reply as
    // the single one to arrive.
    const std::vector<Case> cases = {
        {"older answers first", "main.c", true, "old-hit"},
        {"newer answers first", "main.c", false, "old-hit"},
        {"older fails first", "main.c", true, std::nullopt},
        {"older fails last", "main.c", false, std::nullopt},
        {"newer query empty", "", false, "old-hit"},
    };
    for (const auto& kind : searchKinds()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
            StoreFixture f(StoreFixture::Calls::threads);
            SyncStore& s = *f.store;
            s.openSearch("a");
            int done = 0;
            kind.start(s, "main", done);
            ASSERT_TRUE(f.scripted->waitForCalls(1, kind.method));
            // Taken before the newer search starts, while the older call is the only one recorded.
            const std::size_t older = f.scripted->calls(kind.method)[0].index;
            kind.start(s, c.newer, done);
            const bool newerAsks = !c.newer.empty();
            if (newerAsks) {
                ASSERT_TRUE(f.scripted->waitForCalls(2, kind.method));
            }
            const std::vector<std::string> newerHits = newerAsks ? std::vector<std::string>{"new-hit"}
                                                                 : std::vector<std::string>{};
            // An empty query has no reply to wait for, so it counts as answered from the start and
            // expects no hits.
            bool newerAnswered = !newerAsks;
            const auto answerOlder = [&] {
                ASSERT_TRUE(kind.reply(*f.scripted, older, c.olderHit));
                ASSERT_TRUE(f.runMain());
                // Before the newer reply the older one must leave the hits empty, and after it
                // "new-hit" must survive. An older failure must not show in either order.
                EXPECT_EQ(kind.shown(s), newerAnswered ? newerHits : std::vector<std::string>{});
                EXPECT_EQ(kind.problem(s), std::nullopt);
            };
            const auto answerNewer = [&] {
                if (!newerAsks) return;
                // Entry 1 is the newer call, because the older one was already recorded when the
                // newer search began.
                ASSERT_TRUE(kind.reply(*f.scripted, f.scripted->calls(kind.method)[1].index, "new-hit"));
                ASSERT_TRUE(f.runMain());
                newerAnswered = true;
                EXPECT_EQ(kind.shown(s), newerHits);
            };
            if (c.olderAnswersFirst) {
                answerOlder();
                answerNewer();
            } else {
                answerNewer();
                answerOlder();
            }
            // Each search completes once: the stale one although its reply is dropped, and the
            // empty one without a call.
            EXPECT_EQ(done, 2);
            EXPECT_EQ(kind.shown(s), newerHits);
            EXPECT_EQ(kind.problem(s), std::nullopt);
            // The two searches keep separate query fields. The deleted-file search writes
            // `ghostQuery` and leaves `searchQuery` untouched.
            EXPECT_EQ(*s.searchQuery, kind.method == "omni.search" ? c.newer : "");
            if (kind.method == "omni.search") {
                EXPECT_EQ(*s.searchRender, newerAsks ? Render::SearchRender::hits({sm::OmniHit{"new-hit", "new-hit",
                                                                                               "", false}})
                                                     : Render::SearchRender::prompt());
            } else {
                EXPECT_EQ(*s.ghostQuery, c.newer);
            }
        }
    }
}

// A project search reply fills the search panel only of its own project; with
// the panel closed or another kind of panel open it is still published.
TEST(SyncStorePanels, ProjectSearchReplyIsNotShownInAnotherProjectsPanel) {
    using Overlay = SyncStore::Overlay;
    struct Case {
        const char* name;
        std::function<void(SyncStore&)> meanwhile;
        bool shown;
    };
    // A reply is held back only when a search panel of another project is open. With no panel, or
    // a recover panel even for "b", the hits are published as usual.
    const std::vector<Case> cases = {
        {"same panel", [](SyncStore&) {}, true},
        {"panel closed", [](SyncStore& s) { s.closeOverlay(); }, true},
        {"another kind of panel", [](SyncStore& s) { s.openRecover("b"); }, true},
        // The user types the same words into the other project's panel.
        {"another project's search panel", [](SyncStore& s) {
             s.openSearch("b");
             // With the query made equal again, the project of the open panel is all that tells
             // this reply apart.
             s.searchQuery.set("main");
         }, false},
    };
    const sm::OmniHit hit{"h1", "main.c", "", false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        s.openSearch("a");
        s.search("a", "main");
        // The request must have been made before the panel changes, otherwise the case would not
        // test a reply that arrives late.
        ASSERT_TRUE(f.scripted->waitForCalls(1, "omni.search"));
        c.meanwhile(s);
        // Read after the change, so the comparison below shows that the reply itself neither
        // opens, closes nor switches a panel.
        const std::optional<Overlay> panel = *s.overlay;
        ASSERT_TRUE(f.scripted->releaseNext("omni.search", std::vector{hit}));
        ASSERT_TRUE(f.runMain());
        EXPECT_EQ(*s.overlay, panel);
        EXPECT_EQ(*s.searchHits, c.shown ? std::vector{hit} : std::vector<sm::OmniHit>{});
        // The other project's panel keeps its prompt: the reply may not leave even a "no results"
        // render there.
        EXPECT_EQ(*s.searchRender, c.shown ? Render::SearchRender::hits({hit}) : Render::SearchRender::prompt());
    }
}

}  // namespace panels_suite
