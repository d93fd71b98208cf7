/*
 * Builds a store over a scripted worker and compares its fields with their starting values, once
 * for a live client and once for a demonstration one, then checks that the fixture has no queued
 * task and no recorded worker call. A second test needs no store: it compares the overlay values
 * with one another and reads their payloads back by type. Both work on public members, so a
 * changed default or a new overlay case has to be entered here by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace {

using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// Every field of a new store, in declaration order, for a live and a
// demonstration client. Construction starts nothing and calls no worker.
TEST(SyncStoreState, EveryFieldStartsAtItsValue) {
    // The demo badge is the one expected value that depends on this flag; the other expectations
    // are the same in both passes.
    for (const bool isDemo : {false, true}) {
        SCOPED_TRACE(isDemo ? "demonstration worker" : "live worker");
        StoreFixture f(StoreFixture::Calls::manual, nullptr, isDemo);
        const SyncStore& s = *f.store;

        // Fields read through * or -> are wrappers around a value, which other tests watch for
        // writes; fields such as client, token and isStarting are plain members.
        EXPECT_TRUE(s.repos->empty());
        // The expected value comes from the reducer itself, run on no projects, so a store without
        // projects shows what an empty list would give.
        EXPECT_EQ(*s.aggregate, sm::MenuBarReducer::aggregate({}));
        EXPECT_EQ(s.aggregate->total, 0);
        EXPECT_EQ(*s.lastError, std::nullopt);
        EXPECT_EQ(*s.demoBadge, sm::DemoBadge{isDemo});
        EXPECT_EQ(s.client, f.client);
        EXPECT_EQ(s.token, nullptr);
        EXPECT_FALSE(s.isStarting);
        EXPECT_EQ(*s.overlay, std::nullopt);
        EXPECT_EQ(*s.historyLoad, SyncStore::HistoryLoadState::loading());
        EXPECT_TRUE(s.dropdownHits->empty());
        EXPECT_EQ(*s.dropdownQuery, "");
        EXPECT_FALSE(*s.dropdownSearching);
        EXPECT_EQ(*s.dropdownNotice, std::nullopt);
        EXPECT_EQ(s.dropdownGeneration, 0);
        EXPECT_FALSE(*s.daemonUnreachable);
        EXPECT_EQ(*s.timelineWindow, std::nullopt);
        EXPECT_EQ(*s.timelineMotion, std::nullopt);
        EXPECT_FALSE(*s.timelineLoading);
        EXPECT_EQ(s.timelineCache, sm::MilestoneWindowCache{});
        EXPECT_EQ(s.timelineMomentumTask, nullptr);
        // Loads count up from here: two calls of loadTimeline leave 2, and a reply to an earlier
        // one is dropped.
        EXPECT_EQ(s.timelineLoadGeneration, 0);
        EXPECT_EQ(s.timelineRevalidatingRepoID, std::nullopt);
        EXPECT_EQ(*s.timelineLineDiff, sm::TimelineLineDiffPresentation::legacy());
        EXPECT_EQ(s.lineDiff, sm::LineDiffLoadSession{});
        EXPECT_EQ(s.lineDiffDebounceTask, nullptr);
        EXPECT_EQ(s.lineDiffDebounceRepoID, std::nullopt);
        EXPECT_EQ(s.lineDiffLoadTask, nullptr);
        EXPECT_EQ(s.lineDiffLoadRepoID, std::nullopt);
        // This is also the limit sent with a timeline.milestones request.
        EXPECT_EQ(s.pageSize, 50);
        EXPECT_EQ(*s.restorePhase, sm::RestorePhase::idle());
        EXPECT_EQ(*s.lastRestore, std::nullopt);
        EXPECT_TRUE(s.ghostHits->empty());
        EXPECT_EQ(*s.ghostQuery, "");
        EXPECT_TRUE(s.reviewList->empty());
        EXPECT_EQ(*s.reviewsRender, sm::DesktopSurfaceReducer::ReviewsRender::pending());
        EXPECT_TRUE(s.searchHits->empty());
        EXPECT_EQ(*s.searchQuery, "");
        EXPECT_EQ(*s.searchRender, sm::DesktopSurfaceReducer::SearchRender::prompt());
        EXPECT_EQ(*s.repoSettings, std::nullopt);
        EXPECT_EQ(*s.brokerStatus, std::nullopt);
        EXPECT_EQ(*s.brokerRender, sm::DesktopSurfaceReducer::BrokerRender::pending());
        EXPECT_TRUE(s.encryptionTiers->empty());
        EXPECT_EQ(*s.capabilityNotice, std::nullopt);
        EXPECT_EQ(*s.lastConflictResolution, std::nullopt);
        EXPECT_FALSE(*s.addingRepo);
        EXPECT_EQ(*s.onboarding, sm::OnboardingChecklist::from(sm::OnboardingFacts::initial));
        EXPECT_FALSE(*s.showOnboarding);
        EXPECT_FALSE(s.onboardingPresentedOnce);
        EXPECT_FALSE(s.onboardingOpenedAutomatically);
        EXPECT_FALSE(s.observedEditEver);
        EXPECT_FALSE(s.observedRunEver);
        EXPECT_EQ(*s.removingRepo, std::nullopt);

        // Settling first matters: a worker call made from a queued task would not yet be in the
        // list checked next.
        EXPECT_EQ(f.settle(), 0u) << "construction posts no task";
        EXPECT_TRUE(f.scripted->calls().empty());
    }
}

// Overlays are equal exactly when case and payload are equal.
TEST(SyncStoreState, OverlaysCompareByCaseAndPayload) {
    using Overlay = SyncStore::Overlay;
    // Entries differ from a neighbour in one respect at a time: the case with the same payload,
    // the payload with the same case, or one half of a drive and project pair, including a missing
    // project.
    const std::vector<Overlay> distinct{
        Overlay::timeTravel("a"),       Overlay::timeTravel("b"),
        Overlay::resolveConflicts("a"), Overlay::recover("a"),
        Overlay::reviews("a"),          Overlay::search("a"),
        Overlay::settings("a"),         Overlay::encryptDrive("/d", std::nullopt),
        Overlay::encryptDrive("/d", "a"), Overlay::encryptDrive("/e", "a"),
        Overlay::addThisMac("a"),       Overlay::recoverDriveKey("/d"),
        Overlay::transferHistory(),
    };
    // The full square is compared, so equality is tested in both orders and on the diagonal, where
    // an overlay must equal itself.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = 0; j < distinct.size(); ++j) {
            EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << " vs " << j;
        }
    }
    // Separately built payloads compare by their text, whether given as a literal or as a
    // std::string.
    EXPECT_EQ(Overlay::encryptDrive("/d", "a"), Overlay::encryptDrive("/d", std::string("a")));
    // as() gives a pointer to the payload when the case matches and null otherwise, so this must
    // hold before the next line dereferences it.
    ASSERT_NE(Overlay::timeTravel("a").as<Overlay::TimeTravel>(), nullptr);
    EXPECT_EQ(Overlay::timeTravel("a").as<Overlay::TimeTravel>()->repoID, "a");
    EXPECT_EQ(Overlay::timeTravel("a").as<Overlay::Recover>(), nullptr);
}

}  // namespace
