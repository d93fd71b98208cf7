// The listing sessions a view keeps open: cancelled only by a token of their
// view, evicted idle the longest beyond the session limit, kept on their own
// view after a rebind, dropped once idle beyond the limit, and their pins
// released when the view goes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

TEST_F(GenerationFileProviderViewTest, CancelEndsOnlyASessionWhoseViewMatches) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    PageTokenPayload mismatched = decodePageToken(*first.nextPageToken);
    mismatched.view = viewB;

    // A token naming another view leaves the session and its pin alone.
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(encodeOpaqueToken(mismatched)); }), Case::expiredPageToken);
    EXPECT_EQ(view->openSessionCount(), 1u);
    EXPECT_EQ(backing->unreleasedCount(), 1u);
    EXPECT_EQ(ids(view->enumerate("root", first.nextPageToken)), (std::vector<std::string>{"f-1", "f-2"}));

    // The version and folder are not compared; the pin is released at once.
    PageTokenPayload otherFolder = decodePageToken(*first.nextPageToken);
    otherFolder.containerLogicalID = "elsewhere";
    otherFolder.version = 7;
    view->cancelEnumeration(encodeOpaqueToken(otherFolder));
    EXPECT_EQ(view->openSessionCount(), 0u);
    EXPECT_EQ(backing->unreleasedCount(), 0u);
    EXPECT_EQ(errorOf([&] { view->enumerate("root", first.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(*first.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration("garbled"); }), Case::malformedToken);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, OpeningBeyondTheSessionLimitEvictsTheSessionIdleTheLongest) {
    auto view = boundView(1, {2, GenerationFileProviderView::defaultSessionIdleMillis});
    const auto oldest = view->enumerate("root", std::nullopt);
    clock->advance(std::chrono::milliseconds(1));
    const auto used = view->enumerate("other", std::nullopt);
    clock->advance(std::chrono::milliseconds(1));
    // Using the oldest session makes the other one the longest idle.
    const auto oldestNext = view->enumerate("root", oldest.nextPageToken);
    clock->advance(std::chrono::milliseconds(1));
    const auto third = view->enumerate("root", std::nullopt);

    EXPECT_EQ(view->openSessionCount(), 2u);
    EXPECT_EQ(errorOf([&] { view->enumerate("other", used.nextPageToken); }), Case::expiredPageToken);
    EXPECT_NO_THROW(view->enumerate("root", oldestNext.nextPageToken));
    EXPECT_NO_THROW(view->enumerate("root", third.nextPageToken));
    // The evicted pin is released in a separate task, exactly once.
    EXPECT_EQ(backing->releaseCount("pin-3"), 0);
    releases->runAll();
    EXPECT_EQ(backing->releaseCount("pin-3"), 1);
    view.reset();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, AListingThatFitsItsFirstPageEvictsNoOpenListing) {
    auto view = boundView(2, {1, GenerationFileProviderView::defaultSessionIdleMillis});
    const auto open = view->enumerate("root", std::nullopt);
    ASSERT_TRUE(open.nextPageToken);
    // An empty folder and a folder of exactly one page, at the session limit.
    for (const std::string folder : {"empty", "other"}) {
        clock->advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(view->enumerate(folder, std::nullopt).nextPageToken) << folder;
        EXPECT_EQ(view->openSessionCount(), 1u) << folder;
    }
    EXPECT_EQ(ids(view->enumerate("root", open.nextPageToken)), (std::vector<std::string>{"f-1", "f-2"}));
    // A listing that does stay open still makes room.
    const auto next = view->enumerate("root", std::nullopt);
    EXPECT_EQ(view->openSessionCount(), 1u);
    EXPECT_EQ(errorOf([&] { view->enumerate("root", open.nextPageToken); }), Case::expiredPageToken);
    EXPECT_NO_THROW(view->enumerate("root", next.nextPageToken));
    releases->runAll();
    view.reset();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, AnOpenListingKeepsPagingItsOwnViewAfterARebind) {
    auto view = boundView(2);
    const auto first = view->enumerate("root", std::nullopt);
    backing->current = viewB;
    view->rebind("callback-1", viewA.viewHash, viewB);
    ASSERT_EQ(view->currentView(), viewB);

    const auto second = view->enumerate("root", first.nextPageToken);
    EXPECT_EQ(ids(second), (std::vector<std::string>{"f-1", "f-2"}));
    for (const auto& bound : second.items) EXPECT_EQ(bound.view, viewA);
    EXPECT_EQ(second.anchor, first.anchor);
    EXPECT_EQ(decodePageToken(*second.nextPageToken).view, viewA);
    // A new listing is of the new view.
    EXPECT_EQ(view->enumerate("other", std::nullopt).anchor, encodeOpaqueToken(AnchorPayload{1, "other", viewB}));
    view.reset();
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, SessionsIdleBeyondTheLimitAreDropped) {
    const std::int64_t idle = 1000;
    auto view = boundView(2, {GenerationFileProviderView::defaultMaximumOpenSessions, idle});
    const auto stale = view->enumerate("root", std::nullopt);
    clock->advance(std::chrono::milliseconds(idle));
    view->enumerate("empty", std::nullopt);  // idle exactly the limit: kept
    EXPECT_EQ(view->openSessionCount(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(errorOf([&] { view->enumerate("root", stale.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(*stale.nextPageToken); }), Case::expiredPageToken);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, PagingASessionKeepsItFromGoingIdle) {
    const std::int64_t idle = 1000;
    auto view = boundView(1, {GenerationFileProviderView::defaultMaximumOpenSessions, idle});
    auto page = view->enumerate("root", std::nullopt);
    // Three pages, each within the idle limit of the one before, span more
    // than the limit since the listing began.
    for (int step = 0; step < 3; ++step) {
        clock->advance(std::chrono::milliseconds(idle));
        page = view->enumerate("root", page.nextPageToken);
        ASSERT_TRUE(page.nextPageToken) << step;
    }
    EXPECT_EQ(ids(page), (std::vector<std::string>{"f-2"}));
    clock->advance(std::chrono::milliseconds(idle + 1));
    EXPECT_EQ(errorOf([&] { view->enumerate("root", page.nextPageToken); }), Case::expiredPageToken);
    EXPECT_EQ(view->openSessionCount(), 0u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, DestroyingTheViewReleasesEveryOpenPinOnce) {
    backing->items["f-1"] = viewTestFile("f-1", "root", "a.txt");
    auto view = boundView(1);
    view->enumerate("root", std::nullopt);
    view->enumerate("other", std::nullopt);
    view->metadata("f-1");  // released in a separate task, still pending
    EXPECT_EQ(view->openSessionCount(), 2u);
    view.reset();
    EXPECT_EQ(backing->unreleasedCount(), 1u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
