/*
 * Drives a SyncStore against a scripted worker and checks what its panels publish when a load or
 * search starts, answers, fails or is overtaken. A typical test plants old state, scripts the
 * replies, calls the store, and reads the fields before and after the main queue has run. With the
 * default fixture the replies must be scripted before settling; with Calls::threads each call is
 * held until the test releases it, which fixes the order of replies. Reviews, project search and
 * settings share one notice field, so the tests also watch that an old notice is cleared. The tier
 * tests at the end check that overlapping refreshes are merged into few passes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;
using ScriptedClient = orvel::test_support::ScriptedDaemonClient;
namespace sm = orvel::sync_model;
using Render = sm::DesktopSurfaceReducer;
using Tier = sm::RepoSettings::EncryptionTier;

// Only the id and the state vary, and the path is made from the id; the opener table relies on
// project("a") lying at "/home/ada/a".
sm::RepoStatus project(const std::string& id, sm::RepoSyncState state = sm::RepoSyncState::live()) {
    return sm::RepoStatus{id, "Project " + id, "/home/ada/" + id, state, std::nullopt, false, false};
}

sm::RepoSettings settingsWith(Tier tier) { return sm::RepoSettings{true, tier, {"."}}; }

// The default state differs from the "approved" used for decided reviews, so two summaries with
// the same id can still be told apart.
sm::ReviewSummary review(const std::string& id, const std::string& state = "in_review") {
    return sm::ReviewSummary{id, "run-" + id, "Review " + id, state, false};
}

// The client refuses the call itself, while unknownMethod carries the worker's refusal as text.
// The reviews table expects the same fallback for both.
std::exception_ptr unsupported() { return std::make_exception_ptr(sm::DaemonError::unsupported()); }
std::exception_ptr unknownMethod() {
    return std::make_exception_ptr(sm::DaemonProtocolError::daemonError("unknown_method: review.list"));
}
// Does not mean that the call is missing, so the store is expected to show its description and not
// a fallback.
std::exception_ptr workerFault() { return std::make_exception_ptr(sm::DaemonProtocolError::daemonError("disk full")); }

// Expected texts are composed with the same function that describes errors, so these tests fix the
// store's prefixes but not the wording of the description.
std::string described(const std::exception_ptr& error) { return sm::DaemonErrorMessage::describe(error); }

// How long a test waits for a worker call that must not come. Only a wrong
// call can make such a wait end early; a right run always waits it out.
constexpr std::chrono::milliseconds noFurtherCallWithin{300};

// Counts the writes of one published field.
template <class T>
struct WriteCount {
    // The callback captures this, so the object must stay where it was built for as long as the
    // subscription lasts.
    explicit WriteCount(const sm::Published<T>& field)
        : connection(field.subscribe([this](const T&) { ++count; })) {}
    // Declared before connection because members are initialised in declaration order: the counter
    // is 0 before the callback can exist.
    std::size_t count = 0;
    sm::ChangeConnection connection;
};

// --- Openers ---

// The plain openers set their panel and nothing else; the replaced panel's
// state stays in its fields.
TEST(SyncStorePanels, PlainOpenersSetOnlyTheirPanel) {
    using Overlay = SyncStore::Overlay;
    struct Case {
        const char* name;
        std::function<void(SyncStore&)> open;
        // The panel after the opener has run, which for a refused open is the one shown before.
        std::optional<Overlay> expected;
    };
    // Encrypting by project takes the folder from the listed project, so "a" gives "/home/ada/a"
    // together with its id, while encrypting a folder carries no id. Ids match by exact case: "A"
    // is not listed, and the open leaves the old panel up.
    const std::vector<Case> cases = {
        {"resolve conflicts", [](SyncStore& s) { s.openResolveConflicts("a"); }, Overlay::resolveConflicts("a")},
        {"recover", [](SyncStore& s) { s.openRecover("a"); }, Overlay::recover("a")},
        {"add this Mac", [](SyncStore& s) { s.openAddThisMac("a"); }, Overlay::addThisMac("a")},
        {"recover drive key", [](SyncStore& s) { s.openRecoverDriveKey("/drive"); }, Overlay::recoverDriveKey("/drive")},
        {"encrypt a listed project", [](SyncStore& s) { s.openEncryptDriveForRepo("a"); },
         Overlay::encryptDrive("/home/ada/a", std::string("a"))},
        {"encrypt a project not listed", [](SyncStore& s) { s.openEncryptDriveForRepo("A"); },
         Overlay::reviews("old")},
        {"encrypt a folder", [](SyncStore& s) { s.openEncryptDriveAtPath("/new"); },
         Overlay::encryptDrive("/new", std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        s.repos.set({project("a")});
        // A panel already showing gives the case of the project that is not listed something to
        // keep.
        s.overlay.set(Overlay::reviews("old"));
        s.reviewList.set({review("r1")});
        s.capabilityNotice.set("kept");
        c.open(s);
        EXPECT_EQ(*s.overlay, c.expected);
        EXPECT_EQ(*s.reviewList, std::vector<sm::ReviewSummary>{review("r1")});
        EXPECT_EQ(*s.capabilityNotice, "kept");
        // Read as soon as the opener returns: no request has reached the worker.
        EXPECT_EQ(f.scripted->calls().size(), 0u);
    }
}

// The test keeps its own reference to the handle, because closing both cancels the task and drops
// the store's reference; without it the cancelled state could not be read afterwards.
TEST(SyncStorePanels, ClosingStopsTheMomentumAndShowsTheList) {
    StoreFixture f;
    SyncStore& s = *f.store;
    s.overlay.set(SyncStore::Overlay::timeTravel("a"));
    const auto momentum = orvel::orvel_menu_bar::TaskHandle::make();
    s.timelineMomentumTask = momentum;
    s.closeOverlay();
    EXPECT_TRUE(momentum->isCancelled());
    EXPECT_EQ(s.timelineMomentumTask, nullptr);
    EXPECT_EQ(*s.overlay, std::nullopt);
}

// --- Reviews ---

// What a reviews load shows, by the worker's answer.
TEST(SyncStorePanels, ReviewsLoadShowsTheListOrTheNoticeOfItsFailure) {
    // Each case has either reviews or an error, and the one that is set decides what the worker is
    // scripted to answer.
    struct Case {
        const char* name;
        std::optional<std::vector<sm::ReviewSummary>> reviews;
        std::exception_ptr error;
        Render::ReviewsRender render;
        std::vector<sm::ReviewSummary> list;
        std::optional<std::string> notice;
    };
    // One text serves twice, as the content of the fallback render and as the notice.
    const std::string fallback = "Review is not available on this daemon \u2014 review on the web.";
    // An empty answer is still a list render, not a failure. A missing call gives the web fallback
    // whether the client or the worker refuses it; another error gives the unavailable text with
    // the description.
    const std::vector<Case> cases = {
        {"two reviews", std::vector{review("r1"), review("r2", "approved")}, nullptr,
         Render::ReviewsRender::list({review("r1"), review("r2", "approved")}),
         {review("r1"), review("r2", "approved")}, std::nullopt},
        {"no reviews", std::vector<sm::ReviewSummary>{}, nullptr, Render::ReviewsRender::list({}), {}, std::nullopt},
        {"client lacks the call", std::nullopt, unsupported(), Render::ReviewsRender::webFallback(fallback), {},
         fallback},
        {"worker lacks the call", std::nullopt, unknownMethod(), Render::ReviewsRender::webFallback(fallback), {},
         fallback},
        {"worker fault", std::nullopt, workerFault(),
         Render::ReviewsRender::unavailable("Review unavailable: " + described(workerFault())), {},
         "Review unavailable: " + described(workerFault())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        // Left from an earlier load, so the checks before settling prove that the open resets
        // these fields.
        s.reviewList.set({review("stale")});
        s.capabilityNotice.set("stale");
        if (c.reviews) f.scripted->script("review.list", *c.reviews);
        if (c.error) f.scripted->scriptFailure("review.list", c.error);
        bool loaded = false;
        s.openReviews("a", [&] { loaded = true; });
        // Reset before anything comes back.
        EXPECT_TRUE(s.reviewList->empty());
        EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::pending());
        EXPECT_EQ(*s.overlay, SyncStore::Overlay::reviews("a"));
        f.settle();
        EXPECT_TRUE(loaded);
        EXPECT_EQ(*s.reviewsRender, c.render);
        EXPECT_EQ(*s.reviewList, c.list);
        EXPECT_EQ(*s.capabilityNotice, c.notice);
        // Asserted, not just expected, since the next line indexes the first call.
        ASSERT_EQ(f.scripted->calls("review.list").size(), 1u);
        EXPECT_EQ(f.scripted->calls("review.list")[0].arguments["repoID"], "a");
    }
}

// A reply is applied only while the reviews panel is open for its project,
// whatever order the replies come back in.
TEST(SyncStorePanels, ReviewsReplyForAPanelNoLongerOpenChangesNothing) {
    struct Case {
        const char* name;
        bool firstReplyFirst;
        bool closeInstead;  // close the panel instead of opening another project's
    };
    // When the panel is closed there is only one request, so the order flag has no second reply to
    // act on there.
    const std::vector<Case> cases = {
        {"second project's reply first", false, false},
        {"first project's reply first", true, false},
        {"panel closed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        // Counts completions, which are expected for a stale reply as well as for an applied one.
        int loads = 0;
        s.openReviews("a", [&] { ++loads; });
        ASSERT_TRUE(f.scripted->waitForCalls(1, "review.list"));
        // Release takes the call's own index, which is kept here while the first request is the
        // only one.
        const std::size_t first = f.scripted->calls("review.list")[0].index;
        if (c.closeInstead) {
            s.closeOverlay();
        } else {
            s.openReviews("b", [&] { ++loads; });
            ASSERT_TRUE(f.scripted->waitForCalls(2, "review.list"));
        }
        // Tells releaseFirst what must be showing: the list of "b" once that has been answered,
        // the empty pending panel before.
        bool secondReleased = false;
        // The main queue must run after the release, or the check would pass simply because the
        // reply had not been looked at yet.
        const auto releaseFirst = [&] {
            f.scripted->release(first, std::vector{review("from-a")});
            ASSERT_TRUE(f.runMain());
            // The stale reply left the panel now showing as it was.
            if (secondReleased) {
                EXPECT_EQ(*s.reviewList, std::vector{review("from-b")});
                EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::list({review("from-b")}));
            } else {
                EXPECT_TRUE(s.reviewList->empty());
                EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::pending());
            }
            EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        };
        const auto releaseSecond = [&] {
            // With the panel closed no second request was made, so indexing call 1 would go past
            // the end.
            if (c.closeInstead) return;
            f.scripted->release(f.scripted->calls("review.list")[1].index, std::vector{review("from-b")});
            ASSERT_TRUE(f.runMain());
            secondReleased = true;
        };
        if (c.firstReplyFirst) {
            releaseFirst();
            releaseSecond();
        } else {
            releaseSecond();
            releaseFirst();
        }
        // Being stale does not swallow the completion: two opens give 2, and the open that was
        // then closed gives 1.
        EXPECT_EQ(loads, c.closeInstead ? 1 : 2);
        if (c.closeInstead) {
            EXPECT_EQ(*s.overlay, std::nullopt);
            EXPECT_TRUE(s.reviewList->empty());
            EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::pending());
        } else {
            EXPECT_EQ(*s.overlay, SyncStore::Overlay::reviews("b"));
            EXPECT_EQ(*s.reviewList, std::vector{review("from-b")});
            EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::list({review("from-b")}));
        }
    }
}

// A decision replaces every entry of its review in place; only a list
// render follows the new list.
TEST(SyncStorePanels, ReviewDecisionUpdatesTheListInPlace) {
    struct Case {
        const char* name;
        Render::ReviewsRender renderBefore;
        bool fails;
    };
    // The list render starts out empty although reviewList holds four entries, so a render rebuilt
    // from the list can be told from one left alone.
    const std::vector<Case> cases = {
        {"list render", Render::ReviewsRender::list({}), false},
        {"fallback render", Render::ReviewsRender::webFallback("fallback"), false},
        {"error render", Render::ReviewsRender::unavailable("Review unavailable: x"), false},
        {"decision fails", Render::ReviewsRender::list({}), true},
    };
    // "r2" stands at positions 1 and 3, so replacing only the first match would fail, and so would
    // moving the decided review to an end.
    const std::vector<sm::ReviewSummary> before = {review("r1"), review("r2"), review("r3"), review("r2")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        s.reviewList.set(before);
        s.reviewsRender.set(c.renderBefore);
        // This is the worker's answer, and that summary is what must land in the list.
        const auto decided = review("r2", "approved");
        if (c.fails) {
            f.scripted->scriptFailure("review.submit", workerFault());
        } else {
            f.scripted->script("review.submit", decided);
        }
        bool done = false;
        s.submitReview("a", "r2", sm::ReviewDecision::approve, [&] { done = true; });
        f.settle();
        EXPECT_TRUE(done);
        ASSERT_EQ(f.scripted->calls("review.submit").size(), 1u);
        // Copied once so that the four argument checks read the same call.
        const auto arguments = f.scripted->calls("review.submit")[0].arguments;
        EXPECT_EQ(arguments["repoID"], "a");
        EXPECT_EQ(arguments["reviewId"], "r2");
        EXPECT_EQ(arguments["decision"], "approve");
        EXPECT_TRUE(arguments["note"].is_null());
        // A failed decision leaves both the list and the render as they were and reports through
        // lastError, not through the notice.
        if (c.fails) {
            EXPECT_EQ(*s.reviewList, before);
            EXPECT_EQ(*s.lastError, "Review action failed: " + described(workerFault()));
            EXPECT_EQ(*s.reviewsRender, c.renderBefore);
            continue;
        }
        const std::vector<sm::ReviewSummary> after = {review("r1"), decided, review("r3"), decided};
        EXPECT_EQ(*s.reviewList, after);
        EXPECT_EQ(*s.lastError, std::nullopt);
        // Only a render that already was a list is rebuilt; a fallback or an error stays up even
        // though the list under it has changed.
        if (std::holds_alternative<Render::ReviewsRender::List>(c.renderBefore.value)) {
            EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::list(after));
        } else {
            EXPECT_EQ(*s.reviewsRender, c.renderBefore);
        }
    }
}

// --- Search and deleted-file search ---

TEST(SyncStorePanels, ProjectSearchShowsHitsPromptOrNotice) {
    const sm::OmniHit hit{"h1", "main.swift", "func main", true};
    const std::string fallback = "Search is not available on this daemon \u2014 search on the web.";
    // A case with neither hits nor an error scripts nothing, which is right only where calls is 0.
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::vector<sm::OmniHit>> hits;
        std::exception_ptr error;
        Render::SearchRender render;
        std::vector<sm::OmniHit> shown;
        std::optional<std::string> notice;
        std::size_t calls;
    };
    // The query is tested for being empty, not blank: two spaces reach the worker and come back as
    // "none" for that same text, while an empty query shows the prompt with no call at all.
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
        // The panel is open for the project searched, so the reply is not turned away as another
        // project's.
        s.openSearch("a");
        // What an earlier search left, so that every case must replace it.
        s.searchHits.set({sm::OmniHit{"old", "old", "", false}});
        s.searchRender.set(Render::SearchRender::none("old"));
        s.capabilityNotice.set("old notice");
        if (c.hits) f.scripted->script("omni.search", *c.hits);
        if (c.error) f.scripted->scriptFailure("omni.search", c.error);
        bool done = false;
        s.search("a", c.query, [&] { done = true; });
        // The query is published at once, before any reply, because replies are later judged
        // against it.
        EXPECT_EQ(*s.searchQuery, c.query);
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(*s.searchRender, c.render);
        EXPECT_EQ(*s.searchHits, c.shown);
        EXPECT_EQ(*s.capabilityNotice, c.notice);
        // Also proves that the empty query stayed local: its case expects 0 calls.
        EXPECT_EQ(f.scripted->callCount("omni.search"), c.calls);
    }
}

// Unlike the project search, this one reports a failure through lastError, with the bare
// description and no prefix, and it clears the shared notice when it starts.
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
    // An empty query clears the records without a call, a blank one is sent, and a failure leaves
    // no records showing.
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
        // Two copies are planted so that the "hits" case, which expects a single record, must
        // replace them too.
        s.ghostHits.set({ghost, ghost});
        s.capabilityNotice.set("old notice");
        if (c.hits) f.scripted->script("ghost.find", *c.hits);
        if (c.error) f.scripted->scriptFailure("ghost.find", c.error);
        bool done = false;
        s.searchGhosts("a", c.query, [&] { done = true; });
        EXPECT_EQ(*s.ghostQuery, c.query);
        // Checked before settling: the notice goes when the search starts, not when it is
        // answered.
        EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        // Published whatever panel is open by then.
        s.overlay.set(std::nullopt);
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(*s.ghostHits, c.shown);
        EXPECT_EQ(*s.lastError, c.lastError);
        // The empty query expects 0 calls here, the other cases 1.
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
    s.ghostHits.set({fromA});
    // Marks the planted records as those of "a", which makes the search for "b" a change of
    // project.
    s.ghostRepoID.set("a");
    int done = 0;
    // Both searches use the same words, so comparing queries alone could not reject the first
    // reply; the project has to be compared as well.
    s.searchGhosts("a", "readme", [&done] { ++done; });
    ASSERT_TRUE(f.scripted->waitForCalls(1, "ghost.find"));
    s.searchGhosts("b", "readme", [&done] { ++done; });
    EXPECT_EQ(*s.ghostRepoID, "b");
    // Nothing has been answered yet, so the records can only have been cleared by the search for
    // "b" itself.
    EXPECT_TRUE(s.ghostHits->empty());
    ASSERT_TRUE(f.scripted->waitForCalls(2, "ghost.find"));
    const auto calls = f.scripted->calls("ghost.find");
    // The stale reply goes first, while the records of "b" are still awaited, so a wrongly
    // accepted one would show as a nonempty list.
    ASSERT_TRUE(f.scripted->release(calls[0].index, std::vector{fromA}));
    ASSERT_TRUE(f.runMain());
    EXPECT_TRUE(s.ghostHits->empty());
    ASSERT_TRUE(f.scripted->release(calls[1].index, std::vector{fromB}));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(*s.ghostHits, std::vector{fromB});
    // The overtaken search still completes, so a caller waiting on it is not left hanging.
    EXPECT_EQ(done, 2);
}

// The two searches as the stale-reply test drives them: a reply is the
// label of its one hit, or a failure.
struct SearchKind {
    const char* name;
    std::string method;
    // The completion keeps a reference to done, so the counter must outlive the search.
    std::function<void(SyncStore&, const std::string& query, int& done)> start;
    // No hit means the call is released as a failure. The result tells whether the release worked,
    // and the test asserts it.
    std::function<bool(ScriptedClient&, std::size_t call, const std::optional<std::string>& hit)> reply;
    std::function<std::vector<std::string>(const SyncStore&)> shown;  // labels of the hits shown
    std::function<std::optional<std::string>(const SyncStore&)> problem;  // the notice or error shown
};

// Hides the differences between the searches so that one test body can drive both: hits are
// reduced to labels (the id for a project hit, the path for a deleted file), and a failure is read
// from the notice for one and from lastError for the other.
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
    // In the last case the newer query makes no call, so the older reply is the only one and must
    // not refill the cleared panel.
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
            // Saved before the second search starts, while position 0 is the only call there is.
            const std::size_t older = f.scripted->calls(kind.method)[0].index;
            kind.start(s, c.newer, done);
            // An empty query is handled without the worker, so waiting for a second call would
            // fail.
            const bool newerAsks = !c.newer.empty();
            if (newerAsks) {
                ASSERT_TRUE(f.scripted->waitForCalls(2, kind.method));
            }
            const std::vector<std::string> newerHits = newerAsks ? std::vector<std::string>{"new-hit"}
                                                                 : std::vector<std::string>{};
            // Starts true for an empty newer query: its result, no hits, is already final, and
            // answerOlder must leave it so.
            bool newerAnswered = !newerAsks;
            // If the older reply comes first the panel must still be empty, because the newer
            // search is waiting; if it comes last, "new-hit" must stay. In the cases where it
            // fails, the problem check shows that a stale failure is not reported.
            const auto answerOlder = [&] {
                ASSERT_TRUE(kind.reply(*f.scripted, older, c.olderHit));
                ASSERT_TRUE(f.runMain());
                EXPECT_EQ(kind.shown(s), newerAnswered ? newerHits : std::vector<std::string>{});
                EXPECT_EQ(kind.problem(s), std::nullopt);
            };
            const auto answerNewer = [&] {
                if (!newerAsks) return;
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
            // Both searches complete, the overtaken one and also an empty one that never reached
            // the worker.
            EXPECT_EQ(done, 2);
            EXPECT_EQ(kind.shown(s), newerHits);
            EXPECT_EQ(kind.problem(s), std::nullopt);
            // The deleted-file search keeps its text in ghostQuery and must leave the project
            // search's field alone.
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
        // Runs between the request and its reply.
        std::function<void(SyncStore&)> meanwhile;
        bool shown;
    };
    // In the last case the query field holds "main" again, so only the project of the open panel
    // can turn the reply away. The field is set directly, without a search, so no second call gets
    // in the way.
    const std::vector<Case> cases = {
        {"same panel", [](SyncStore&) {}, true},
        {"panel closed", [](SyncStore& s) { s.closeOverlay(); }, true},
        {"another kind of panel", [](SyncStore& s) { s.openRecover("b"); }, true},
        // The user types the same words into the other project's panel.
        {"another project's search panel", [](SyncStore& s) {
             s.openSearch("b");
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
        ASSERT_TRUE(f.scripted->waitForCalls(1, "omni.search"));
        c.meanwhile(s);
        // Taken after the user's step, so the later comparison checks that the reply itself opens
        // or closes nothing.
        const std::optional<Overlay> panel = *s.overlay;
        ASSERT_TRUE(f.scripted->releaseNext("omni.search", std::vector{hit}));
        ASSERT_TRUE(f.runMain());
        EXPECT_EQ(*s.overlay, panel);
        EXPECT_EQ(*s.searchHits, c.shown ? std::vector{hit} : std::vector<sm::OmniHit>{});
        // A rejected reply leaves the other project's panel at its prompt, as if nothing had been
        // searched there.
        EXPECT_EQ(*s.searchRender, c.shown ? Render::SearchRender::hits({hit}) : Render::SearchRender::prompt());
    }
}

// --- Settings ---

TEST(SyncStorePanels, SettingsLoadShowsSettingsBrokerAndNotice) {
    // Returned by the worker and expected both inside the render and in brokerStatus, which must
    // agree when the call answers.
    const sm::BrokerStatus broker{true, 2, "2 secrets held"};
    struct Case {
        const char* name;
        std::exception_ptr settingsError;
        std::exception_ptr brokerError;
        std::optional<sm::RepoSettings> shown;
        std::optional<std::string> notice;
        Render::BrokerRender brokerRender;
        std::optional<sm::BrokerStatus> brokerShown;
        Tier tier;
    };
    // The notice belongs to the settings call alone: a broker that is unsupported or fails changes
    // brokerRender and leaves brokerStatus empty, but the notice stays clear. With the settings
    // failed, plaintext is what an unknown project reports.
    const std::vector<Case> cases = {
        {"both answer", nullptr, nullptr, settingsWith(Tier::ciphertext), std::nullopt,
         Render::BrokerRender::status(broker), broker, Tier::ciphertext},
        {"settings fail", workerFault(), nullptr, std::nullopt, "Settings unavailable: " + described(workerFault()),
         Render::BrokerRender::status(broker), broker, Tier::plaintext},
        {"broker unsupported", nullptr, unsupported(), settingsWith(Tier::ciphertext), std::nullopt,
         Render::BrokerRender::olderDaemon(Render::brokerOlderDaemon()), std::nullopt, Tier::ciphertext},
        {"broker fails", nullptr, workerFault(), settingsWith(Tier::ciphertext), std::nullopt,
         Render::BrokerRender::failed("Secret-broker status couldn\u2019t be loaded."), std::nullopt,
         Tier::ciphertext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        // The planted tier is the opposite of the scripted one, so old settings cannot pass for
        // the new ones.
        s.repoSettings.set(settingsWith(Tier::plaintext));
        s.brokerStatus.set(sm::BrokerStatus{});
        s.capabilityNotice.set("old");
        if (c.settingsError) {
            f.scripted->scriptFailure("repo.settings", c.settingsError);
        } else {
            f.scripted->script("repo.settings", settingsWith(Tier::ciphertext));
        }
        if (c.brokerError) {
            f.scripted->scriptFailure("broker.status", c.brokerError);
        } else {
            f.scripted->script("broker.status", broker);
        }
        bool loaded = false;
        s.openSettings("a", [&] { loaded = true; });
        // These four fields are reset by the open itself, since no reply has been applied yet.
        EXPECT_EQ(*s.repoSettings, std::nullopt);
        EXPECT_EQ(*s.brokerStatus, std::nullopt);
        EXPECT_EQ(*s.brokerRender, Render::BrokerRender::pending());
        EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        f.settle();
        EXPECT_TRUE(loaded);
        // Settings first, then the broker, whatever the settings gave.
        const auto calls = f.scripted->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].method, "repo.settings");
        EXPECT_EQ(calls[1].method, "broker.status");
        EXPECT_EQ(*s.repoSettings, c.shown);
        EXPECT_EQ(*s.capabilityNotice, c.notice);
        EXPECT_EQ(*s.brokerRender, c.brokerRender);
        EXPECT_EQ(*s.brokerStatus, c.brokerShown);
        EXPECT_EQ(s.encryptionTier("a"), c.tier);
        // A failed settings call must not record a guess: the map stays without "a", although
        // encryptionTier answers plaintext for it.
        EXPECT_EQ(s.encryptionTiers->count("a"), c.settingsError ? 0u : 1u);
    }
}

// Replies of a settings panel that was left (closed, or opened for another
// project) keep only the project's tier, in either order.
TEST(SyncStorePanels, SettingsReplyForAPanelNoLongerOpenKeepsOnlyTheTier) {
    for (const bool firstReplyFirst : {true, false}) {
        SCOPED_TRACE(firstReplyFirst ? "first project's replies first" : "second project's replies first");
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        s.openSettings("a");
        // The wait makes the call of "a" number 0 before "b" asks, and answer picks the calls by
        // that position.
        ASSERT_TRUE(f.scripted->waitForCalls(1, "repo.settings"));
        s.openSettings("b");
        ASSERT_TRUE(f.scripted->waitForCalls(2, "repo.settings"));
        std::size_t brokerCalls = 0;
        // After the stale project's answer, the panel now showing still
        // waits for its own.
        const auto expectPanelOfBStillLoading = [&] {
            EXPECT_EQ(*s.repoSettings, std::nullopt);
            EXPECT_EQ(*s.brokerStatus, std::nullopt);
            EXPECT_EQ(*s.brokerRender, Render::BrokerRender::pending());
            EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        };
        // Releasing the settings makes the broker request follow, also for the project whose panel
        // was left. Both answers are given before the main queue runs, and the state is read after
        // that.
        const auto answer = [&](std::size_t which, Tier tier, const std::string& detail) {
            const auto call = f.scripted->calls("repo.settings")[which];
            f.scripted->release(call.index, settingsWith(tier));
            ASSERT_TRUE(f.scripted->waitForCalls(++brokerCalls, "broker.status"));
            for (const auto& brokerCall : f.scripted->calls("broker.status")) {
                // Matches the project and skips calls already answered, so the second round does
                // not release the first round's broker call again.
                if (!brokerCall.answered && brokerCall.arguments["repoID"] == call.arguments["repoID"]) {
                    f.scripted->release(brokerCall.index, sm::BrokerStatus{false, 0, detail});
                }
            }
            ASSERT_TRUE(f.runMain());
        };
        if (firstReplyFirst) {
            answer(0, Tier::ciphertext, "from a");
            expectPanelOfBStillLoading();
            // The tier of the project left behind is recorded even though nothing else of its
            // reply is shown.
            const std::map<std::string, Tier> tierOfA = {{"a", Tier::ciphertext}};
            EXPECT_EQ(*s.encryptionTiers, tierOfA);
            answer(1, Tier::plaintext, "from b");
        } else {
            answer(1, Tier::plaintext, "from b");
            answer(0, Tier::ciphertext, "from a");
        }
        // Either order must end the same: the panel holds what "b" answered, and the map holds
        // both tiers.
        EXPECT_EQ(*s.overlay, SyncStore::Overlay::settings("b"));
        EXPECT_EQ(*s.repoSettings, settingsWith(Tier::plaintext));
        EXPECT_EQ(*s.brokerStatus, (sm::BrokerStatus{false, 0, "from b"}));
        const std::map<std::string, Tier> tiers = {{"a", Tier::ciphertext}, {"b", Tier::plaintext}};
        EXPECT_EQ(*s.encryptionTiers, tiers);
    }
}

// The panel is closed before settling, so both replies find no panel; the count of store-wide
// change signals then shows that nothing but the tier was written.
TEST(SyncStorePanels, SettingsReplyAfterThePanelClosedUpdatesOnlyTheTier) {
    StoreFixture f;
    SyncStore& s = *f.store;
    f.scripted->script("repo.settings", settingsWith(Tier::ciphertext));
    f.scripted->script("broker.status", sm::BrokerStatus{true, 1, "held"});
    s.openSettings("a");
    s.closeOverlay();
    int writes = 0;
    // Subscribed after the close, so the writes of opening and closing are not counted.
    const auto watch = s.objectWillChange.subscribe([&] { ++writes; });
    f.settle();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(s.encryptionTier("a"), Tier::ciphertext);
    EXPECT_EQ(*s.repoSettings, std::nullopt);
    EXPECT_EQ(*s.brokerStatus, std::nullopt);
    EXPECT_EQ(*s.brokerRender, Render::BrokerRender::pending());
    EXPECT_EQ(*s.capabilityNotice, std::nullopt);
}

// The one-line notices, byte for byte.
TEST(SyncStorePanels, CapabilityNoticeTexts) {
    // Any failure other than a missing call will do; its description becomes the tail of the three
    // "unavailable" texts.
    const std::exception_ptr fault = std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
    const std::string why = described(fault);
    struct Case {
        const char* name;
        std::function<void(StoreFixture&)> load;
        std::string text;
    };
    // The dash is spelled as its three UTF-8 bytes, so the comparison does not depend on how the
    // compiler encodes it. The space after the last escape matters: a hex digit there would be
    // read as part of the escape.
    const std::vector<Case> cases = {
        {"reviews, unsupported",
         [](StoreFixture& f) {
             f.scripted->scriptFailure("review.list", unsupported());
             f.store->openReviews("a");
         },
         "Review is not available on this daemon \xE2\x80\x94 review on the web."},
        {"reviews, other failure",
         [&](StoreFixture& f) {
             f.scripted->scriptFailure("review.list", fault);
             f.store->openReviews("a");
         },
         "Review unavailable: " + why},
        {"search, unsupported",
         [](StoreFixture& f) {
             f.scripted->scriptFailure("omni.search", unsupported());
             // No panel is opened first: the notice is published with no search panel showing.
             f.store->search("a", "q");
         },
         "Search is not available on this daemon \xE2\x80\x94 search on the web."},
        {"search, other failure",
         [&](StoreFixture& f) {
             f.scripted->scriptFailure("omni.search", fault);
             f.store->search("a", "q");
         },
         "Search unavailable: " + why},
        {"settings, failure",
         [&](StoreFixture& f) {
             f.scripted->scriptFailure("repo.settings", fault);
             // The broker request follows even when the settings fail, so it needs an answer too,
             // and that answer must not wipe the settings notice.
             f.scripted->script("broker.status", sm::BrokerStatus{});
             f.store->openSettings("a");
         },
         "Settings unavailable: " + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        c.load(f);
        f.settle();
        EXPECT_EQ(*f.store->capabilityNotice, c.text);
    }
}

// --- Transfer history ---

TEST(SyncStorePanels, TransferHistoryAsksForAtMost200AndPublishesWhateverIsOpen) {
    // Project "b" comes before "a" and the older time before the newer, so sorting by id or newest
    // first would break the expected order.
    const std::vector<sm::ActivityHistoryEntry> entries = {
        {"b", sm::SyncActivityEvent{sm::SyncDirection::down, 2, 20, sm::UnixTime{200}}},
        {"a", sm::SyncActivityEvent{sm::SyncDirection::up, 1, 10, sm::UnixTime{300}}},
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        SyncStore::HistoryLoadState expected;
    };
    // The worker's text decides: "unsupported method" is taken for an older daemon, whereas "disk
    // full" is an ordinary failure and keeps its description.
    const std::vector<Case> cases = {
        {"entries in the worker's order", nullptr, SyncStore::HistoryLoadState::loaded(entries)},
        {"client lacks the call", unsupported(), SyncStore::HistoryLoadState::olderDaemon()},
        {"worker lacks the call", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("unsupported method")),
         SyncStore::HistoryLoadState::olderDaemon()},
        {"worker fault", workerFault(), SyncStore::HistoryLoadState::failed(described(workerFault()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        if (c.error) {
            f.scripted->scriptFailure("activity.history", c.error);
        } else {
            f.scripted->script("activity.history", entries);
        }
        s.historyLoad.set(SyncStore::HistoryLoadState::failed("earlier"));
        bool loaded = false;
        s.openTransferHistory([&] { loaded = true; });
        EXPECT_EQ(*s.overlay, SyncStore::Overlay::transferHistory());
        // Only one main-queue task is run, to catch the loading state before the result replaces
        // it.
        ASSERT_TRUE(f.main->runNext());
        EXPECT_EQ(*s.historyLoad, SyncStore::HistoryLoadState::loading());
        // With another panel open by the time the result is applied, the history must still be
        // stored.
        s.openRecover("a");
        f.settle();
        EXPECT_TRUE(loaded);
        EXPECT_EQ(*s.historyLoad, c.expected);
        ASSERT_EQ(f.scripted->calls("activity.history").size(), 1u);
        // The limit travels with the request, so the worker is the one told to cut the list.
        EXPECT_EQ(f.scripted->calls("activity.history")[0].arguments["limit"], 200);
    }
}

// --- Encryption tiers ---

// Answers every settings call as it arrives: ciphertext for the projects in
// `encrypted`, a failure for those in `failing`, plaintext otherwise.
struct TierWorker {
    std::set<std::string> encrypted;
    // Checked first, so an id in both sets fails.
    std::set<std::string> failing;

    // Replies are scripted by position and carry no project id, so order must be the order in
    // which the store will ask. For {"a", "b"} with "b" encrypted this scripts plaintext and then
    // ciphertext.
    void scriptFor(StoreFixture& f, const std::vector<std::string>& order) const {
        for (const auto& id : order) {
            if (failing.contains(id)) {
                f.scripted->scriptFailure("repo.settings", workerFault());
            } else {
                f.scripted->script("repo.settings", settingsWith(encrypted.contains(id) ? Tier::ciphertext
                                                                                        : Tier::plaintext));
            }
        }
    }
};

// The new map holds the listed projects and no others. In the last case both queries fail: "a"
// keeps its earlier ciphertext, "b" has no earlier tier and is entered as plaintext, and "gone"
// drops out because it is no longer listed.
TEST(SyncStorePanels, TierRefreshRebuildsTheMapFromTheListedProjects) {
    using Tiers = std::map<std::string, Tier>;
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        Tiers before;
        TierWorker worker;
        Tiers after;
    };
    const std::vector<Case> cases = {
        {"no projects", {}, {{"gone", Tier::ciphertext}}, {}, {}},
        {"answers replace what was known", {"a", "b"}, {{"a", Tier::ciphertext}}, {{"b"}, {}},
         {{"a", Tier::plaintext}, {"b", Tier::ciphertext}}},
        {"a failed query keeps the earlier tier", {"a", "b"}, {{"a", Tier::ciphertext}, {"gone", Tier::ciphertext}},
         {{}, {"a", "b"}}, {{"a", Tier::ciphertext}, {"b", Tier::plaintext}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        std::vector<sm::RepoStatus> listed;
        for (const auto& id : c.listed) listed.push_back(project(id));
        s.repos.set(listed);
        s.encryptionTiers.set(c.before);
        // The scripted order matches the listing, as scriptFor needs.
        c.worker.scriptFor(f, c.listed);
        // Created after the old map is planted, so that write is not counted.
        WriteCount<std::map<std::string, Tier>> writes(s.encryptionTiers);
        bool done = false;
        s.refreshEncryptionTiers([&] { done = true; });
        f.settle();
        EXPECT_TRUE(done);
        EXPECT_EQ(writes.count, 1u);  // the whole map at once, even when empty
        EXPECT_EQ(*s.encryptionTiers, c.after);
        std::vector<std::string> asked;
        for (const auto& call : f.scripted->calls("repo.settings")) asked.push_back(call.arguments["repoID"]);
        // One query for each listed project, in listing order, and none for a project known only
        // from the old map.
        EXPECT_EQ(asked, c.listed);
    }
}

// The storm: snapshots arrive while a pass waits on the worker. One pass runs
// at a time and one more answers every request made meanwhile; the map
// published last is that of the list as it was last.
TEST(SyncStorePanels, SnapshotsDuringATierPassCauseOneMorePassOverTheLatestList) {
    StoreFixture f(StoreFixture::Calls::threads);
    SyncStore& s = *f.store;
    // Gives "c" a known tier that must be gone at the end, when the list no longer holds it.
    s.encryptionTiers.set({{"c", Tier::ciphertext}});
    s.applyRepoSnapshot({project("a"), project("b"), project("c")});
    ASSERT_TRUE(f.runMain());  // the snapshot's refresh: the first pass asks for "a"
    ASSERT_TRUE(f.scripted->waitForCalls(1, "repo.settings"));

    int answered = 0;
    std::vector<std::string> asked;
    // How many worker calls had been answered when the first of the 30 requests completed; 3 would
    // mean that the pass already running had wrongly answered it.
    std::optional<std::size_t> askedWhenFirstAnswered;
    for (int i = 0; i < 30; ++i) {
        std::vector<sm::RepoStatus> list = {project("a"), project("b")};
        // The last snapshot brings in "d" and drops "b", so a pass over any earlier list would ask
        // for different projects.
        if (i == 29) list = {project("d"), project("a")};
        s.applyRepoSnapshot(list);
        s.refreshEncryptionTiers([&] {
            if (answered++ == 0) askedWhenFirstAnswered = asked.size();
        });
    }
    // Lets the store take in the whole burst while the query for "a" is still held, so no pass can
    // end in between.
    f.main->runAll();

    while (answered < 30) {
        const auto held = f.scripted->heldCall("repo.settings");
        // Fails the test when requests are still open but no call is waiting; without it the loop
        // would have nothing to release.
        ASSERT_TRUE(held);
        const auto call = f.scripted->calls()[*held];
        const std::string id = call.arguments["repoID"];
        asked.push_back(id);
        // A failure in the middle of a pass must not end it: "c" is asked next all the same.
        if (id == "b") {
            f.scripted->releaseError(*held, sm::DaemonError::daemonUnreachable());
        } else {
            f.scripted->release(*held, settingsWith(id == "a" ? Tier::plaintext : Tier::ciphertext));
        }
        ASSERT_TRUE(f.runMain());
    }
    // The first pass finishes the list it began with, a, b, c, although the listing has changed
    // since; the second takes only the latest list, d, a. The 29 snapshots in between cause no
    // queries of their own.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    // Requests made while the first pass ran are answered by the second.
    EXPECT_EQ(askedWhenFirstAnswered, 5u);
    // No call is left waiting in the worker, so the tiers below are final as far as the requests
    // made can tell.
    EXPECT_EQ(f.scripted->heldCount(), 0u);
    // No third pass: one would reach the worker from the pool, later.
    EXPECT_FALSE(f.scripted->waitForCalls(asked.size() + 1, "repo.settings", noFurtherCallWithin));
    const std::map<std::string, Tier> tiers = {{"a", Tier::plaintext}, {"d", Tier::ciphertext}};
    EXPECT_EQ(*s.encryptionTiers, tiers);
    // "b" and "c" are no longer in the map, and an absent project reads as plaintext, even "c",
    // which the first pass found encrypted.
    EXPECT_EQ(s.encryptionTier("b"), Tier::plaintext);
    EXPECT_EQ(s.encryptionTier("c"), Tier::plaintext);
}

// Requests made while the second pass runs are all answered by exactly one
// more pass; without any, the second pass is the last.
TEST(SyncStorePanels, RequestsDuringTheSecondTierPassCauseExactlyOneMore) {
    struct Case {
        const char* name;
        int requestsDuringSecond;
        std::size_t passes;
    };
    // One request or four during the second pass both lead to 3 passes, since the requests share
    // the pass that follows.
    const std::vector<Case> cases = {
        {"none", 0, 2},
        {"one", 1, 3},
        {"several", 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        // With a single project each pass makes exactly one call, so counting calls counts passes.
        s.repos.set({project("a")});
        int answered = 0;
        const auto request = [&] { s.refreshEncryptionTiers([&] { ++answered; }); };
        request();  // the first pass asks for "a"
        ASSERT_TRUE(f.scripted->waitForCalls(1, "repo.settings"));
        request();  // answered by the second pass
        ASSERT_TRUE(f.scripted->releaseNext("repo.settings", settingsWith(Tier::ciphertext)));
        ASSERT_TRUE(f.runMain());  // the first pass ends, the second asks
        ASSERT_TRUE(f.scripted->waitForCalls(2, "repo.settings"));
        // Only the first request is answered by now; the one made while its pass ran waits for the
        // second pass to end.
        EXPECT_EQ(answered, 1);
        for (int i = 0; i < c.requestsDuringSecond; ++i) request();
        // The first pass is already over. In the case "one" the loop sees 2 calls against 1,
        // releases the second, then sees 3 against 2, releases the third, and stops at 3.
        std::size_t passes = 1;
        while (f.scripted->callCount("repo.settings") > passes) {
            ASSERT_TRUE(f.scripted->releaseNext("repo.settings", settingsWith(Tier::ciphertext)));
            ASSERT_TRUE(f.runMain());
            ++passes;
            // A pass that is due reaches the worker from the pool: wait for
            // it before deciding there is none.
            f.scripted->waitForCalls(passes + 1, "repo.settings", noFurtherCallWithin);
        }
        EXPECT_EQ(passes, c.passes);
        // No request is lost or answered twice: the two made at the start plus those of the second
        // pass, so 6 in the case "several".
        EXPECT_EQ(answered, 2 + c.requestsDuringSecond);
        EXPECT_EQ(f.scripted->heldCount(), 0u);
    }
}

// When the listing fails, the store reconnects and takes its projects from there; on both paths
// the tiers of the resulting list are loaded before the completion is checked.
TEST(SyncStorePanels, RefreshReposAppliesTheListOrReconnectsThenRefreshesTheTiers) {
    for (const bool listingFails : {false, true}) {
        SCOPED_TRACE(listingFails ? "listing fails" : "listing answers");
        StoreFixture f;
        SyncStore& s = *f.store;
        if (listingFails) {
            f.scripted->scriptFailure("repo.list", workerFault());
            // The reconnect's listing.
            f.scripted->script("sync.status", std::vector{project("b")});
        } else {
            // "a" is listed twice, and the store must keep the first entry only, in the listing's
            // order.
            f.scripted->script("repo.list", std::vector{project("a"), project("b"), project("a")});
        }
        // More answers than either path has projects, so the test does not fix how many times the
        // tiers are asked for.
        for (int i = 0; i < 4; ++i) f.scripted->script("repo.settings", settingsWith(Tier::ciphertext));
        bool done = false;
        s.refreshRepos([&] { done = true; });
        f.settle();
        EXPECT_TRUE(done);
        if (listingFails) {
            EXPECT_EQ(*s.repos, std::vector{project("b")});
            EXPECT_EQ(f.scripted->callCount("sync.status"), 1u);
            // The reconnect succeeded, so the failed listing must not remain as an error.
            EXPECT_EQ(*s.lastError, std::nullopt);
            const std::map<std::string, Tier> tiers = {{"b", Tier::ciphertext}};
            EXPECT_EQ(*s.encryptionTiers, tiers);
        } else {
            EXPECT_EQ(*s.repos, (std::vector{project("a"), project("b")}));
            // A listing that answers must not cause a reconnect.
            EXPECT_EQ(f.scripted->callCount("sync.status"), 0u);
            const std::map<std::string, Tier> tiers = {{"a", Tier::ciphertext}, {"b", Tier::ciphertext}};
            EXPECT_EQ(*s.encryptionTiers, tiers);
        }
    }
}

}  // namespace panels_suite
