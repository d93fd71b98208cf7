#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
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
using Presentation = sm::TimelineLineDiffPresentation;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds debounce = 200ms;

// Project "a" with line diffs and 20 milestones shown, the last one selected:
// its diff waits for the debounce.
void openProjectA(TimelineStoreFixture& f) {
    f.list({listedRepo("a"), listedRepo("b")});
    f.open("a", milestonePage("a", 20));
}

std::string requestedSnapshot(TimelineStoreFixture& f, std::size_t callIndex) {
    return f.scripted->calls()[callIndex].arguments["snapshotID"].get<std::string>();
}

// The settled selection's diff is asked for after 200 ms of the store's
// timer, not before, and shown when it comes.
TEST(SyncStoreLineDiff, ASettledSelectionIsFetchedAfterTheDebounce) {
    TimelineStoreFixture f;
    openProjectA(f);
    SyncStore& s = *f.store;
    EXPECT_EQ(*s.timelineLineDiff, Presentation::loading());
    EXPECT_EQ(s.lineDiffDebounceRepoID, "a");
    f.advance(debounce - 1ns);
    EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 0u);
    f.advance(1ns);
    const std::size_t call = f.nthCall("timeline.lineDiff", 1);
    EXPECT_EQ(f.scripted->calls()[call].arguments, (nlohmann::json{{"repoID", "a"}, {"snapshotID", "a19"}}));
    EXPECT_NE(f.scripted->calls()[call].thread, std::this_thread::get_id()) << "off the main executor's thread";
    EXPECT_EQ(s.lineDiffLoadRepoID, "a");
    f.answer(call, lineDiffFor("a19"));
    EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a19")));
    EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 1u);
}

// Dragging across ten milestones over 200 ms asks for nothing; once the thumb
// rests, exactly one request goes out, for the milestone it rests on.
TEST(SyncStoreLineDiff, ScrubbingAsksOnlyForTheRestingMilestone) {
    TimelineStoreFixture f;
    openProjectA(f);
    SyncStore& s = *f.store;
    for (int step = 1; step <= 10; ++step) {
        s.scrubTimeline(0.05 * step);
        f.advance(20ms);
        EXPECT_EQ(*s.timelineLineDiff, Presentation::waiting());
    }
    f.advance(1s);
    EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 0u) << "nothing while the thumb is held";

    s.startTimelineMomentum(0.01);  // released without speed: rests on milestone 10
    ASSERT_EQ((*s.timelineWindow)->selectedIndex(), 10);
    f.advance(debounce - 1ns);
    EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 0u);
    f.advance(1ns);
    EXPECT_EQ(requestedSnapshot(f, f.nthCall("timeline.lineDiff", 1)), "a10");
    f.advance(1s);
    EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 1u);
}

// A wait that is withdrawn ends without a request and publishes nothing,
// whatever withdrew it.
TEST(SyncStoreLineDiff, AWithdrawnWaitSendsAndPublishesNothing) {
    struct Case {
        const char* name;
        std::function<void(SyncStore&)> withdraw;
        std::optional<std::string> laterRequest;  // the one request that follows, if any
    };
    const Case cases[] = {
        {"the selection moved", [](SyncStore& s) { s.stepTimeline(-1); }, "a18"},
        {"the thumb is dragged", [](SyncStore& s) { s.scrubTimeline(0.5); }, std::nullopt},
        {"another project's timeline loads", [](SyncStore& s) { s.loadTimeline("b"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        openProjectA(f);
        SyncStore& s = *f.store;
        f.advance(150ms);
        {
            const WriteCounter paneWrites(s.timelineLineDiff);
            c.withdraw(s);
            EXPECT_EQ(paneWrites.count(), 1u) << "the new selection's pane";
            f.settle();
            f.advance(50ms);  // when the withdrawn wait would have ended
            EXPECT_EQ(paneWrites.count(), 1u) << "the withdrawn wait publishes nothing";
            EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 0u);
        }
        f.advance(1s);
        if (c.laterRequest) {
            EXPECT_EQ(requestedSnapshot(f, f.nthCall("timeline.lineDiff", 1)), *c.laterRequest);
        }
        EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), c.laterRequest ? 1u : 0u);
    }
}

// Switching to another project's timeline starts its pane afresh.
TEST(SyncStoreLineDiff, AnotherProjectsTimelineResetsThePane) {
    TimelineStoreFixture f;
    openProjectA(f);
    SyncStore& s = *f.store;
    s.loadTimeline("b");
    EXPECT_EQ(*s.timelineLineDiff, Presentation::legacy());
    EXPECT_EQ(s.lineDiffDebounceTask, nullptr);
    EXPECT_EQ(s.lineDiffDebounceRepoID, std::nullopt);
    f.answer(f.nthCall("timeline.milestones", 2), milestonePage("b", 3));
    f.advance(debounce);
    EXPECT_EQ(requestedSnapshot(f, f.nthCall("timeline.lineDiff", 1)), "b2");
}

// A failed request shows the failure in the pane and never touches `lastError`.
TEST(SyncStoreLineDiff, AFailedRequestLeavesLastErrorAlone) {
    const std::optional<std::string> shownErrors[] = {std::nullopt, std::string("Earlier failure")};
    for (const auto& shown : shownErrors) {
        SCOPED_TRACE(shown.value_or("no error"));
        TimelineStoreFixture f;
        openProjectA(f);
        SyncStore& s = *f.store;
        s.lastError.set(shown);
        f.advance(debounce);
        const WriteCounter errorWrites(s.lastError);
        f.fail(f.nthCall("timeline.lineDiff", 1), sm::DaemonProtocolError::daemonError("no diff"));
        EXPECT_EQ(*s.timelineLineDiff, Presentation::failed());
        EXPECT_EQ(*s.lastError, shown);
        EXPECT_EQ(errorWrites.count(), 0u);
    }
}

// Two fetches in flight come back in either order: the older one, whose task
// was replaced, changes nothing shown and asks for nothing, yet its diff is
// kept, so going back to its milestone shows it without a request.
TEST(SyncStoreLineDiff, AReplacedFetchChangesNothingShownInEitherOrder) {
    for (const bool olderFirst : {false, true}) {
        SCOPED_TRACE(olderFirst ? "older reply first" : "newer reply first");
        TimelineStoreFixture f;
        openProjectA(f);
        SyncStore& s = *f.store;
        f.advance(debounce);
        const std::size_t older = f.nthCall("timeline.lineDiff", 1);
        s.stepTimeline(-1);
        f.advance(debounce);
        const std::size_t newer = f.nthCall("timeline.lineDiff", 2);
        EXPECT_EQ(requestedSnapshot(f, newer), "a18");

        const auto releaseOlder = [&] {
            const Presentation shown = *s.timelineLineDiff;
            f.answer(older, lineDiffFor("a19"));
            f.settle();
            EXPECT_EQ(*s.timelineLineDiff, shown);
            EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 2u) << "the older reply asks for nothing";
        };
        if (olderFirst) {
            releaseOlder();
            EXPECT_EQ(*s.timelineLineDiff, Presentation::loading());
        }
        f.answer(newer, lineDiffFor("a18"));
        EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a18")));
        if (!olderFirst) releaseOlder();
        EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a18")));

        s.stepTimeline(1);
        EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a19")));
        f.advance(1s);
        EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 2u);
    }
}

// Forgetting the shown project's diffs withdraws its wait and its fetch and
// asks for the selected milestone afresh (a reply of the old fetch changes
// nothing shown); forgetting another project leaves the pane as it is.
TEST(SyncStoreLineDiff, DroppingAProjectRefetchesOnlyTheShownOne) {
    struct Case {
        const char* name;
        bool fetchInFlight;
        std::string dropped;
    };
    const Case cases[] = {
        {"shown project, waiting", false, "a"},
        {"shown project, fetching", true, "a"},
        {"another project, waiting", false, "b"},
        {"another project, fetching", true, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        openProjectA(f);
        SyncStore& s = *f.store;
        std::optional<std::size_t> oldFetch;
        if (c.fetchInFlight) {
            f.advance(debounce);
            oldFetch = f.nthCall("timeline.lineDiff", 1);
        }
        const auto waitBefore = s.lineDiffDebounceTask;
        const auto loadBefore = s.lineDiffLoadTask;
        const bool shown = c.dropped == "a";
        {
            const WriteCounter paneWrites(s.timelineLineDiff);
            s.dropLineDiff(c.dropped);
            EXPECT_EQ(paneWrites.count(), shown ? 1u : 0u);
        }
        if (shown) {
            EXPECT_NE(s.lineDiffDebounceTask, waitBefore) << "a new wait";
            EXPECT_TRUE(waitBefore->isCancelled());
            EXPECT_EQ(s.lineDiffLoadTask, nullptr);
            if (loadBefore) {
                EXPECT_TRUE(loadBefore->isCancelled());
            }
        } else {
            EXPECT_EQ(s.lineDiffDebounceTask, waitBefore);
            EXPECT_EQ(s.lineDiffLoadTask, loadBefore);
            EXPECT_FALSE(waitBefore->isCancelled());
        }
        const std::size_t calls = c.fetchInFlight ? 1 : 0;
        f.advance(debounce);
        const bool freshRequest = shown || !c.fetchInFlight;
        if (!freshRequest) {
            EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), calls);
        }
        std::optional<std::size_t> fresh;
        if (freshRequest) fresh = f.nthCall("timeline.lineDiff", calls + 1);
        if (oldFetch) {
            const Presentation before = *s.timelineLineDiff;
            const std::size_t callsBefore = calls + (fresh ? 1 : 0);
            f.answer(*oldFetch, lineDiffFor("a19"));
            f.settle();
            if (shown) {
                EXPECT_EQ(*s.timelineLineDiff, before) << "the forgotten fetch's reply shows nothing";
                EXPECT_FALSE(s.lineDiff.cache.diff("a", "a19").has_value()) << "nor is it kept";
            } else {
                EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a19")));
            }
            EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), callsBefore) << "the reply asks for nothing";
        }
        if (fresh) {
            EXPECT_EQ(requestedSnapshot(f, *fresh), "a19");
            f.answer(*fresh, lineDiffFor("a19"));
        }
        EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a19")));
        EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), calls + (freshRequest ? 1 : 0));
    }
}

// A fetch that outlived its project's timeline is withdrawn with the
// project's diffs: its reply changes nothing shown, is not kept and asks for
// nothing.
TEST(SyncStoreLineDiff, DroppingAProjectWithdrawsItsFetchAfterItsTimelineClosed) {
    TimelineStoreFixture f;
    openProjectA(f);
    SyncStore& s = *f.store;
    f.advance(debounce);
    const std::size_t fetch = f.nthCall("timeline.lineDiff", 1);
    s.loadTimeline("b");  // its first page stays unanswered
    s.dropLineDiff("a");
    EXPECT_EQ(s.lineDiffLoadTask, nullptr);
    EXPECT_EQ(s.lineDiffLoadRepoID, std::nullopt);
    f.answer(fetch, lineDiffFor("a19"));
    f.advance(1s);
    EXPECT_EQ(*s.timelineLineDiff, Presentation::legacy());
    EXPECT_FALSE(s.lineDiff.cache.diff("a", "a19").has_value());
    EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 1u);
}

// A fetch replaced while in flight, whose milestone is selected again before
// its reply: the reply settles the pane. A diff is shown with no further
// request; a failure asks for the milestone afresh after the debounce.
TEST(SyncStoreLineDiff, AReplacedFetchSettlesItsMilestoneSelectedAgain) {
    struct Case {
        const char* name;
        bool fails;
        Presentation afterReply;
        std::size_t requests;  // in all, the retry answered
    };
    const Case cases[] = {
        {"diff reply", false, Presentation::ready(lineDiffFor("a19")), 1},
        {"failure reply", true, Presentation::loading(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        openProjectA(f);
        SyncStore& s = *f.store;
        f.advance(debounce);
        const std::size_t first = f.nthCall("timeline.lineDiff", 1);
        s.stepTimeline(-1);  // replaces the fetch of a19 with a wait for a18
        s.stepTimeline(1);   // back within the wait: a19 is still in flight
        EXPECT_EQ(*s.timelineLineDiff, Presentation::loading());
        if (c.fails) {
            f.fail(first, sm::DaemonProtocolError::daemonError("no diff"));
        } else {
            f.answer(first, lineDiffFor("a19"));
        }
        EXPECT_EQ(*s.timelineLineDiff, c.afterReply);
        if (c.fails) {
            f.advance(debounce - 1ns);
            EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 1u);
            f.advance(1ns);
            const std::size_t retry = f.nthCall("timeline.lineDiff", 2);
            EXPECT_EQ(requestedSnapshot(f, retry), "a19");
            f.answer(retry, lineDiffFor("a19"));
            EXPECT_EQ(*s.timelineLineDiff, Presentation::ready(lineDiffFor("a19")));
        }
        f.advance(1s);
        EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), c.requests);
        EXPECT_EQ(*s.lastError, std::nullopt);
    }
}

// A project without line diffs, or one not listed, shows the whole-file diff
// and never asks the worker for a line diff, also after a step.
TEST(SyncStoreLineDiff, AProjectWithoutLineDiffsAsksForNone) {
    struct Case {
        const char* name;
        std::vector<sm::RepoStatus> listed;
    };
    const Case cases[] = {
        {"line diffs off", {listedRepo("a", false), listedRepo("b")}},
        {"not listed", {listedRepo("b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineStoreFixture f;
        f.list(c.listed);
        f.open("a", milestonePage("a", 20));
        SyncStore& s = *f.store;
        EXPECT_EQ(*s.timelineLineDiff, Presentation::legacy());
        f.advance(debounce);
        s.stepTimeline(-1);
        f.advance(1s);
        EXPECT_EQ(*s.timelineLineDiff, Presentation::legacy());
        EXPECT_EQ(s.lineDiffDebounceTask, nullptr);
        EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), 0u);
    }
}

// A store closed while a wait or a fetch is pending leaves nothing running
// once the wait ends or the reply comes.
TEST(SyncStoreLineDiff, AClosedStoreEndsItsWaitAndFetch) {
    for (const bool fetching : {false, true}) {
        SCOPED_TRACE(fetching ? "fetching" : "waiting");
        TimelineStoreFixture f;
        openProjectA(f);
        if (fetching) f.advance(debounce);
        const std::weak_ptr<SyncStore> closed = f.store;
        f.store.reset();
        EXPECT_TRUE(closed.expired()) << "no task keeps the store";
        f.advance(debounce);
        EXPECT_EQ(f.timer->pendingCount(), 0u);
        if (fetching) {
            EXPECT_TRUE(f.scripted->release(f.nthCall("timeline.lineDiff", 1), lineDiffFor("a19")));
            EXPECT_TRUE(f.runMain()) << "the reply reaches the main executor and is dropped there";
        }
        EXPECT_EQ(f.scripted->callCount("timeline.lineDiff"), fetching ? 1u : 0u);
        EXPECT_EQ(f.settle(), 0u);
    }
}

}  // namespace
