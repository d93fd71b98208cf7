/*
 * Checks how a window of loaded milestones, together with a line diff presentation, becomes the
 * rows, previews, restore texts and diff renderings of a timeline. Small builders give predictable
 * ids and times, and the current time or a formatting function is passed in, so whole texts can be
 * compared. The view model acts as a value: moving the selection gives a new one and leaves the
 * old as it was. Static helpers decide from paths and change lists what can be restored, and a
 * memo keeps a rendering until its key changes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

namespace orvel::sync_model::timeline_scrubber_view_model_tests {
namespace {

using Presentation = TimelineLineDiffPresentation;
using VM = TimelineScrubberViewModel;

// Neither this path nor one below it is ever offered for restore in these tests, even with data
// that would qualify an ordinary file.
const std::string kReserved = ".quillbank-identities-v1.json";
// Ends the spoken text of a ghost row that cannot be restored.
const std::string kNotAvailable =
    "Restoring a single deleted file isn't available yet. You can restore the whole project to a point before "
    "it was deleted.";

// An absent count or diff differs from a zero or empty one: no count gives no file text while 0
// gives "0 files", and likewise for a diff that is missing rather than empty.
TimelineMilestone milestone(const std::string& id, double at = 1000, std::optional<std::int64_t> changedFiles = {},
                            std::optional<std::string> contentDiff = {}) {
    TimelineMilestone::Fields f;
    f.snapshotID = id;
    f.label = "label " + id;
    f.timestamp = UnixTime{at};
    f.fidelity = RecallFidelity::exact;
    f.changedFiles = changedFiles;
    f.contentDiff = std::move(contentDiff);
    return TimelineMilestone(f);
}

// Times are 100 seconds apart, so m0 is at 1000 and m3 at 1300; tests that compare times rely on
// this spacing.
std::vector<TimelineMilestone> milestones(int count) {
    std::vector<TimelineMilestone> list;
    for (int i = 0; i < count; ++i) list.push_back(milestone("m" + std::to_string(i), 1000 + 100.0 * i));
    return list;
}

// `total` may exceed the number loaded, and a next page means that more can be fetched. Without
// `selected` the window picks a selection itself: a lone milestone is then selected, while with
// two the result differs from selecting index 0.
MilestoneWindow window(std::vector<TimelineMilestone> loaded, std::int64_t total,
                       std::optional<std::string> nextPage = std::nullopt,
                       std::optional<std::int64_t> selected = std::nullopt) {
    return MilestoneWindow("r", "Repo", std::move(loaded), total, std::move(nextPage), selected);
}

// The legacy default takes the diff text from the selected milestone itself.
VM model(MilestoneWindow w, Presentation p = Presentation::legacy()) { return VM(std::move(w), std::move(p)); }

// Each file holds one hunk with a single unchanged line, under the paths f0.txt, f1.txt and so on.
// With 0 files the diff still names its snapshot but has nothing to show.
MilestoneLineDiff diffOf(const std::string& snapshot, int files = 1) {
    MilestoneLineDiff d;
    d.snapshotID = snapshot;
    for (int f = 0; f < files; ++f) {
        LineDiffFile file;
        file.path = "f" + std::to_string(f) + ".txt";
        LineDiffHunk hunk;
        hunk.oldStart = 1;
        hunk.oldCount = 1;
        hunk.newStart = 1;
        hunk.newCount = 1;
        LineDiffLine line;
        line.kind = LineDiffLineKind::context;
        line.text = "same";
        line.oldNumber = 1;
        line.newNumber = 1;
        hunk.lines.push_back(line);
        file.hunks.push_back(hunk);
        d.files.push_back(file);
    }
    return d;
}

// Hash and kill id are fixed, so the id of a row varies with the path alone, and two ghosts of the
// same path share one id.
GhostHit ghost(std::string path, std::string reason, std::optional<std::string> lastLive, double killedAt = 1000) {
    return GhostHit{std::move(path), "hash", "kill", std::move(reason), UnixTime{killedAt}, std::move(lastLive)};
}

TEST(TimelineScrubberViewModel, CountsAndPrefetch) {
    const VM empty = model(window({}, 0));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.loadedCount(), 0);
    EXPECT_FALSE(empty.selectedRow(UnixTime{0}).has_value());
    EXPECT_TRUE(empty.rows(UnixTime{0}).empty());

    // Index 9 of 20 leaves ten loaded milestones after it, which is near enough to fetch more.
    const VM near = model(window(milestones(20), 100, "p2", 9));
    EXPECT_FALSE(near.isEmpty());
    EXPECT_EQ(near.loadedCount(), 20);
    EXPECT_TRUE(near.shouldPrefetch());
    // Index 8 leaves eleven, one too many.
    EXPECT_FALSE(model(window(milestones(20), 100, "p2", 8)).shouldPrefetch());
    // Being at the very end asks for nothing when there is no next page.
    EXPECT_FALSE(model(window(milestones(20), 20, std::nullopt, 19)).shouldPrefetch());
}

TEST(TimelineScrubberViewModel, FractionUsesTheWholeTimeline) {
    struct Case {
        int loaded;
        std::int64_t total;
        std::int64_t index;
        double expected;
    };
    // The index is first clamped to the loaded milestones and then divided by total - 1. With 20
    // of 100 loaded, index 50 becomes 19 and gives 19 / 99, so the position does not reach the end
    // while later milestones are still to come. A total of 1 would divide by zero and gives 0
    // instead.
    const std::vector<Case> cases = {
        {20, 100, 19, 19.0 / 99.0}, {20, 100, 50, 19.0 / 99.0}, {20, 100, 0, 0.0}, {20, 100, -4, 0.0},
        {20, 100, 10, 10.0 / 99.0}, {1, 100, 7, 0.0},           {0, 100, 3, 0.0},  {1, 1, 0, 0.0},
        {5, 5, 4, 1.0},             {5, 5, 9, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loaded << "/" << c.total << " @" << c.index);
        // A next page is passed even when all five of five are loaded, yet the last index still
        // gives 1: the total decides, not the page.
        EXPECT_DOUBLE_EQ(model(window(milestones(c.loaded), c.total, "p")).fraction(c.index), c.expected);
    }
}

TEST(TimelineScrubberViewModel, Rows) {
    std::vector<TimelineMilestone> list = {milestone("a", 1000, 1), milestone("b", 1010), milestone("c", 1020, 0),
                                           milestone("d", 1030, 12)};
    const VM vm = model(window(list, 4, std::nullopt, 1));
    // At 1090 the rows are 90, 80, 70 and 60 seconds old; part minutes are dropped, so the first
    // is "1m ago" and not "2m ago".
    const auto rows = vm.rows(UnixTime{1090});
    ASSERT_EQ(rows.size(), 4u);
    // The two flags at the end are isPresent and then isSelected.
    EXPECT_EQ(rows[0], (TimelineMilestoneRow{"a", "label a", "1m ago", "1 file", RecallFidelity::exact, false, false}));
    EXPECT_EQ(rows[1], (TimelineMilestoneRow{"b", "label b", "1m ago", std::nullopt, RecallFidelity::exact, false, true}));
    EXPECT_EQ(rows[2].fileCountText, std::optional<std::string>("0 files"));
    EXPECT_EQ(rows[3].fileCountText, std::optional<std::string>("12 files"));
    EXPECT_TRUE(rows[3].isPresent);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].isSelected, i == 1) << i;
    EXPECT_EQ(vm.selectedRow(UnixTime{1090}), rows[1]);

    // The last row is the present only when nothing more is to be loaded.
    const VM partial = model(window(list, 9, "p2", 3));
    EXPECT_FALSE(partial.rows(UnixTime{1090})[3].isPresent);
    // The two flags are independent, and the last row of a fully loaded window can carry both.
    const auto selectedLast = model(window(list, 4, std::nullopt, 3)).selectedRow(UnixTime{1090});
    ASSERT_TRUE(selectedLast.has_value());
    EXPECT_TRUE(selectedLast->isPresent);
    EXPECT_TRUE(selectedLast->isSelected);
}

TEST(TimelineScrubberViewModel, PreviewAndContentDiff) {
    TimelineMilestone::Fields f;
    f.snapshotID = "a";
    f.label = "A";
    f.changedPaths = std::vector<std::string>{"x", "y"};
    f.changedPathsTruncated = true;
    f.contentDiff = "diff";
    f.contentDiffTruncated = true;
    const VM vm = model(window({TimelineMilestone(f)}, 1));
    // Without a separate total, the number of listed paths stands in for it, here 2, even though
    // the list is marked as truncated.
    EXPECT_EQ(vm.selectedPreview(), TimelineMilestonePreview::changedPaths({"x", "y"}, 2, true));
    EXPECT_EQ(vm.selectedContentDiff(), TimelineMilestoneContentDiff::content("diff", true));

    // A recorded total wins over the length of the list: two paths shown out of 40.
    f.changedPathsTotal = 40;
    EXPECT_EQ(model(window({TimelineMilestone(f)}, 1)).selectedPreview(),
              TimelineMilestonePreview::changedPaths({"x", "y"}, 40, true));

    // A milestone without paths or diff text and a window without milestones give the same answer,
    // so callers need no check for an empty window.
    const VM bare = model(window({milestone("b")}, 1));
    EXPECT_EQ(bare.selectedPreview(), TimelineMilestonePreview::unsupported());
    EXPECT_EQ(bare.selectedContentDiff(), TimelineMilestoneContentDiff::unsupported());
    const VM none = model(window({}, 0));
    EXPECT_EQ(none.selectedPreview(), TimelineMilestonePreview::unsupported());
    EXPECT_EQ(none.selectedContentDiff(), TimelineMilestoneContentDiff::unsupported());
}

TEST(TimelineScrubberViewModel, RestoreTextsAbsentAtThePresentWithoutCallingTheClock) {
    int calls = 0;
    // This clock turns a given time into text; it does not read the current time.
    const VM::Clock clock = [&](UnixTime) {
        ++calls;
        return std::string("T");
    };
    const std::vector<VM> cases = {
        model(window(milestones(3), 3, std::nullopt, 2)),  // fully loaded, last selected
        model(window({}, 0)),                              // nothing loaded
    };
    for (const auto& vm : cases) {
        EXPECT_FALSE(vm.restoreButtonTitle().has_value());
        EXPECT_FALSE(vm.restoreButtonAccessibilityLabel(clock).has_value());
        EXPECT_FALSE(vm.restoreDialogTitle(clock).has_value());
        EXPECT_FALSE(vm.restoreDialogMessage(clock).has_value());
        EXPECT_FALSE(vm.restoreConfirmation(clock).has_value());
    }
    // The check for the present comes before any formatting.
    EXPECT_EQ(calls, 0);
}

TEST(TimelineScrubberViewModel, RestoreTexts) {
    std::vector<UnixTime> seen;
    const VM::Clock clock = [&](UnixTime t) {
        seen.push_back(t);
        return std::string("Mar 3, 10:15");
    };
    // A next page remains: the last loaded milestone is not the present.
    std::vector<TimelineMilestone> list = {milestone("a", 500, 1), milestone("b", 700)};
    // Selects b at time 700, which has no file count; a at 500 is there to expose a text built
    // from the wrong milestone.
    const VM vm = model(window(list, 5, "p2", 1));
    EXPECT_EQ(vm.restoreButtonTitle(), std::optional<std::string>("Restore everything to this point"));
    EXPECT_EQ(vm.restoreButtonAccessibilityLabel(clock),
              std::optional<std::string>(
                  "Restore everything to this point: label b, Mar 3, 10:15. Your files will be set to how they were "
                  "at Mar 3, 10:15. Your current work is saved first as a checkpoint, so you can undo this."));
    EXPECT_EQ(vm.restoreDialogTitle(clock), std::optional<std::string>("Restore files to Mar 3, 10:15?"));
    EXPECT_EQ(vm.restoreDialogMessage(clock),
              std::optional<std::string>("Your files will be set to how they were at Mar 3, 10:15. Your current work "
                                         "is saved first as a checkpoint, so you can undo this."));
    // With no count the text speaks of "your files"; the cases below put a number in that place.
    EXPECT_EQ(vm.restoreConfirmation(clock),
              std::optional<std::string>(
                  "Restores your files as they were at Mar 3, 10:15. Your current state is auto-saved first."));
    // Without this, the loop below would pass even if the clock had never been called.
    ASSERT_FALSE(seen.empty());
    for (const auto& t : seen) EXPECT_EQ(t, UnixTime{700});

    struct Case {
        std::optional<std::int64_t> changedFiles;
        std::string expected;
    };
    // Only 1 takes the singular; 0 is a known count and is written out as "0 files".
    const std::vector<Case> counts = {
        {1, "Restores 1 file as they were at Mar 3, 10:15. Your current state is auto-saved first."},
        {0, "Restores 0 files as they were at Mar 3, 10:15. Your current state is auto-saved first."},
        {7, "Restores 7 files as they were at Mar 3, 10:15. Your current state is auto-saved first."},
    };
    for (const auto& c : counts) {
        // Everything is loaded here, so index 0 is selected: index 1 would be the present and give
        // no text.
        const VM one = model(window({milestone("a", 1, c.changedFiles), milestone("b", 2)}, 2, std::nullopt, 0));
        EXPECT_EQ(one.restoreConfirmation(clock), std::optional<std::string>(c.expected));
    }
}

TEST(TimelineScrubberViewModel, ScrubbingAndSteppingDropTheLineDiff) {
    // The diff belongs to m2, the selected milestone, so after a move it would describe the wrong
    // one. The new model therefore goes back to legacy.
    const VM vm = model(window(milestones(5), 5, std::nullopt, 2), Presentation::ready(diffOf("m2")));
    const VM scrubbed = vm.scrubbed(0.0);
    // Moving is left to the window reducer, so the view model has to agree with it on the whole
    // window, not just the index.
    EXPECT_EQ(scrubbed.window(), MilestoneWindowReducer::scrub(vm.window(), 0.0));
    EXPECT_EQ(scrubbed.window().selectedIndex(), 0);
    EXPECT_EQ(scrubbed.lineDiff(), Presentation::legacy());
    const VM stepped = vm.stepped(1);
    EXPECT_EQ(stepped.window(), MilestoneWindowReducer::step(vm.window(), 1));
    EXPECT_EQ(stepped.window().selectedIndex(), 3);
    EXPECT_EQ(stepped.lineDiff(), Presentation::legacy());
    // The step starts again from index 2, since earlier calls did not change `vm`; 2 - 9 is
    // clamped to 0.
    EXPECT_EQ(vm.stepped(-9).window().selectedIndex(), 0);
}

TEST(TimelineScrubberViewModel, LoadedIndexBeforeDeletion) {
    // Milestones at 1000, 1100, 1200, 1300.
    const VM vm = model(window(milestones(4), 4));
    struct Case {
        double killedAt;
        std::optional<std::int64_t> expected;
    };
    // The answer is the last milestone strictly before the deletion. A deletion at 1100 gives
    // index 0, not 1, because a milestone at that same moment does not count; 1250 gives 2, and at
    // 1000 or earlier there is nothing to go back to.
    const std::vector<Case> cases = {{1000, std::nullopt}, {999, std::nullopt}, {1000.5, 0},
                                     {1100, 0},             {1250, 2},           {5000, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(vm.loadedIndexBeforeDeletion(ghost("a", "delete", "c", c.killedAt)), c.expected) << c.killedAt;
    EXPECT_FALSE(model(window({}, 0)).loadedIndexBeforeDeletion(ghost("a", "delete", "c", 5000)).has_value());
}

TEST(TimelineScrubberViewModel, DiffRender) {
    // An empty text means a known diff with no changes, while an absent text means that no diff is
    // known.
    const auto withDiff = [](std::optional<std::string> text, const std::string& id = "A") {
        return window({milestone(id, 1000, std::nullopt, std::move(text))}, 1);
    };
    // Has no files to draw but one that was left out. It must render as a line diff, because
    // showing it as empty would claim that nothing changed.
    MilestoneLineDiff omittedOnly = diffOf("A", 0);
    omittedOnly.omittedFiles = 1;
    struct Case {
        std::string name;
        VM vm;
        TimelineDiffRender expected;
    };
    // Waiting and loading ignore the milestone's own text, while failed falls back to it and
    // reports an empty text as unavailable, not as empty. Ready draws its diff only if that diff
    // names the selected snapshot; with another snapshot, no selection or no diff at all it shows
    // loading, so a late result is never drawn under the wrong milestone.
    const std::vector<Case> cases = {
        {"legacy empty", model(withDiff("")), TimelineDiffRender::empty()},
        {"legacy absent", model(withDiff(std::nullopt)), TimelineDiffRender::unavailable()},
        {"legacy none selected", model(window({}, 0)), TimelineDiffRender::unavailable()},
        {"legacy text", model(withDiff("-a\n+b\n")), TimelineDiffRender::wholeFile("-a\n+b\n", false)},
        {"waiting", model(withDiff("x"), Presentation::waiting()), TimelineDiffRender::waiting()},
        {"loading", model(withDiff("x"), Presentation::loading()), TimelineDiffRender::loading()},
        {"failed empty", model(withDiff(""), Presentation::failed()), TimelineDiffRender::unavailable()},
        {"failed absent", model(withDiff(std::nullopt), Presentation::failed()), TimelineDiffRender::unavailable()},
        {"failed text", model(withDiff("x"), Presentation::failed()), TimelineDiffRender::wholeFile("x", false)},
        {"ready other milestone", model(withDiff("x", "B"), Presentation::ready(diffOf("A"))),
         TimelineDiffRender::loading()},
        {"ready none selected", model(window({}, 0), Presentation::ready(diffOf("A"))), TimelineDiffRender::loading()},
        {"ready without its diff", model(withDiff("x"), Presentation{Presentation::Case::ready, std::nullopt}),
         TimelineDiffRender::loading()},
        {"ready empty", model(withDiff("x"), Presentation::ready(diffOf("A", 0))), TimelineDiffRender::empty()},
        {"ready omitted only", model(withDiff("x"), Presentation::ready(omittedOnly)),
         TimelineDiffRender::line(LineDiffRenderer::render(omittedOnly, {}))},
        {"ready", model(withDiff("x"), Presentation::ready(diffOf("A", 2))),
         TimelineDiffRender::line(LineDiffRenderer::render(diffOf("A", 2), {}))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.vm.diffRender({}), c.expected) << c.name;

    // Files are collapsed by path, so "f1.txt" matches the second file that diffOf builds.
    const std::set<std::string> collapsed = {"f1.txt"};
    const auto render = model(withDiff("x"), Presentation::ready(diffOf("A", 2))).diffRender(collapsed);
    // Stops the test on another kind, since the checks below read the document.
    ASSERT_EQ(render.kind(), TimelineDiffRender::Case::line);
    EXPECT_EQ(render.document(), LineDiffRenderer::render(diffOf("A", 2), collapsed));
    EXPECT_FALSE(render.document().files[1].expanded);
}

TEST(LineDiffRenderMemo, RendersOnlyWhenItsKeyChanges) {
    const auto w = window({milestone("A"), milestone("B")}, 2, std::nullopt, 0);
    LineDiffRenderMemo memo;
    EXPECT_EQ(memo.misses(), 0);
    const VM vm = model(w, Presentation::ready(diffOf("A", 2)));
    // The model's own diffRender gives the expected value, so the memo may save work but never
    // change the result.
    EXPECT_EQ(memo.render(vm, {}), vm.diffRender({}));
    // A separately built model with the same key is served from the memo: the key compares values,
    // not objects.
    EXPECT_EQ(memo.render(model(w, Presentation::ready(diffOf("A", 2))), {}), vm.diffRender({}));
    EXPECT_EQ(memo.misses(), 1);

    const std::set<std::string> collapsed = {"f0.txt"};
    // The collapsed set is part of the key, so folding one file renders again.
    EXPECT_EQ(memo.render(vm, collapsed), vm.diffRender(collapsed));
    EXPECT_EQ(memo.misses(), 2);
    memo.render(vm, collapsed);
    EXPECT_EQ(memo.misses(), 2);

    // Another presentation case, another selection, or another presented
    // snapshot each render again.
    memo.render(model(w, Presentation::loading()), collapsed);
    EXPECT_EQ(memo.misses(), 3);
    // Only the selection differs from the call before; the result is loading both times, yet it
    // counts as a miss.
    const VM onB = model(window({milestone("A"), milestone("B")}, 2, std::nullopt, 1), Presentation::loading());
    EXPECT_EQ(memo.render(onB, collapsed), TimelineDiffRender::loading());
    EXPECT_EQ(memo.misses(), 4);
    memo.render(model(onB.window(), Presentation::ready(diffOf("B"))), collapsed);
    EXPECT_EQ(memo.misses(), 5);
    // The selection stays on B and only the presented snapshot changes from B to A.
    memo.render(model(onB.window(), Presentation::ready(diffOf("A"))), collapsed);
    EXPECT_EQ(memo.misses(), 6);
}

// Equal keys reuse the stored rendering, so the memo relies on a snapshot's diff keeping its
// contents as long as its id is the same.
TEST(LineDiffRenderMemo, KeyHoldsIdentitiesOnly) {
    const auto w = window({milestone("A")}, 1);
    const auto key = LineDiffRenderMemo::key(model(w, Presentation::ready(diffOf("A", 3))), {"x"});
    EXPECT_EQ(key.kind, Presentation::Case::ready);
    EXPECT_EQ(key.presentedSnapshotID, std::optional<std::string>("A"));
    EXPECT_EQ(key.selectedSnapshotID, std::optional<std::string>("A"));
    EXPECT_EQ(key.collapsed, std::set<std::string>{"x"});
    // The same snapshot with other contents gives the same key.
    EXPECT_EQ(LineDiffRenderMemo::key(model(w, Presentation::ready(diffOf("A", 1))), {"x"}), key);

    // Only a `ready` presentation names a presented snapshot, even when a
    // presentation of another case was built carrying a diff.
    const auto loadingWithDiff =
        LineDiffRenderMemo::key(model(w, Presentation{Presentation::Case::loading, diffOf("A", 1)}), {"x"});
    EXPECT_EQ(loadingWithDiff.kind, Presentation::Case::loading);
    EXPECT_FALSE(loadingWithDiff.presentedSnapshotID.has_value());

    // With nothing selected and no diff both ids are absent, and building the key still works.
    const auto legacy = LineDiffRenderMemo::key(model(window({}, 0)), {});
    EXPECT_EQ(legacy.kind, Presentation::Case::legacy);
    EXPECT_FALSE(legacy.presentedSnapshotID.has_value());
    EXPECT_FALSE(legacy.selectedSnapshotID.has_value());
}

TEST(TimelineScrubberViewModel, GhostRows) {
    // The hits differ in reason, last live snapshot and path, so that each condition for a restore
    // fails in at least one of them.
    const std::vector<GhostHit> hits = {
        ghost("docs/a.txt", "rename-away", "c1"),
        ghost("b.txt", "delete", ""),
        ghost("c.txt", "delete", "c3"),
        ghost("d.txt", "overwrite", "c4"),
        ghost(kReserved, "delete", "c5"),
        ghost("e.txt", "delete", std::nullopt),
    };
    // Each ghost was killed at 1000, 90 seconds before this time, hence "1m ago".
    const auto rows = VM::ghostRows(hits, UnixTime{1090});
    ASSERT_EQ(rows.size(), hits.size());
    // The time text says "deleted" even for a rename; the reason and the spoken text carry the
    // difference.
    EXPECT_EQ(rows[0], (GhostRecoveryRow{"hash@kill@docs/a.txt", "docs/a.txt", "deleted 1m ago", "Moved or renamed",
                                         "docs/a.txt, Moved or renamed 1m ago. Restore is available.", true}));
    EXPECT_EQ(rows[1], (GhostRecoveryRow{"hash@kill@b.txt", "b.txt", "deleted 1m ago", "delete",
                                         "b.txt, delete 1m ago. " + kNotAvailable, false}));
    // A restore needs the reason "delete" or "rename-away", a non-empty last live snapshot and a
    // path that is not reserved. The hits that fail have, in order, an empty snapshot, the reason
    // "overwrite", the reserved path and no snapshot.
    const std::vector<bool> canRestore = {true, false, true, false, false, false};
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].canRestore, canRestore[i]) << i;
    EXPECT_EQ(rows[3].reason, "overwrite");
    EXPECT_TRUE(VM::ghostRows({}, UnixTime{0}).empty());

    EXPECT_EQ(VM::ghostReasonLabel("rename-away"), "Moved or renamed");
    // A reason without a label of its own is passed through unchanged, and so is an empty one.
    EXPECT_EQ(VM::ghostReasonLabel("delete"), "delete");
    EXPECT_EQ(VM::ghostReasonLabel(""), "");
}

TEST(TimelineScrubberViewModel, MatchingGhost) {
    const std::vector<GhostHit> hits = {ghost("a.txt", "delete", "c1"), ghost("b.txt", "delete", "c2", 5),
                                        ghost("b.txt", "delete", "c3", 6)};
    // Both ghosts of b.txt have this id and path; the first in the list wins, the one killed at 5.
    EXPECT_EQ(VM::matchingGhost("hash@kill@b.txt", "b.txt", hits), hits[1]);
    // Id and path must both match, so an id combined with another file's path finds nothing.
    EXPECT_FALSE(VM::matchingGhost("hash@kill@b.txt", "a.txt", hits).has_value());
    EXPECT_FALSE(VM::matchingGhost("hash@kill@z.txt", "z.txt", hits).has_value());
    EXPECT_FALSE(VM::matchingGhost("hash@kill@a.txt", "a.txt", {}).has_value());
}

TEST(TimelineScrubberViewModel, RestoreTargets) {
    const std::optional<std::vector<MilestonePathChange>> changes = std::vector<MilestonePathChange>{
        {"a.txt", MilestoneChangeStatus::modified},
        {"gone.txt", MilestoneChangeStatus::deleted},
        {kReserved, MilestoneChangeStatus::modified},
    };
    // No list means that the changes are not known; the empty list below means it is known that
    // nothing changed. The helpers answer differently for the two.
    const std::optional<std::vector<MilestonePathChange>> unknown;
    const std::optional<std::vector<MilestonePathChange>> none = std::vector<MilestonePathChange>{};
    struct Case {
        std::string path;
        std::optional<std::vector<MilestonePathChange>> changes;
        bool file, folder, absent;
    };
    // A file restore needs the exact path in the list, so "a.txt/" does not match "a.txt"; a
    // deleted file still qualifies and is also reported as absent. A folder restore needs only a
    // known list, even an empty one, and a path that is not reserved. With an unknown list nothing
    // is offered.
    const std::vector<Case> cases = {
        {"a.txt", changes, true, true, false},
        {"gone.txt", changes, true, true, true},
        {"other.txt", changes, false, true, false},
        {"a.txt/", changes, false, true, false},
        {kReserved, changes, false, false, false},
        {kReserved + "/x", changes, false, false, false},
        {"a.txt", unknown, false, false, false},
        {"gone.txt", none, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(VM::offersFileRestore(c.path, c.changes), c.file);
        EXPECT_EQ(VM::offersFolderRestore(c.path, c.changes), c.folder);
        EXPECT_EQ(VM::fileAbsent(c.path, c.changes), c.absent);
    }
}

TEST(TimelineScrubberViewModel, DeletedFileConfirmationName) {
    struct Case {
        std::string path;
        std::vector<std::string> among;
        std::string expected;
    };
    // Entries are counted by their last component, ignoring a trailing slash. Up to one match
    // gives the short name, two or more give the whole path without its trailing slash. For
    // "docs/a.txt" among itself and "a.txt/" the count is 2, so the full path is needed; if the
    // path itself is not listed, "a.txt/" alone leaves it at 1. A repeated entry counts twice.
    const std::vector<Case> cases = {
        {"docs/a.txt", {"docs/a.txt", "old/a.txt"}, "docs/a.txt"},
        {"docs/a.txt", {"docs/a.txt"}, "a.txt"},
        {"docs/a.txt", {}, "a.txt"},
        {"docs/a.txt", {"docs/b.txt", "a.txt/"}, "a.txt"},
        {"docs/a.txt", {"docs/a.txt", "a.txt/"}, "docs/a.txt"},
        {"docs/sub/", {"docs/sub/", "sub"}, "docs/sub"},
        {"docs/sub/", {"docs/sub/"}, "sub"},
        {"a.txt", {"a.txt", "x/a.txt"}, "a.txt"},
        {"docs/a.txt", {"docs/a.txt", "docs/a.txt"}, "docs/a.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VM::deletedFileConfirmationName(c.path, c.among), c.expected) << c.path << " among " << c.among.size();
}

TEST(TimelineScrubberViewModel, FolderRestorePaths) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    };
    // Each path gives the part before its last slash, in order of first appearance and without
    // repeats: "a/b/c.txt" yields "a/b" but not "a". A path with no slash, or with its only slash
    // at the start, yields nothing, so the root is never offered.
    const std::vector<Case> cases = {
        {{"a/b/c.txt", "a/b/d.txt", "e.txt", "/x"}, {"a/b"}},
        {{}, {}},
        {{"x/1", "y/2", "x/3", "x/y/4"}, {"x", "y", "x/y"}},
        {{"dir/"}, {"dir"}},
        {{"/", "plain"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(VM::folderRestorePaths(c.paths), c.expected);
}

TEST(TimelineScrubberViewModel, Equality) {
    const auto w = window(milestones(2), 2);
    EXPECT_EQ(model(w), model(w));
    EXPECT_NE(model(w), model(w, Presentation::loading()));
    // Equality looks at the contents of the diffs, unlike the memo's key, which is the same for
    // both of these.
    EXPECT_NE(model(w, Presentation::ready(diffOf("A", 1))), model(w, Presentation::ready(diffOf("A", 2))));
    // The same milestones with another selection make a different model.
    EXPECT_NE(model(w), model(window(milestones(2), 2, std::nullopt, 0)));
}

}  // namespace
}  // namespace orvel::sync_model::timeline_scrubber_view_model_tests
