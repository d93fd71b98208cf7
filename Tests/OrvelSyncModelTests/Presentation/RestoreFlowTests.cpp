/*
 * Drives a restore through its phases and checks the texts a user reads when it ends. Events pass
 * through a reducer that returns the next phase and, where work has to start, an effect carrying
 * the intent to perform. A success keeps enough data to build a feedback banner and an undo, which
 * is itself a restore to the saved checkpoint. A failure text from the daemon is first classified,
 * then worded according to whether files may already have changed. Some tests install a scoped
 * bundle first, because certain sentences contain the product name.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "Platform/Bundle/MainBundle.hpp"

namespace orvel::sync_model::restore_flow_tests {
namespace {

using platform::bundle::BundleInfo;
using platform::bundle::ScopedMainBundle;
using platform::json::Json;

// The two intents differ in commit, label, checkpoint name and selection, so a transition that
// kept the old intent where it should take the new one would show up as a mismatch.
const RestoreIntent i0{"r1", "c0", "Mon", "before-restore @ 0", RestoreSelection::file("notes/a.txt"), false,
                       std::nullopt};
const RestoreIntent i1{"r1", "c1", "Tue", "before-restore @ 1", RestoreSelection::folder("docs"), false, std::nullopt};

// A success that can be undone: it has both a checkpoint id and a label. Tests that need a blank
// label or another id start from this value and overwrite those fields.
RestoreSuccess withCheckpoint() {
    return RestoreSuccess{"r1", "c0", "h1", "cp-7", "Before Mon", "Mon", RestoreSelection::project(), std::nullopt, {}};
}

// The intent an undo must produce: a whole-project restore to the checkpoint, whatever selection
// was restored before, with the checkpoint's label as its target label.
RestoreIntent undoOf(const std::string& checkpoint, const std::string& label) {
    return RestoreIntent{"r1", checkpoint, label, "Before undo", RestoreSelection::project(), false, std::nullopt};
}

// Crosses six phases with seven events, so the ignored combinations are checked as strictly as the
// ones that move the flow.
TEST(RestoreFlowReducer, TransitionTable) {
    const RestoreResult result{"c0", "cp-9", "Saved", "h2", std::vector<std::string>{"notes/a.txt"}, std::nullopt};
    // Shows where the parts of a success come from. Head, checkpoint and paths come from the
    // result, the repository and the time "Later" from the event, and the selection from the
    // running intent. The running time "Mon" is not used, because the event brought its own.
    const RestoreSuccess built{"r1", "c0", "h2", "cp-9", "Saved", "Later", i0.selection,
                               std::vector<std::string>{"notes/a.txt"}, {}};
    // The part before the colon selects the sentence and the rest is quoted as detail, so "missing
    // path" reappears in the middle of the expected text.
    const std::string failure = "bad_request: missing path";
    const std::string failureText =
        "The restore request was rejected. missing path. Nothing was restored and your files were not changed.";

    // Order matters: the position of a phase here is its row in the expected table, just as the
    // position of an event below is its column.
    const std::vector<std::pair<const char*, RestorePhase>> phases = {
        {"confirming", RestorePhase::confirming(i0, "Mon")},
        {"running", RestorePhase::running(i0, "Mon")},
        {"succeeded", RestorePhase::succeeded(withCheckpoint())},
        {"notSynced", RestorePhase::notSynced("n")},
        {"failed", RestorePhase::failed("f")},
        {"idle", RestorePhase::idle()},
    };
    const std::vector<std::pair<const char*, RestoreFlowEvent>> events = {
        {"propose", RestoreFlowEvent::propose(i1, "Tue")},
        {"begin", RestoreFlowEvent::begin(i1, "Tue")},
        {"confirm", RestoreFlowEvent::confirm()},
        {"cancel", RestoreFlowEvent::cancel()},
        {"succeeded", RestoreFlowEvent::succeeded(result, "r1", "Later")},
        {"failed", RestoreFlowEvent::failed(failure)},
        {"undo", RestoreFlowEvent::undo()},
    };
    // Stands for an ignored event: same phase, and no effect that could start work a second time.
    const auto same = [](const RestorePhase& p) { return RestoreFlowStep{p, std::nullopt}; };
    // Proposing only asks for confirmation and has no effect yet. Beginning skips the question, so
    // it enters the running phase and asks for the work in the same step.
    const RestoreFlowStep proposed{RestorePhase::confirming(i1, "Tue"), std::nullopt};
    // In the table that follows, a running restore accepts nothing but its outcome; propose,
    // begin, confirm, cancel and undo all leave it as it is, so a second restore cannot start over
    // the first. Outcomes are in turn ignored in the other phases, and undo acts only after a
    // success. For example, succeeded plus undo runs a restore to cp-7, while failed plus undo
    // stays failed.
    const RestoreFlowStep begun{RestorePhase::running(i1, "Tue"), RestoreFlowEffect::perform(i1, "Tue")};

    // Rows: phases in the order above; columns: events in the order above.
    const std::vector<std::vector<RestoreFlowStep>> expected = {
        {proposed, begun, {RestorePhase::running(i0, "Mon"), RestoreFlowEffect::perform(i0, "Mon")},
         {RestorePhase::idle(), std::nullopt}, same(phases[0].second), same(phases[0].second), same(phases[0].second)},
        {same(phases[1].second), same(phases[1].second), same(phases[1].second), same(phases[1].second),
         {RestorePhase::succeeded(built), std::nullopt}, {RestorePhase::failed(failureText), std::nullopt},
         same(phases[1].second)},
        {proposed, begun, same(phases[2].second), same(phases[2].second), same(phases[2].second),
         same(phases[2].second),
         {RestorePhase::running(undoOf("cp-7", "Before Mon"), "Before Mon"),
          RestoreFlowEffect::perform(undoOf("cp-7", "Before Mon"), "Before Mon")}},
        {proposed, begun, same(phases[3].second), same(phases[3].second), same(phases[3].second),
         same(phases[3].second), same(phases[3].second)},
        {proposed, begun, same(phases[4].second), same(phases[4].second), same(phases[4].second),
         same(phases[4].second), same(phases[4].second)},
        {proposed, begun, same(phases[5].second), same(phases[5].second), same(phases[5].second),
         same(phases[5].second), same(phases[5].second)},
    };
    for (std::size_t p = 0; p < phases.size(); ++p) {
        for (std::size_t e = 0; e < events.size(); ++e) {
            // Compares phase and effect together, so a correct phase with a missing or unexpected
            // effect still fails. The two names in the message identify the cell.
            EXPECT_EQ(RestoreFlowReducer::reduce(phases[p].second, events[e].second), expected[p][e])
                << phases[p].first << " + " << events[e].first;
        }
    }
}

// Covers the fallbacks for a result that carries little more than its commit.
TEST(RestoreFlowReducer, OutcomeKeepsTheRunningTimeLabelAndSelection) {
    const RestoreResult bare{"c0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The event's time is empty, so the label "Mon" of the running phase has to take its place.
    // The repository id is "r2" where the intent says "r1", which shows that the event's id is the
    // one used.
    const auto step =
        RestoreFlowReducer::reduce(RestorePhase::running(i0, "Mon"), RestoreFlowEvent::succeeded(bare, "r2", ""));
    const auto* succeeded = std::get_if<RestorePhase::Succeeded>(&step.phase.value);
    // get_if gives null when the phase holds another alternative, so the test has to stop here
    // before the pointer is used.
    ASSERT_NE(succeeded, nullptr);
    EXPECT_EQ(succeeded->success, (RestoreSuccess{"r2", "c0", std::nullopt, std::nullopt, std::nullopt, "Mon",
                                                  i0.selection, std::nullopt, {}}));
    // No checkpoint: the banner offers no undo and undo is ignored.
    const auto feedback = step.phase.feedback();
    ASSERT_TRUE(feedback.has_value());
    // The two fallbacks are independent: without a checkpoint id there is no undo intent, and
    // without a label the banner still gets the words "a checkpoint".
    EXPECT_EQ(feedback->style, RestoreFeedback::Style(RestoreFeedback::Success{std::nullopt, "a checkpoint"}));
    EXPECT_EQ(RestoreFlowReducer::reduce(step.phase, RestoreFlowEvent::undo()), (RestoreFlowStep{step.phase, std::nullopt}));
}

// A label of spaces counts as missing, but the replacement depends on the place: "a checkpoint"
// inside the banner sentence, "saved checkpoint" as the target of the undo.
TEST(RestoreFlowReducer, UndoWithABlankLabelGoesToTheSavedCheckpoint) {
    RestoreSuccess success = withCheckpoint();
    success.checkpointID = "c";
    success.checkpointLabel = "   ";
    const RestorePhase phase = RestorePhase::succeeded(success);
    const auto feedback = phase.feedback();
    ASSERT_TRUE(feedback.has_value());
    EXPECT_EQ(feedback->message, "Restored to Mon \u00B7 your previous work is saved as a checkpoint");
    EXPECT_EQ(feedback->style, RestoreFeedback::Style(RestoreFeedback::Success{undoOf("c", "saved checkpoint"),
                                                                               "a checkpoint"}));
    // The reducer must arrive at the same intent that the banner offered. If the two were built
    // differently, the button would promise one target and the restore would go to another.
    const auto step = RestoreFlowReducer::reduce(phase, RestoreFlowEvent::undo());
    EXPECT_EQ(step, (RestoreFlowStep{RestorePhase::running(undoOf("c", "saved checkpoint"), "saved checkpoint"),
                                     RestoreFlowEffect::perform(undoOf("c", "saved checkpoint"), "saved checkpoint")}));
    EXPECT_EQ(step.effect->intent.presentCheckpointName, "Before undo");
}

// The accessors answer for their own phase and give nothing elsewhere, so a caller can ask without
// first checking which phase it holds.
TEST(RestorePhase, AccessorsAndFeedback) {
    const RestorePhase confirming = RestorePhase::confirming(i0, "Mon");
    EXPECT_EQ(confirming.confirmingTime(), "Mon");
    EXPECT_EQ(confirming.confirmingIntent(), i0);
    EXPECT_FALSE(confirming.isRunning());
    EXPECT_EQ(confirming.feedback(), std::nullopt);
    // Time and intent are still stored while running, but the confirming accessors must hide them;
    // otherwise the question could remain visible during the work.
    const RestorePhase running = RestorePhase::running(i0, "Mon");
    EXPECT_TRUE(running.isRunning());
    EXPECT_EQ(running.confirmingTime(), std::nullopt);
    EXPECT_EQ(running.confirmingIntent(), std::nullopt);
    EXPECT_EQ(running.feedback(), std::nullopt);
    EXPECT_EQ(RestorePhase::idle().feedback(), std::nullopt);
    EXPECT_EQ(RestorePhase::failed("m").feedback(), (RestoreFeedback{"m", RestoreFeedback::Failure{}}));

    // The text starts like a conflict and ends with extra detail, yet the phrase in the middle
    // decides. The result is the separate not-synced phase with its fixed sentence, and neither
    // the prefix nor "peer offline" is shown.
    const auto step = RestoreFlowReducer::reduce(
        running, RestoreFlowEvent::failed("conflict: x restored on this Mac but not synced yet (peer offline)"));
    EXPECT_EQ(step.phase, RestorePhase::notSynced(std::string(RestoreCopy::notSynced)));
    EXPECT_EQ(step.phase.feedback(),
              (RestoreFeedback{std::string(RestoreCopy::notSynced), RestoreFeedback::NotSynced{}}));
}

// Fixes how daemon errors become sentences. The closing part matters most, since it tells the user
// whether the files on disk may have changed.
TEST(RestoreOutcome, FailureSentences) {
    // Needed for the shutdown sentences, which name the product; the bundle has to stay in scope
    // until the loop has run.
    const ScopedMainBundle bundle{BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}})};
    // Three endings with different strength: the files may already be restored, the files are
    // unchanged, or nothing was restored at all. Taking them from the constants ties this test to
    // the choice of ending, not to its wording.
    const std::string may(RestoreCopy::mayAlreadyBeRestored);
    const std::string unchanged(RestoreCopy::filesUnchanged);
    const std::string nothing(RestoreCopy::nothingRestored);
    struct Case {
        std::string error;
        std::string message;
    };
    // The code selects the sentence, but the detail can change the ending.
    // "checkpoint_not_durable: present" promises that nothing was restored, while "later" says
    // files may already be; bare "daemon_stopping" and "daemon_stopping now" differ in the same
    // way. Outer whitespace is trimmed and an empty detail leaves no gap. Unknown text is quoted
    // with a single period, so "  disk full.  " becomes "disk full." plus the cautious ending, and
    // blank text becomes a general failure.
    const std::vector<Case> cases = {
        {"bad_request: missing path",
         "The restore request was rejected. missing path. Nothing was restored and your files were not changed."},
        {"bad_request:", "The restore request was rejected. " + nothing},
        {" unknown_commit: abc123 ", "That point isn't in this project's history. abc123. Your files were not changed."},
        {"unknown_commit:", "That point isn't in this project's history. " + unchanged},
        {"checkpoint_not_durable: present",
         "The restore didn't make a durable checkpoint. Nothing was restored and your files were not changed."},
        {"checkpoint_not_durable: later", "The restore didn't make a durable checkpoint. " + may},
        {"retryable: files changed during restore", std::string(RestoreCopy::editedDuringRestore)},
        {"retryable: restore could not apply because the working tree changed during materialization (x)",
         std::string(RestoreCopy::editedDuringRestore)},
        {"retryable: lock busy", "The restore couldn't finish (lock busy). " + may},
        {"retryable: working-set full", "The restore couldn't finish (working-set full). " + nothing},
        {"x restored on this Mac but not synced yet", std::string(RestoreCopy::notSynced)},
        {"restore_merged_with_concurrent_change: x", std::string(RestoreCopy::mergedWithConcurrentChange)},
        {"restore_written_not_published: x", std::string(RestoreCopy::writtenNotPublished)},
        {"authoritative_head_unavailable", "The current project head couldn't be read before restore. " + unchanged},
        {"restore_bytes_unavailable: x",
         "The files from that point couldn't be read, so the restore didn't start. " + unchanged},
        {"encryption_required: managed repo has no unlocked scope (scopeState=locked)",
         "Managed writes are locked on this Mac, so the restore didn't start. " + unchanged},
        {"encryption_required: other", "Managed writes are locked on this Mac, so the restore didn't start. " + may},
        {"tripwire_held: present checkpoint held a secret and was NOT committed",
         "A secret in the current project was held, so the restore didn't start. " + unchanged},
        {"tripwire_held: later", "A secret was held while saving the restore, so it was not published. " + may},
        {"checkpoint_not_adopted: x", "The restore didn't finish publishing the restored files. " + may},
        {"pin_label_failed: x", "The restore didn't finish saving the current work as a checkpoint. " + nothing},
        {"daemon_stopping", "The restore stopped because Quillbank is shutting down. " + nothing},
        {"daemon_stopping now", "The restore stopped because Quillbank is shutting down. " + may},
        {"no_coordinator: x",
         "The restore didn't start because this Mac has no coordinator to publish to. " + nothing},
        {"path_not_found: a",
         "That file or folder isn't in the project now or at that point, so the restore didn't start. " + nothing},
        {"unsupported: restore.to", "This daemon doesn't support restore yet. " + may},
        {"This daemon doesn\u2019t support that action yet \u2014 update the app.",
         "This daemon doesn't support restore yet. " + may},
        {"  disk full.  ", "disk full. " + may},
        {" \n ", "The restore failed. " + may},
    };
    // Printing the raw error names the failing row, as several rows share the same sentence.
    for (const auto& c : cases) EXPECT_EQ(RestoreOutcome::failureMessage(c.error), c.message) << c.error;
}

// The daemon's reply passes through describeDaemonError before the restore flow sees it, so
// classification has to work on that function's output as well as on raw codes.
TEST(RestoreOutcome, ClientTextForAnUnsupportedRequestReadsAsNoRestoreSupport) {
    const ScopedMainBundle bundle{BundleInfo(Json{{"CFBundleDisplayName", "Quillbank"}})};
    for (const char* reply : {"unknown_method: restore.to", "unsupported: restore.to"}) {
        const std::string clientText = describeDaemonError(reply);
        // Both replies must end in the same failed phase with no effect. A change to the wording
        // in describeDaemonError that the classifier doesn't know would make this fail.
        const auto step = RestoreFlowReducer::reduce(RestorePhase::running(i0, "Mon"), RestoreFlowEvent::failed(clientText));
        EXPECT_EQ(step, (RestoreFlowStep{RestorePhase::failed("This daemon doesn't support restore yet. " +
                                                              std::string(RestoreCopy::mayAlreadyBeRestored)),
                                         std::nullopt}))
            << reply;
    }
}

// Tests the classifiers directly, including codes with an empty detail.
TEST(RestoreOutcome, NotSyncedAndFilesUnchanged) {
    // The whole phrase is required, wherever it stands in the text. "restored on this Mac" alone
    // says nothing about syncing and must not match.
    EXPECT_TRUE(RestoreOutcome::isNotSynced("a restored on this Mac but not synced yet"));
    EXPECT_FALSE(RestoreOutcome::isNotSynced("restored on this Mac"));
    // An ordinary error becomes a failed phase holding the finished sentence, so the view has no
    // raw code left to translate.
    EXPECT_EQ(RestoreOutcome::phaseForDaemonError("retryable: lock busy"),
              RestorePhase::failed("The restore couldn't finish (lock busy). " +
                                   std::string(RestoreCopy::mayAlreadyBeRestored)));
    // Whitespace on both sides is removed before the code is compared; without that the leading
    // spaces would hide "pin_failed".
    EXPECT_TRUE(RestoreOutcome::filesUnchanged("  pin_failed: x\n"));
    // These three codes count as files unchanged only with certain details, as the sentence table
    // shows. With nothing after the colon there is no evidence either way, so the answer has to be
    // the cautious one.
    EXPECT_FALSE(RestoreOutcome::filesUnchanged("encryption_required:"));
    EXPECT_FALSE(RestoreOutcome::filesUnchanged("tripwire_held:"));
    EXPECT_FALSE(RestoreOutcome::filesUnchanged("checkpoint_not_durable:"));
}

}  // namespace
}  // namespace orvel::sync_model::restore_flow_tests
