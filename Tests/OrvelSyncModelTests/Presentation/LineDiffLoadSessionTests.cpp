/*
 * Drives a line-diff loading session through scripted events and checks the command it returns,
 * what it presents and its counters after each one. A selection may schedule a wait, the wake that
 * ends the wait may start a fetch, and the reply is cached or remembered as a failure. Two
 * counters per project link these steps: the token changes when a wait is scheduled or a pending
 * one is cancelled, and the generation changes when a project is dropped. A wake or reply carries
 * the values from its command, so a late one can be recognised. The remaining tests check the
 * debounce, the presentation's equality and the decision rules on their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Presentation/LineDiffLoadSession.hpp"

namespace orvel::sync_model {

// Beside LineDiffCommand, where GoogleTest's printer finds it.
void PrintTo(const LineDiffCommand& c, std::ostream* os) {
    // Indexed by the enum's numeric value, so the names must stay in the enum's order and a new
    // case needs an entry here.
    static constexpr const char* names[] = {"schedule", "start", "cancelPending"};
    *os << names[static_cast<int>(c.commandCase)];
    // Cancelling is printed without arguments; a schedule of A in "r" prints as "schedule(r, A,
    // g0, k1)".
    if (c.commandCase != LineDiffCommand::Case::cancelPending)
        *os << "(" << c.repoID << ", " << c.snapshotID << ", g" << c.generation << ", k" << c.token << ")";
}

}  // namespace orvel::sync_model

namespace orvel::sync_model::line_diff_load_session_tests {

namespace {

using P = TimelineLineDiffPresentation::Case;
using Cmd = std::optional<LineDiffCommand>;

// All content follows from the snapshot identifier, so two calls with "A" compare equal and "A"
// differs from "B". That lets tests compare whole diffs and lets a script name a diff by its
// snapshot.
MilestoneLineDiff lineDiff(const std::string& snapshotID) {
    MilestoneLineDiff d;
    d.snapshotID = snapshotID;
    d.parentSnapshotID = "parent-of-" + snapshotID;
    LineDiffFile file;
    file.path = "notes/" + snapshotID + ".txt";
    file.added = 1;
    file.removed = 0;
    // One added line and no removed one, in step with the counts 1 and 0 set above.
    file.hunks.push_back(LineDiffHunk{0, 0, 1, 1, {LineDiffLine{LineDiffLineKind::add, "hello", std::nullopt, 1}}});
    d.files.push_back(file);
    return d;
}

// Wrapped as an optional so that it compares directly with what the session returns; g is the
// generation and k the token.
Cmd schedule(const std::string& r, const std::string& s, std::int64_t g, std::int64_t k) {
    return LineDiffCommand::schedule(r, s, g, k);
}
Cmd start(const std::string& r, const std::string& s, std::int64_t g, std::int64_t k) {
    return LineDiffCommand::start(r, s, g, k);
}
const Cmd cancelPending = LineDiffCommand::cancelPending();
const Cmd none = std::nullopt;

// One event fed to the session, with what it must answer.
struct Event {
    enum class Op { select, wake, receive, drop, reset };
    Op op = Op::select;
    std::string repo;
    std::optional<std::string> snapshot;
    bool capability = true;
    bool settled = true;
    std::int64_t generation = 0;
    std::int64_t token = 0;
    // The selection at the moment a wake or reply arrives. It may differ from repo and snapshot
    // above, which say what the wait or fetch was for.
    std::optional<std::string> selectedRepo;
    std::optional<std::string> selectedSnapshot;
    bool cancelled = false;
    std::optional<std::string> arrivedDiffOf;  // receive: the diff's snapshot; absent = failed

    // Expectations, checked after the event.
    Cmd command;
    // This and the following expectations are checked when set. The command is compared after each
    // event, so an event without gives() demands that the session returns none.
    std::optional<P> shows;
    // When shows is set and this is absent, the presentation must hold no diff at all.
    std::optional<std::string> readySnapshot;             // with shows == ready
    std::optional<bool> dropResult;                       // drop only
    std::optional<std::pair<std::string, std::int64_t>> tokenOf;  // debounces[repo].token
    std::optional<std::pair<std::string, std::int64_t>> generationOf;

    // This and the other modifiers return a changed copy, so they chain on a temporary and leave
    // the event they are called on as it was.
    Event gives(Cmd c) const { Event e = *this; e.command = std::move(c); return e; }
    Event showing(P p) const { Event e = *this; e.shows = p; return e; }
    Event showingDiff(const std::string& s) const {
        Event e = *this; e.shows = P::ready; e.readySnapshot = s; return e;
    }
    Event returns(bool b) const { Event e = *this; e.dropResult = b; return e; }
    Event tokenIs(const std::string& r, std::int64_t k) const { Event e = *this; e.tokenOf = {{r, k}}; return e; }
    Event generationIs(const std::string& r, std::int64_t g) const {
        Event e = *this; e.generationOf = {{r, g}}; return e;
    }
};

// The defaults describe the ordinary case, a selection at rest with the capability present;
// scripts pass false for settled to play a scrub.
Event Select(const std::string& r, std::optional<std::string> s, bool capability = true, bool settled = true) {
    Event e;
    e.op = Event::Op::select;
    e.repo = r;
    e.snapshot = std::move(s);
    e.capability = capability;
    e.settled = settled;
    return e;
}
// Generation and token repeat those of the schedule command being answered; a script passes older
// or foreign values to play a late wake.
Event Wake(const std::string& r, const std::string& s, std::int64_t g, std::int64_t k,
           std::optional<std::string> selRepo, std::optional<std::string> selSnap, bool cancelled = false) {
    Event e;
    e.op = Event::Op::wake;
    e.repo = r;
    e.snapshot = s;
    e.generation = g;
    e.token = k;
    e.selectedRepo = std::move(selRepo);
    e.selectedSnapshot = std::move(selSnap);
    e.cancelled = cancelled;
    return e;
}
Event Receive(const std::string& r, const std::string& s, std::int64_t g, std::int64_t k,
              std::optional<std::string> diffOf, std::optional<std::string> selRepo,
              std::optional<std::string> selSnap, bool capability = true, bool settled = true) {
    // Reuses Wake for the shared fields, so the operation has to be overwritten afterwards or the
    // event would run as a wake.
    Event e = Wake(r, s, g, k, std::move(selRepo), std::move(selSnap));
    e.op = Event::Op::receive;
    e.arrivedDiffOf = std::move(diffOf);
    e.capability = capability;
    e.settled = settled;
    return e;
}
// Sets no snapshot, because dropping concerns the whole project.
Event Drop(const std::string& r) {
    Event e;
    e.op = Event::Op::drop;
    e.repo = r;
    return e;
}
Event Reset() {
    Event e;
    e.op = Event::Op::reset;
    return e;
}

// Select A of "r", let its wait end and its fetch return the diff: A is cached.
std::vector<Event> loadA() {
    // Leaves the session at generation 0 with token 1 and nothing waiting, so the next schedule in
    // a script built on this one carries token 2.
    return {
        Select("r", "A").gives(schedule("r", "A", 0, 1)).showing(P::loading),
        Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)).showing(P::loading),
        Receive("r", "A", 0, 1, "A", "r", "A").gives(none).showingDiff("A"),
    };
}

// The first list is taken by value and extended, so the caller's events stay unchanged.
std::vector<Event> concat(std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct Script {
    std::string name;
    std::vector<Event> events;
};

// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

class LineDiffLoadScript : public ::testing::TestWithParam<Script> {};

// One session lives through the whole script, so each event depends on the state left by those
// before it, and inserting an event can shift later tokens.
TEST_P(LineDiffLoadScript, AnswersEachEventExactly) {
    LineDiffLoadSession session;
    int index = 0;
    for (const Event& e : GetParam().events) {
        // Counts from zero, so "event 2" in a failure is the third entry of the script.
        SCOPED_TRACE("event " + std::to_string(index++));
        // Stays empty for drop and reset, which give no command to compare.
        Cmd got;
        switch (e.op) {
            // A cached diff is shown at once, even unsettled. Otherwise an unsettled selection
            // waits and cancels a pending debounce, while a settled one schedules a fetch unless
            // the snapshot has failed, is in flight or is already waiting.
            case Event::Op::select: got = session.select(e.repo, e.snapshot, e.capability, e.settled); break;
            // A wake with an old token, or one that finds the debounce idle, is ignored and
            // changes nothing. If it matches the pending wait but the selection moved, the
            // generation is stale or it was cancelled, the answer is cancelPending and the token
            // goes up by one.
            case Event::Op::wake:
                // The dereference relies on Wake and Receive setting a snapshot; a select event
                // may lack one.
                got = session.wake(e.repo, *e.snapshot, e.generation, e.token, e.selectedRepo, e.selectedSnapshot,
                                   e.cancelled);
                break;
            // A diff is cached even when a newer selection has overtaken it, but an overtaken
            // failure is not recorded. For example, if A fails under token 1 after the token has
            // moved to 3 and A is selected again, the session schedules A anew with token 4. A
            // reply from before a drop is ignored altogether.
            case Event::Op::receive: {
                // An absent diff plays a failed fetch. A diff whose snapshot differs from the
                // requested one, as "Z" for "A", is expected to count as a failure too.
                LineDiffArrival arrival =
                    e.arrivedDiffOf ? LineDiffArrival::diff(lineDiff(*e.arrivedDiffOf)) : LineDiffArrival::failed();
                got = session.receive(e.repo, *e.snapshot, e.generation, e.token, arrival, e.selectedRepo,
                                      e.selectedSnapshot, e.capability, e.settled);
                break;
            }
            case Event::Op::drop: {
                // True when the dropped project is the one being presented; with "r" selected,
                // dropping "s" gives false but still raises the generation of "s".
                bool presented = session.drop(e.repo);
                if (e.dropResult) {
                    EXPECT_EQ(presented, *e.dropResult);
                }
                break;
            }
            // Cancels the pending wait and returns to the legacy presentation but keeps cached
            // diffs, unlike drop, which forgets them.
            case Event::Op::reset: session.reset(); break;
        }
        EXPECT_EQ(got, e.command);
        if (e.shows) {
            EXPECT_EQ(session.presentation.presentationCase, *e.shows);
            if (e.readySnapshot) {
                // An assertion rather than an expectation, since the next line dereferences the
                // diff.
                ASSERT_TRUE(session.presentation.diff.has_value());
                EXPECT_EQ(*session.presentation.diff, lineDiff(*e.readySnapshot));
            } else {
                EXPECT_FALSE(session.presentation.diff.has_value());
            }
        }
        if (e.tokenOf) {
            // A project that never scheduled anything reads as token 0.
            EXPECT_EQ(session.debounces[e.tokenOf->first].token, e.tokenOf->second);
        }
        if (e.generationOf) {
            EXPECT_EQ(session.generations[e.generationOf->first], e.generationOf->second);
        }
    }
}

// Tokens in the scripts can be worked out by hand: scheduling adds one, cancelling a pending wait
// adds one, and starting a fetch or cancelling while idle adds nothing. In the unsettled scrub, A
// is scheduled with 1, the scrub cancels it and leaves 2, and the next settled selection schedules
// 3. Each project counts separately, so the first schedule for "s" has token 1 whatever "r" has
// reached. Moving to another project raises the old one's token without a cancel command, because
// the new project's schedule is the answer.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LineDiffLoadScript,
    ::testing::Values(
        Script{"NoCapabilityShowsWholeFileEvenWhenCached",
               concat(loadA(),
                      {
                          Select("r", "A", /*capability=*/false).gives(none).showing(P::legacy),
                          Select("r", "B", /*capability=*/false).gives(none).showing(P::legacy).tokenIs("r", 1),
                      })},
        Script{"NoCapabilityFromTheStartFetchesNothing",
               {Select("r", "A", false, true).gives(none).showing(P::legacy).tokenIs("r", 0)}},
        Script{"AbsentSnapshotFails", {Select("r", std::nullopt).gives(none).showing(P::failed)}},
        Script{"FirstSettledSelectSchedulesTokenOneOnce",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)).showing(P::loading),
                   Select("r", "A").gives(none).showing(P::loading).tokenIs("r", 1),
               }},
        Script{"NewerSelectionOvertakesTheWaitingWake",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Select("r", "B").gives(schedule("r", "B", 0, 2)).showing(P::loading),
                   Wake("r", "A", 0, 1, "r", "B").gives(none).tokenIs("r", 2),
                   Wake("r", "B", 0, 2, "r", "B").gives(start("r", "B", 0, 2)).showing(P::loading),
                   // A second delivery of the same wake finds the debounce idle.
                   Wake("r", "B", 0, 2, "r", "B").gives(none).tokenIs("r", 2),
               }},
        Script{"UnsettledScrubWaitsAndCancelsTheWaitingDebounce",
               {
                   Select("r", "A", true, false).gives(none).showing(P::waiting),
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Select("r", "A", true, false).gives(cancelPending).showing(P::waiting).tokenIs("r", 2),
                   Wake("r", "A", 0, 1, "r", "A").gives(none),
                   Select("r", "A").gives(schedule("r", "A", 0, 3)).showing(P::loading),
               }},
        Script{"WakeAfterTheSelectionMovedToAnotherProjectCancels",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "s", "A").gives(cancelPending).tokenIs("r", 2),
                   Wake("r", "A", 0, 1, "r", "A").gives(none).tokenIs("r", 2),
               }},
        Script{"CancelledWakeCancels",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A", /*cancelled=*/true).gives(cancelPending).tokenIs("r", 2),
               }},
        Script{"WakeWithAnotherSnapshotSelectedOrAStaleGenerationCancels",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "B").gives(cancelPending).tokenIs("r", 2),
                   Select("r", "A").gives(schedule("r", "A", 0, 3)),
                   Wake("r", "A", 7, 3, "r", "A").gives(cancelPending).tokenIs("r", 4),
                   Select("r", "A").gives(schedule("r", "A", 0, 5)),
                   Wake("r", "A", 0, 5, std::nullopt, std::nullopt).gives(cancelPending).tokenIs("r", 6),
               }},
        Script{"ReplyOfAFetchStartedBeforeADropIsIgnored",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Drop("s").returns(false).generationIs("s", 1),
                   Drop("r").returns(true).generationIs("r", 1).showing(P::loading),
                   Receive("r", "A", 0, 1, "A", "r", "A").gives(none).showing(P::loading),
                   // Nothing was cached and the fetch no longer counts as in flight.
                   Select("r", "A").gives(schedule("r", "A", 1, 2)).showing(P::loading),
                   Wake("r", "A", 1, 2, "r", "A").gives(start("r", "A", 1, 2)),
                   Receive("r", "A", 1, 2, "A", "r", "A").gives(none).showingDiff("A"),
               }},
        Script{"DropCancelsTheWaitingDebounceAndForgetsCachedDiffs",
               concat(loadA(),
                      {
                          Select("r", "B").gives(schedule("r", "B", 0, 2)),
                          Drop("r").returns(true).tokenIs("r", 3).generationIs("r", 1),
                          Wake("r", "B", 0, 2, "r", "B").gives(none),
                          Select("r", "A").gives(schedule("r", "A", 1, 4)).showing(P::loading),
                      })},
        Script{"FailureIsRememberedUntilTheSelectionMoves",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Receive("r", "A", 0, 1, std::nullopt, "r", "A").gives(none).showing(P::failed),
                   Select("r", "A").gives(none).showing(P::failed).tokenIs("r", 1),
                   Select("r", "A", true, false).gives(none).showing(P::failed),
                   // A selection in another project leaves the failure alone.
                   Select("s", "X", true, false).gives(none).showing(P::waiting),
                   Select("r", "A").gives(none).showing(P::failed),
                   Select("r", "B").gives(schedule("r", "B", 0, 2)).showing(P::loading),
                   Select("r", "A").gives(schedule("r", "A", 0, 3)).showing(P::loading),
               }},
        Script{"DiffOfAnotherSnapshotCountsAsAFailure",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Receive("r", "A", 0, 1, "Z", "r", "A").gives(none).showing(P::failed),
                   Select("r", "Z").gives(schedule("r", "Z", 0, 2)).showing(P::loading),
               }},
        Script{"OvertakenFailureIsNotRecordedButOvertakenDiffIsCached",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Select("r", "B").gives(schedule("r", "B", 0, 2)),
                   Receive("r", "A", 0, 1, std::nullopt, "r", "B").gives(none).showing(P::loading),
                   Select("r", "A").gives(schedule("r", "A", 0, 3)).showing(P::loading),
                   Wake("r", "A", 0, 3, "r", "A").gives(start("r", "A", 0, 3)),
                   Select("r", "B").gives(schedule("r", "B", 0, 4)),
                   Receive("r", "A", 0, 3, "A", "r", "B").gives(none).showing(P::loading),
                   Select("r", "A", true, false).gives(cancelPending).showingDiff("A").tokenIs("r", 5),
               }},
        Script{"OvertakenFailureOfTheSelectedSnapshotIsRetried",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Select("r", "B").gives(schedule("r", "B", 0, 2)),
                   Select("r", "A").gives(cancelPending).showing(P::loading).tokenIs("r", 3),
                   Receive("r", "A", 0, 1, std::nullopt, "r", "A").gives(schedule("r", "A", 0, 4)).showing(P::loading),
               }},
        Script{"SnapshotInFlightIsNotFetchedTwice",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Select("r", "A").gives(none).showing(P::loading).tokenIs("r", 1),
                   Select("r", "A", true, false).gives(none).showing(P::waiting),
                   Select("r", "A").gives(none).showing(P::loading),
                   Receive("r", "A", 0, 1, "A", "r", "A").gives(none).showingDiff("A"),
               }},
        Script{"CachedDiffShowsAtOnceEvenWhileScrubbing",
               concat(loadA(),
                      {
                          Select("r", "A", true, false).gives(none).showingDiff("A"),
                          Select("r", "B").gives(schedule("r", "B", 0, 2)).showing(P::loading),
                          Select("r", "A", true, false).gives(cancelPending).showingDiff("A").tokenIs("r", 3),
                      })},
        Script{"SelectingAnotherProjectCancelsTheWaitingOneWithoutCommand",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Select("s", "X").gives(schedule("s", "X", 0, 1)).tokenIs("r", 2),
                   Wake("r", "A", 0, 1, "r", "A").gives(none),
                   Wake("s", "X", 0, 1, "s", "X").gives(start("s", "X", 0, 1)),
               }},
        Script{"ResetKeepsCachedDiffs",
               concat(loadA(),
                      {
                          Select("r", "B").gives(schedule("r", "B", 0, 2)),
                          Reset().gives(none).showing(P::legacy).tokenIs("r", 3),
                          Wake("r", "B", 0, 2, "r", "B").gives(none),
                          Select("r", "A", true, false).gives(none).showingDiff("A"),
                      })},
        Script{"ReplyAfterTheSelectionLeftTheProjectOnlyCaches",
               {
                   Select("r", "A").gives(schedule("r", "A", 0, 1)),
                   Wake("r", "A", 0, 1, "r", "A").gives(start("r", "A", 0, 1)),
                   Select("s", std::nullopt).gives(none).showing(P::failed),
                   Receive("r", "A", 0, 1, "A", "s", std::nullopt).gives(none).showing(P::failed),
                   Select("r", "A", true, false).gives(none).showingDiff("A"),
               }}),
    [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

// Follows one fetch from selection to start and tells two views apart: debounces holds an entry
// per project, while debounce() gives the pending one, or an empty value when nothing is waiting.
TEST(LineDiffLoadSession, StartsLegacyWithAnEmptyDebounce) {
    LineDiffLoadSession session;
    EXPECT_EQ(session.presentation, TimelineLineDiffPresentation::legacy());
    EXPECT_EQ(session.debounce(), LineDiffFetchDebounce{});
    // The same wait in two units: 200,000,000 nanoseconds are 0.2 seconds, so both constants must
    // change together.
    EXPECT_EQ(LineDiffFetchDebounce::delayNanoseconds, 200'000'000U);
    EXPECT_DOUBLE_EQ(LineDiffFetchDebounce::delay, 0.2);

    EXPECT_EQ(session.select("r", "A", true, true), schedule("r", "A", 0, 1));
    LineDiffFetchDebounce pending;
    pending.snapshotID = "A";
    pending.token = 1;
    EXPECT_EQ(session.debounce(), pending);
    EXPECT_EQ(session.wake("r", "A", 0, 1, "r", "A", false), start("r", "A", 0, 1));
    // Starting clears the snapshot but keeps the token, so the fetch's reply can still be matched
    // and the next schedule gets 2 rather than reusing 1.
    LineDiffFetchDebounce started;
    started.token = 1;
    EXPECT_EQ(session.debounces["r"], started);
    EXPECT_EQ(session.debounce(), LineDiffFetchDebounce{});  // nothing pending any more
}

// Equality looks at the case first and at the diff for ready alone, so a diff left behind in a
// loading or failed value does not make two presentations unequal.
TEST(TimelineLineDiffPresentation, ComparesByCaseAndForReadyByTheWholeDiff) {
    using Presentation = TimelineLineDiffPresentation;
    EXPECT_EQ(Presentation::ready(lineDiff("A")), Presentation::ready(lineDiff("A")));
    EXPECT_NE(Presentation::ready(lineDiff("A")), Presentation::ready(lineDiff("B")));
    EXPECT_NE(Presentation::ready(lineDiff("A")), Presentation::loading());
    EXPECT_NE(Presentation::legacy(), Presentation::failed());
    // Only `ready` carries a diff that counts.
    EXPECT_EQ((Presentation{P::loading, lineDiff("A")}), Presentation::loading());
    EXPECT_EQ((Presentation{P::failed, lineDiff("A")}), (Presentation{P::failed, lineDiff("B")}));
}

// Walks one debounce through its life: a new snapshot takes the next token, the same snapshot
// while waiting keeps the current one, and started() and cancel() both end the wait but treat the
// token differently.
TEST(LineDiffFetchDebounce, ConsiderCancelStartedAndTokenChecks) {
    LineDiffFetchDebounce d;
    EXPECT_EQ(d.consider("A"), LineDiffFetchDebounce::Step::schedule("A", 1));
    EXPECT_EQ(d.consider("A"), LineDiffFetchDebounce::Step::keep());
    EXPECT_TRUE(d.isCurrent("A", 1));
    // Snapshot and token must both match, so an old token for A and the current token for B are
    // each refused.
    EXPECT_FALSE(d.isCurrent("A", 0));
    EXPECT_FALSE(d.isCurrent("B", 1));
    EXPECT_EQ(d.consider("B"), LineDiffFetchDebounce::Step::schedule("B", 2));
    d.started();
    EXPECT_EQ(d.snapshotID, std::nullopt);
    EXPECT_EQ(d.token, 2);
    // After the start no wait is pending, so a repeated wake is refused even with the right token.
    // accepts() looks at the token without needing a pending wait, which is what a reply needs.
    EXPECT_FALSE(d.isCurrent("B", 2));
    EXPECT_TRUE(d.accepts(2));
    d.cancel();  // idle: nothing changes
    EXPECT_EQ(d.token, 2);
    EXPECT_EQ(d.consider("C"), LineDiffFetchDebounce::Step::schedule("C", 3));
    // C is waiting here, so cancelling moves the token from 3 to 4 and anything still carrying 3
    // is no longer accepted.
    d.cancel();
    EXPECT_EQ(d.snapshotID, std::nullopt);
    EXPECT_EQ(d.token, 4);
    EXPECT_FALSE(d.accepts(3));
}

// Adding one to the largest signed value would be undefined behaviour in C++, so the counters must
// wrap to the smallest. Matching relies on equality rather than order, and so still works after
// the wrap.
TEST(LineDiffFetchDebounce, TokenWrapsAtTheMaximumInsteadOfOverflowing) {
    LineDiffFetchDebounce d;
    d.token = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(d.consider("A"), LineDiffFetchDebounce::Step::schedule("A", std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(d.isCurrent("A", std::numeric_limits<std::int64_t>::max()));

    LineDiffLoadSession session;
    // The generation raised by drop wraps in the same way; drop returns false here because "r" was
    // never selected in this session.
    session.generations["r"] = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(session.drop("r"));
    EXPECT_EQ(session.generations["r"], std::numeric_limits<std::int64_t>::min());
}

// The rows fix the precedence: missing capability, missing snapshot, a cached diff of the selected
// snapshot, its remembered failure, an unsettled selection, a fetch in flight, and last a new
// fetch.
TEST(TimelineLineDiffReducer, FirstApplicableRuleDecides) {
    using D = TimelineLineDiffDecision;
    // Held as optionals because the reducer's inputs can be absent; a failure or fetch counts when
    // it names the selected snapshot, so B does not affect a decision about A.
    const std::optional<MilestoneLineDiff> cachedA = lineDiff("A");
    const std::optional<MilestoneLineDiff> cachedB = lineDiff("B");
    const std::optional<std::string> A = "A";
    const std::optional<std::string> B = "B";
    const std::optional<std::string> no;
    struct Case {
        bool capability;
        std::optional<std::string> snapshot;
        std::optional<MilestoneLineDiff> cached;
        bool settled;
        std::optional<std::string> failed;
        std::optional<std::string> inFlight;
        D expected;
    };
    // Rows set several conditions at once to show which wins. The fourth is unsettled, failed and
    // in flight, yet shows the cached diff; the seventh has A in flight but waits, since the
    // selection is unsettled.
    const std::vector<Case> cases = {
        {false, A, cachedA, true, no, no, D::legacyWholeFile()},
        {false, no, std::nullopt, true, no, no, D::legacyWholeFile()},
        {true, no, cachedA, true, no, no, D::failed()},
        {true, A, cachedA, false, A, A, D::show(*cachedA)},
        {true, A, cachedB, true, no, no, D::fetch("A")},  // a diff of another snapshot is not shown
        {true, A, std::nullopt, false, A, no, D::failed()},
        {true, A, std::nullopt, false, B, A, D::wait()},
        {true, A, std::nullopt, true, B, A, D::loading()},
        {true, A, std::nullopt, true, no, B, D::fetch("A")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The rows have no names, so the index, counted from zero, identifies a failing one.
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(TimelineLineDiffReducer::decide(c.capability, c.snapshot, c.cached, c.settled, c.failed, c.inFlight),
                  c.expected);
    }
}

}  // namespace
}  // namespace orvel::sync_model::line_diff_load_session_tests
