#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/TimelineFixtures.hpp"

namespace {

using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::lineDiffFor;
using orvel::test_support::listedRepo;
using orvel::test_support::milestonePage;
using orvel::test_support::TimelineStoreFixture;
using orvel::test_support::WriteCounter;
namespace sm = orvel::sync_model;
using Phase = sm::TimelineScrubMotion::Phase;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds frame{16'666'667};

// Projects without line diffs, so that only the timeline talks to the worker.
std::vector<sm::RepoStatus> plainRepos() { return {listedRepo("a", false), listedRepo("b", false)}; }

bool isCached(const SyncStore& store, const std::string& repoID) {
    return store.timelineCache.lookup(repoID).lookupCase == sm::MilestoneWindowCache::Lookup::Case::cached;
}

// Released at 5.0 after a drag to the middle of 101 milestones, the thumb
// coasts at 3.0, one frame per 16,666,667 ns of the store's timer, and stops
// on the 17th frame at the end with the last milestone selected.
TEST(SyncStoreTimeline, MomentumCoastsFrameByFrameUntilTheEnd) {
    TimelineStoreFixture f;
    f.list(plainRepos());
    f.open("a", milestonePage("m", 101));
    SyncStore& s = *f.store;

    s.scrubTimeline(0.5);
    EXPECT_EQ((*s.timelineWindow)->selectedIndex(), 50);
    s.startTimelineMomentum(5.0);
    EXPECT_EQ(*s.timelineMotion, (sm::TimelineScrubMotion{0.5, 3.0, Phase::coasting}));
    ASSERT_NE(s.timelineMomentumTask, nullptr);

    f.advance(frame - 1ns);
    EXPECT_EQ((*s.timelineMotion)->fraction, 0.5) << "no frame before its time";
    f.advance(1ns);
    EXPECT_EQ((*s.timelineMotion)->fraction, 0.5483697612262867);
    EXPECT_EQ((*s.timelineMotion)->velocity, 2.8065209550948533);
    EXPECT_EQ((*s.timelineMotion)->phase, Phase::coasting);

    for (int frameNumber = 2; frameNumber <= 16; ++frameNumber) {
        SCOPED_TRACE(frameNumber);
        f.advance(frame);
        ASSERT_EQ((*s.timelineMotion)->phase, Phase::coasting);
        EXPECT_LT((*s.timelineMotion)->fraction, 1.0);
        EXPECT_EQ((*s.timelineWindow)->selectedIndex(), std::lround(100 * (*s.timelineMotion)->fraction));
        EXPECT_NE(s.timelineMomentumTask, nullptr);
    }
    f.advance(frame);
    EXPECT_EQ(*s.timelineMotion, (sm::TimelineScrubMotion{1.0, 0, Phase::idle}));
    EXPECT_EQ((*s.timelineWindow)->selectedIndex(), 100);
    EXPECT_EQ(s.timelineMomentumTask, nullptr);
    EXPECT_EQ(f.timer->pendingCount(), 0u) << "the loop ended";
    EXPECT_EQ(f.scripted->callCount("timeline.milestones"), 1u) << "a fully loaded window fetches nothing more";
    EXPECT_EQ(s.timelineCache.window("a"), *s.timelineWindow);
}

struct ReleaseCase {
    const char* name;
    double velocity;
    sm::TimelineScrubMotion motion;
    bool coasts;
};

// A release snaps to the nearest milestone when too slow (or not a number)
// and coasts with the velocity clamped to -3 ... 3 otherwise.
TEST(SyncStoreTimeline, ReleaseSnapsWhenSlowAndCoastsAtAtMostThree) {
    const ReleaseCase cases[] = {
        {"too slow", 0.01, {0.3, 0, Phase::idle}, false},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), {0.3, 0, Phase::idle}, false},
        {"just fast enough", 0.015, {0.33, 0.015, Phase::coasting}, true},
        {"fast", 5.0, {0.33, 3.0, Phase::coasting}, true},
        {"fast backwards", -5.0, {0.33, -3.0, Phase::coasting}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        f.list(plainRepos());
        f.open("a", milestonePage("m", 11));
        SyncStore& s = *f.store;
        s.scrubTimeline(0.33);
        s.startTimelineMomentum(c.velocity);
        EXPECT_EQ(*s.timelineMotion, c.motion);
        EXPECT_EQ((*s.timelineWindow)->selectedIndex(), 3);
        EXPECT_EQ(s.timelineMomentumTask != nullptr, c.coasts);
        EXPECT_EQ(f.timer->pendingCount(), c.coasts ? 1u : 0u) << "a frame is waiting only for a coast";
    }
}

struct CancelCase {
    const char* name;
    std::function<void(SyncStore&)> cancel;
    bool afterTheFrameWoke;  // the frame's wake is already queued on the main executor
};

// Whatever ends a coast, the coast publishes nothing afterwards and its loop
// ends, also when its next frame had already woken.
TEST(SyncStoreTimeline, AnEndedCoastPublishesNothingMore) {
    const CancelCase cases[] = {
        {"stopped", [](SyncStore& s) { s.cancelTimelineMomentum(); }, false},
        {"stopped after the frame woke", [](SyncStore& s) { s.cancelTimelineMomentum(); }, true},
        {"dragged", [](SyncStore& s) { s.scrubTimeline(0.2); }, false},
        {"stepped", [](SyncStore& s) { s.stepTimeline(1); }, true},
        {"released again slowly", [](SyncStore& s) { s.startTimelineMomentum(0.0); }, false},
        {"reloaded from the cache", [](SyncStore& s) { s.loadTimeline("a"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        f.list(plainRepos());
        f.open("a", milestonePage("m", 101));
        SyncStore& s = *f.store;
        s.scrubTimeline(0.5);
        s.startTimelineMomentum(3.0);
        f.advance(frame);
        if (c.afterTheFrameWoke) f.timer->advance(frame);
        c.cancel(s);
        EXPECT_EQ(s.timelineMomentumTask, nullptr);
        EXPECT_NE((*s.timelineMotion)->phase, Phase::coasting);

        const WriteCounter windowWrites(s.timelineWindow);
        const WriteCounter motionWrites(s.timelineMotion);
        f.settle();
        f.advance(10 * frame);
        EXPECT_EQ(windowWrites.count(), 0u);
        EXPECT_EQ(motionWrites.count(), 0u);
        EXPECT_EQ(f.timer->pendingCount(), 0u);
    }
}

// A coast whose store is gone ends at its next frame.
TEST(SyncStoreTimeline, ACoastEndsWithItsStore) {
    TimelineStoreFixture f;
    f.list(plainRepos());
    f.open("a", milestonePage("m", 101));
    f.store->scrubTimeline(0.5);
    f.store->startTimelineMomentum(3.0);
    const std::weak_ptr<SyncStore> gone = f.store;
    f.store.reset();
    EXPECT_TRUE(gone.expired()) << "the coast does not keep the store";
    f.advance(frame);
    f.advance(frame);
    EXPECT_EQ(f.timer->pendingCount(), 0u);
}

struct FractionCase {
    const char* name;
    std::optional<sm::MilestoneWindow> window;
    std::optional<sm::TimelineScrubMotion> motion;
    double expected;
};

// The thumb: the motion's position when there is a motion, even between two
// milestones; else the selection's place on the whole history; else 0.
TEST(SyncStoreTimeline, TheThumbFollowsTheMotionElseTheSelection) {
    const auto window = [](std::int64_t loaded, std::int64_t total, std::int64_t selected) {
        return sm::MilestoneWindowReducer::revalidate("a", "A", milestonePage("m", loaded, total), selected);
    };
    const FractionCase cases[] = {
        {"no window", std::nullopt, std::nullopt, 0},
        {"one milestone", window(1, 1, 0), std::nullopt, 0},
        {"selection of the history", window(3, 5, 2), std::nullopt, 0.5},
        {"dragged between milestones", window(11, 11, 4), sm::TimelineScrubMotion::dragging(0.37), 0.37},
        {"coasting", window(11, 11, 4), sm::TimelineScrubMotion{0.9, 1, Phase::coasting}, 0.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        f.store->timelineWindow.set(c.window);
        f.store->timelineMotion.set(c.motion);
        EXPECT_EQ(f.store->timelineDisplayFraction(), c.expected);
    }
    TimelineStoreFixture f;
    f.list(plainRepos());
    f.open("a", milestonePage("m", 11));
    f.store->scrubTimeline(0.37);
    EXPECT_EQ(f.store->timelineDisplayFraction(), 0.37) << "the thumb follows the finger";
    EXPECT_EQ((*f.store->timelineWindow)->selectedIndex(), 4);
}

// Every load makes earlier fetches stale, of the same project too: a stale
// reply, page or error, changes no field, not even `timelineLoading`,
// whichever order the replies come back in.
TEST(SyncStoreTimeline, OnlyTheNewestLoadPublishes) {
    struct Case {
        const char* name;
        bool staleFails;
        bool staleFirst;    // the stale reply comes back before the newer one
        bool secondCached;  // the newer load shows a cached window at once
        std::string newer;  // the project of the newer load
    };
    const Case cases[] = {
        {"newer reply first", false, false, false, "b"},
        {"stale reply first", false, true, false, "b"},
        {"stale failure first", true, true, false, "b"},
        {"newer from the cache", false, true, true, "b"},
        {"stale failure after the cache", true, true, true, "b"},
        {"same project loaded again", false, true, false, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        f.list(plainRepos());
        SyncStore& s = *f.store;
        if (c.secondCached) {
            f.open(c.newer, milestonePage(c.newer, 4));
            s.loadTimeline("a");  // the shown project changes: not a revalidation
        } else {
            s.loadTimeline("a");
        }
        const std::size_t staleCall = f.nthCall("timeline.milestones", c.secondCached ? 2 : 1);
        s.loadTimeline(c.newer);
        EXPECT_EQ(s.timelineLoadGeneration, c.secondCached ? 3 : 2);
        EXPECT_EQ(*s.timelineLoading, !c.secondCached);
        std::optional<std::size_t> newerCall;
        if (!c.secondCached) newerCall = f.nthCall("timeline.milestones", 2);

        const auto releaseStale = [&] {
            const WriteCounter windowWrites(s.timelineWindow);
            const WriteCounter motionWrites(s.timelineMotion);
            const WriteCounter loadingWrites(s.timelineLoading);
            const WriteCounter errorWrites(s.lastError);
            if (c.staleFails) {
                f.fail(staleCall, sm::DaemonError::daemonUnreachable());
            } else {
                f.answer(staleCall, milestonePage("a", 7));
            }
            EXPECT_EQ(windowWrites.count() + motionWrites.count() + loadingWrites.count() + errorWrites.count(), 0u);
            EXPECT_FALSE(isCached(s, "a"));
        };
        if (c.staleFirst) {
            releaseStale();
            EXPECT_EQ(*s.timelineLoading, !c.secondCached) << "the newer load owns the flag";
        }
        if (newerCall) f.answer(*newerCall, milestonePage(c.newer, 4));
        if (!c.staleFirst) releaseStale();

        ASSERT_TRUE(s.timelineWindow->has_value());
        EXPECT_EQ((*s.timelineWindow)->repoID(), c.newer);
        EXPECT_EQ((*s.timelineWindow)->loaded().front().snapshotID(), c.newer + "0") << "the newer page is shown";
        EXPECT_EQ((*s.timelineWindow)->loaded().size(), 4u);
        EXPECT_EQ((*s.timelineWindow)->selectedIndex(), 3) << "a first page selects its last milestone";
        EXPECT_FALSE(*s.timelineLoading);
        EXPECT_EQ(*s.lastError, std::nullopt);
    }
}

// A status update that changes the shown project fetches it again while the
// old window stays up and usable; a drag meanwhile is shown but not cached;
// the fresh page keeps the selection index held when the fetch began.
TEST(SyncStoreTimeline, ARevalidationKeepsTheOldWindowUntilTheFreshPage) {
    TimelineStoreFixture f;
    SyncStore& s = *f.store;
    f.list({listedRepo("a", false)});
    s.openTimeTravel("a");
    EXPECT_EQ(*s.overlay, SyncStore::Overlay::timeTravel("a"));
    EXPECT_EQ(f.scripted->callCount("timeline.milestones"), 0u) << "the load runs in a task of its own";
    f.settle();
    f.answer(f.nthCall("timeline.milestones", 1), milestonePage("m", 20));
    s.stepTimeline(-5);
    ASSERT_EQ((*s.timelineWindow)->selectedIndex(), 14);
    EXPECT_EQ((*s.timelineWindow)->repoName(), "Name of a");
    ASSERT_TRUE(isCached(s, "a"));

    auto changed = listedRepo("a", false);
    changed.state = sm::RepoSyncState::conflict(1);
    s.receiveRepoSnapshot({changed});
    f.settle();  // the reload runs in a task of its own
    const std::size_t refetch = f.nthCall("timeline.milestones", 2);
    EXPECT_EQ(f.scripted->calls()[refetch].arguments["page"], nullptr);
    EXPECT_EQ(f.scripted->calls()[refetch].arguments["limit"], 50);
    EXPECT_NE(f.scripted->calls()[refetch].thread, std::this_thread::get_id()) << "off the main executor's thread";
    EXPECT_TRUE(*s.timelineLoading);
    EXPECT_EQ(s.timelineRevalidatingRepoID, "a");
    EXPECT_EQ((*s.timelineWindow)->loaded().size(), 20u) << "the old window stays up";

    s.scrubTimeline(0.25);
    EXPECT_EQ((*s.timelineWindow)->selectedIndex(), 5) << "the old window is operable";
    EXPECT_FALSE(isCached(s, "a")) << "a window being fetched again is not cached";

    f.answer(refetch, milestonePage("n", 30));
    EXPECT_EQ((*s.timelineWindow)->loaded().front().snapshotID(), "n0");
    EXPECT_EQ((*s.timelineWindow)->selectedIndex(), 14);
    EXPECT_EQ(*s.timelineMotion, sm::TimelineScrubMotionReducer::idle(**s.timelineWindow));
    EXPECT_EQ(s.timelineRevalidatingRepoID, std::nullopt);
    EXPECT_EQ(s.timelineCache.window("a"), *s.timelineWindow);
    EXPECT_FALSE(*s.timelineLoading);
}

// A failed first fetch shows an empty window under the project's name (its
// identifier when it is not listed) and the described error with no prefix;
// it replaces even a window being fetched again, and is not cached.
TEST(SyncStoreTimeline, AFailedFetchShowsAnEmptyWindowAndTheError) {
    struct Case {
        const char* name;
        bool revalidating;
        bool listed;
        std::exception_ptr error;
    };
    const Case cases[] = {
        {"first load", false, true, std::make_exception_ptr(sm::DaemonError::daemonUnreachable())},
        {"revalidation", true, true, std::make_exception_ptr(sm::DaemonProtocolError::daemonError("bad repo"))},
        {"project not listed", false, false, std::make_exception_ptr(sm::DaemonError::unsupported())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        SyncStore& s = *f.store;
        if (c.listed) f.list(plainRepos());
        if (c.revalidating) {
            f.open("a", milestonePage("m", 5));
            s.timelineCache.drop("a");
        }
        s.loadTimeline("a");
        EXPECT_TRUE(f.scripted->releaseFailure(f.nthCall("timeline.milestones", c.revalidating ? 2 : 1), c.error));
        EXPECT_TRUE(f.runMain());

        EXPECT_EQ(*s.lastError, sm::DaemonErrorMessage::describe(c.error));
        ASSERT_TRUE(s.timelineWindow->has_value());
        EXPECT_EQ(**s.timelineWindow, sm::MilestoneWindow("a", c.listed ? "Name of a" : "a", {}, 0, std::nullopt));
        EXPECT_EQ(*s.timelineMotion, (sm::TimelineScrubMotion{0, 0, Phase::idle}));
        EXPECT_FALSE(isCached(s, "a"));
        EXPECT_FALSE(*s.timelineLoading);
        EXPECT_EQ(s.timelineRevalidatingRepoID, std::nullopt);
    }
}

// The first-run checklist's "run" step, as the store publishes it.
bool runStepDone(const SyncStore& store) {
    for (const auto& step : store.onboarding->steps) {
        if (step.id == "run") return step.done;
    }
    ADD_FAILURE() << "the checklist has no run step";
    return false;
}

// A first run counts as observed once a timeline has two milestones or more,
// and the first-run checklist shows it at once.
TEST(SyncStoreTimeline, ATimelineOfTwoMilestonesMarksTheFirstRun) {
    struct Case {
        std::int64_t loaded;
        std::int64_t total;
        bool observed;
    };
    const Case cases[] = {{0, 0, false}, {1, 1, false}, {1, 2, true}, {2, 2, true}, {50, 300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        TimelineStoreFixture f;
        f.list(plainRepos());
        f.store->observedEditEver = true;  // the steps before the run are done
        f.open("a", milestonePage("m", c.loaded, c.total));
        EXPECT_EQ(f.store->observedRunEver, c.observed);
        EXPECT_EQ(runStepDone(*f.store), c.observed);
        f.open("b", milestonePage("m", 1));
        EXPECT_EQ(f.store->observedRunEver, c.observed) << "a later short timeline does not undo it";
        EXPECT_EQ(runStepDone(*f.store), c.observed);
    }
}

// Within 10 milestones of the end of what is loaded, with a next page to
// fetch, a drag, a step or a coast frame fetches it once; more moves while it
// runs fetch nothing more; the page is appended behind the loaded milestones
// and the drag goes on.
TEST(SyncStoreTimeline, NearTheEndTheNextPageIsFetchedOnce) {
    struct Case {
        const char* name;
        std::function<void(TimelineStoreFixture&)> farMove;
        std::function<void(TimelineStoreFixture&)> nearMove;
        Phase phaseAfterPage;
    };
    const Case cases[] = {
        {"drag", [](auto& f) { f.store->scrubTimeline(0.1); }, [](auto& f) { f.store->scrubTimeline(0.35); },
         Phase::dragging},
        {"step", [](auto& f) { f.store->stepTimeline(-20); }, [](auto& f) { f.store->stepTimeline(11); },
         Phase::idle},
        {"coast frame",
         [](auto& f) { f.store->scrubTimeline(0.3); },
         [](auto& f) {
             f.store->startTimelineMomentum(3.0);
             f.advance(frame);
         },
         Phase::coasting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        SyncStore& s = *f.store;
        f.list(plainRepos());
        f.open("a", milestonePage("m", 50, 120, "p2"));
        c.farMove(f);
        f.settle();
        EXPECT_EQ(f.scripted->callCount("timeline.milestones"), 1u) << "far from the end nothing is fetched";
        c.nearMove(f);
        f.settle();
        const std::size_t nextPage = f.nthCall("timeline.milestones", 2);
        EXPECT_EQ(f.scripted->calls()[nextPage].arguments,
                  (nlohmann::json{{"repoID", "a"}, {"page", "p2"}, {"limit", 50}}));
        EXPECT_TRUE(*s.timelineLoading);
        s.stepTimeline(1);
        s.scrubTimeline(0.4);
        f.settle();
        EXPECT_EQ(f.scripted->callCount("timeline.milestones"), 2u) << "one fetch at a time";

        if (c.phaseAfterPage != Phase::dragging) s.stepTimeline(0);
        if (c.phaseAfterPage == Phase::coasting) s.startTimelineMomentum(1.0);
        const std::int64_t selected = (*s.timelineWindow)->selectedIndex();
        f.answer(nextPage, milestonePage("m", 50, 120, "p3", 50));
        EXPECT_EQ((*s.timelineWindow)->loaded().size(), 100u);
        EXPECT_EQ((*s.timelineWindow)->loaded()[50].snapshotID(), "m50");
        EXPECT_EQ((*s.timelineWindow)->nextPage(), "p3");
        EXPECT_EQ((*s.timelineWindow)->selectedIndex(), selected);
        EXPECT_EQ((*s.timelineMotion)->phase, c.phaseAfterPage) << "the gesture goes on";
        EXPECT_FALSE(*s.timelineLoading);
        EXPECT_EQ(s.timelineCache.window("a"), *s.timelineWindow);
        s.cancelTimelineMomentum();
    }
}

// A failed next page shows the error and leaves the window with its cursor,
// so the next move near the end fetches again.
TEST(SyncStoreTimeline, AFailedNextPageIsFetchedAgainLater) {
    TimelineStoreFixture f;
    SyncStore& s = *f.store;
    f.list(plainRepos());
    f.open("a", milestonePage("m", 50, 120, "p2"));
    s.scrubTimeline(0.4);
    f.settle();
    const auto before = *s.timelineWindow;
    const auto error = std::make_exception_ptr(sm::DaemonProtocolError::daemonError("page gone"));
    EXPECT_TRUE(f.scripted->releaseFailure(f.nthCall("timeline.milestones", 2), error));
    EXPECT_TRUE(f.runMain());
    EXPECT_EQ(*s.lastError, sm::DaemonErrorMessage::describe(error));
    EXPECT_EQ(*s.timelineWindow, before);
    EXPECT_FALSE(*s.timelineLoading);
    s.scrubTimeline(0.41);
    f.settle();
    const std::size_t again = f.nthCall("timeline.milestones", 3);
    EXPECT_EQ(f.scripted->calls()[again].arguments["page"], "p2");
}

// A next page that comes back after another load began is dropped, and
// `timelineLoading` stays with the newer load.
TEST(SyncStoreTimeline, ANextPageAfterANewerLoadIsDropped) {
    TimelineStoreFixture f;
    SyncStore& s = *f.store;
    f.list(plainRepos());
    f.open("a", milestonePage("m", 50, 120, "p2"));
    s.scrubTimeline(0.4);
    f.settle();
    const std::size_t nextPage = f.nthCall("timeline.milestones", 2);
    s.loadTimeline("b");
    const std::size_t newer = f.nthCall("timeline.milestones", 3);
    {
        const WriteCounter loadingWrites(s.timelineLoading);
        const WriteCounter windowWrites(s.timelineWindow);
        f.answer(nextPage, milestonePage("m", 50, 120, "p3", 50));
        EXPECT_EQ(loadingWrites.count() + windowWrites.count(), 0u);
        EXPECT_TRUE(*s.timelineLoading);
        EXPECT_EQ(s.timelineCache.window("a")->loaded().size(), 50u);
    }
    f.answer(newer, milestonePage("b", 3));
    EXPECT_EQ((*s.timelineWindow)->repoID(), "b");
    EXPECT_FALSE(*s.timelineLoading);
}

}  // namespace
