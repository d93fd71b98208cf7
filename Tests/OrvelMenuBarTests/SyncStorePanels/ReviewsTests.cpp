// The reviews panel: what a load shows by the worker's answer, replies for
// a panel no longer open, and a decision that updates the list in place.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// What a reviews load shows, by the worker's answer.
TEST(SyncStorePanels, ReviewsLoadShowsTheListOrTheNoticeOfItsFailure) {
    // A case sets either `reviews` or `error`, and the loop scripts whichever is present.
    // `render`, `list` and `notice` are three separate fields of the store, which have to agree
    // after the load.
    struct Case {
        const char* name;
        std::optional<std::vector<sm::ReviewSummary>> reviews;
        std::exception_ptr error;
        Render::ReviewsRender render;
        std::vector<sm::ReviewSummary> list;
        std::optional<std::string> notice;
    };
    const std::string fallback = "Review is not available on this daemon \u2014 review on the web.";
    // A client that lacks the call and a worker that does not know it end in the same web
    // fallback, while another fault keeps its description in the notice. An empty answer is still
    // a list render, not a notice.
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
        // Stale values make the reset visible: without them an empty list and a missing notice
        // would also pass if openReviews cleared nothing.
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
        // The checks above have to come before this call, because settling lets the scripted
        // answer through and ends the pending state.
        f.settle();
        EXPECT_TRUE(loaded);
        EXPECT_EQ(*s.reviewsRender, c.render);
        EXPECT_EQ(*s.reviewList, c.list);
        EXPECT_EQ(*s.capabilityNotice, c.notice);
        // Asserted rather than expected, since the next line indexes the first call.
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
    // In the closed case there is no second request, so `firstReplyFirst` merely puts the step
    // that does nothing last.
    const std::vector<Case> cases = {
        {"second project's reply first", false, false},
        {"first project's reply first", true, false},
        {"panel closed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f(StoreFixture::Calls::threads);
        SyncStore& s = *f.store;
        int loads = 0;
        s.openReviews("a", [&] { ++loads; });
        // Calls are made from other threads here, so the test waits until the request has arrived
        // before it reads its index or starts the next one. That also fixes which request is
        // first.
        ASSERT_TRUE(f.scripted->waitForCalls(1, "review.list"));
        // Replies are released by the index the call itself carries, not by its place in the list
        // filtered by method.
        const std::size_t first = f.scripted->calls("review.list")[0].index;
        if (c.closeInstead) {
            s.closeOverlay();
        } else {
            s.openReviews("b", [&] { ++loads; });
            ASSERT_TRUE(f.scripted->waitForCalls(2, "review.list"));
        }
        // Tells releaseFirst which state the stale reply must leave alone: the pending, empty
        // panel, or the list that "b" has already received.
        bool secondReleased = false;
        // The lambda returns void, as ASSERT_TRUE requires, and a failed assertion leaves just the
        // lambda, so the checks at the end of the case still run.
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
        // The completion runs for a stale reply too, although nothing is published. Two opened
        // panels therefore give 2, and a single one that was closed gives 1.
        EXPECT_EQ(loads, c.closeInstead ? 1 : 2);
        if (c.closeInstead) {
            EXPECT_EQ(*s.overlay, std::nullopt);
            EXPECT_TRUE(s.reviewList->empty());
            // Closing leaves the render as the load had set it, and the late reply does not move
            // it on from pending.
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
    // The list render starts out empty although the list holds four reviews. A render of the new
    // list afterwards can therefore come only from the decision, and an untouched one is
    // recognised after a failure.
    const std::vector<Case> cases = {
        {"list render", Render::ReviewsRender::list({}), false},
        {"fallback render", Render::ReviewsRender::webFallback("fallback"), false},
        {"error render", Render::ReviewsRender::unavailable("Review unavailable: x"), false},
        {"decision fails", Render::ReviewsRender::list({}), true},
    };
    // "r2" appears twice, so replacing just the first match would fail: r1, r2, r3, r2 must become
    // r1, decided, r3, decided, with the order and the length kept.
    const std::vector<sm::ReviewSummary> before = {review("r1"), review("r2"), review("r3"), review("r2")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        s.reviewList.set(before);
        s.reviewsRender.set(c.renderBefore);
        // The worker's answer has the same id but another status, so the test can tell the
        // returned review from the entry it replaces.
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
        const auto arguments = f.scripted->calls("review.submit")[0].arguments;
        EXPECT_EQ(arguments["repoID"], "a");
        EXPECT_EQ(arguments["reviewId"], "r2");
        EXPECT_EQ(arguments["decision"], "approve");
        // No note was passed to submitReview, and the argument is then null rather than an empty
        // text.
        EXPECT_TRUE(arguments["note"].is_null());
        if (c.fails) {
            // A failed decision is reported through `lastError` and changes neither the list nor
            // its render. The completion has run all the same.
            EXPECT_EQ(*s.reviewList, before);
            EXPECT_EQ(*s.lastError, "Review action failed: " + described(workerFault()));
            EXPECT_EQ(*s.reviewsRender, c.renderBefore);
            continue;
        }
        const std::vector<sm::ReviewSummary> after = {review("r1"), decided, review("r3"), decided};
        EXPECT_EQ(*s.reviewList, after);
        EXPECT_EQ(*s.lastError, std::nullopt);
        // The branch follows the render before the decision: a list render is rebuilt from the new
        // entries, while a fallback or an error stays on show even though the list beneath it has
        // changed.
        if (std::holds_alternative<Render::ReviewsRender::List>(c.renderBefore.value)) {
            EXPECT_EQ(*s.reviewsRender, Render::ReviewsRender::list(after));
        } else {
            EXPECT_EQ(*s.reviewsRender, c.renderBefore);
        }
    }
}

}  // namespace panels_suite
