/*
 * Holds the encoders of DaemonWorkerContract and the decoders of DaemonLineDecoder to one wire
 * format. Each round trip builds a record, encodes it, wraps it with okLine and compares what the
 * matching decoder returns with the original, so a field lost or altered on the way shows up as
 * inequality. Error replies take the parallel path: errorLine wraps a text, and decoding it must
 * give the expected DaemonProtocolError. The last test checks the framing both paths rely on, one
 * reply to one line. The tests share no state and start no process.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWorkerContract.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::worker_contract_tests {
namespace {

using C = DaemonWorkerContract;
using D = DaemonLineDecoder;
using E = DaemonProtocolError;

// A stand-in worker that answers with the contract's encoders is read back
// exactly by the decoders.
TEST(WorkerContract, EveryRecordSurvivesTheWire) {
    // The two items differ in their optional fourth field, present in one and absent in the other,
    // and in both closing flags, so neither a dropped optional nor swapped flags can go unnoticed.
    const ContentItem file{"f", "root", "a/b.txt", std::string("c"), 5, "v1", true, false};
    const ContentItem folder{"d", "root", "D", std::nullopt, 0, "v0", false, true};
    EXPECT_EQ(D::decodeItem(C::okLine(C::encode(file))), file);
    EXPECT_EQ(D::decodeItem(C::okLine(C::encode(folder))), folder);
    const ContentPage page{{file, folder}, "n", "g", "a"};
    EXPECT_EQ(D::decodeEnumerate(C::okLine(C::encode(page))), page);
    const ContentChanges changes{{file}, {"x"}, "e", true};
    EXPECT_EQ(D::decodeContentChanges(C::okLine(C::encode(changes))), changes);
    // Bytes 0 and 255 sit at the ends of the range: 255 never occurs in valid UTF-8, so content
    // has to cross the text line in some encoded form.
    const ContentBytes bytes{"c", {0, 1, 255}, file};
    EXPECT_EQ(D::decodeFetch(C::okLine(C::encode(bytes))), bytes);
    const ContentCreateReceipt created{file, "v1"};
    EXPECT_EQ(D::decodeCreateReceipt(C::okLine(C::encode(created))), created);
    const ContentDeleteReceipt deleted{"v2", {"f", "g"}};
    // This decoder takes more than the line; the "f" passed here is also one of the receipt's two
    // listed entries.
    EXPECT_EQ(D::decodeDeleteReceipt(C::okLine(C::encode(deleted)), "f", true), deleted);

    // Quarters and halves of a second are exact in binary floating point, so comparing for
    // equality does not hinge on rounding.
    const SyncActivityEvent event{SyncDirection::up, 3, 40, UnixTime{1700000000.25}};
    // The rows step down from an activity with every part set, through one holding only its last
    // event, to no activity at all. An activity of absent parts must stay distinct from an absent
    // activity.
    const std::vector<RepoStatus> statuses = {
        {"r1", "Notes", "/Users/a/Notes", RepoSyncState::behind(2, "studio"),
         SyncActivity{SyncDirection::down, SyncActivity::Phase::pulling, 9, 4, UnixTime{1700000000.0}, event}, true, true},
        {"r2", "Site", "/s", RepoSyncState::conflict(1),
         SyncActivity{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, event}, false, true},
        {"r3", "Empty", "/e", RepoSyncState::localOnly(), std::nullopt, false, false},
    };
    EXPECT_EQ(D::decodeStatus(C::okLine(C::encode(statuses))), statuses);
    EXPECT_EQ(D::decodeRepoAdd(C::okLine(C::encode(statuses[0]))), statuses[0]);
    EXPECT_EQ(D::decodePull(C::okLine(C::encode(RepoSyncState::syncing()))), RepoSyncState::syncing());
    EXPECT_EQ(D::decodeRepoRemove(C::okLine(C::encodeRepoRemoved("r1"))), "r1");
    const RepoSettings settings{true, RepoSettings::EncryptionTier::ciphertext, {"src", "docs"}};
    EXPECT_EQ(D::decodeSettings(C::okLine(C::encode(settings))), settings);

    TimelineMilestone::Fields f;
    f.snapshotID = "s1";
    f.label = "Tuesday";
    f.timestamp = UnixTime{1700000000.5};
    f.fidelity = RecallFidelity::exact;
    f.changedPaths = std::vector<std::string>{"a", "b"};
    // Two paths are listed out of a total of 9, which is why the truncated flag is set.
    f.changedPathsTotal = 9;
    f.changedPathsTruncated = true;
    f.contentDiff = "+x";
    f.contentDiffTruncated = true;
    f.changes = std::vector<MilestonePathChange>{{"a", MilestoneChangeStatus::added}};
    const MilestonePage milestones{{TimelineMilestone(f)}, 12, "c2"};
    EXPECT_EQ(D::decodeMilestones(C::okLine(C::encode(milestones))), milestones);

    // The carriage return belongs to the line's text and must come back with it. A removed line
    // has a number on the old side only, hence 4 and then no value.
    const LineDiffLine line{LineDiffLineKind::remove, "old\r", 4, std::nullopt, true};
    const LineDiffFile diffFile{"p", MilestoneChangeStatus::deleted, LineDiffSkipReason::tooLarge, 0, 7,
                                {LineDiffHunk{4, 1, 3, 0, {line}}}, 2, true, {LineDiffTruncation::maxHunks},
                                LineDiffNoTrailingNewline::both};
    const MilestoneLineDiff diff{"s1", "s0", {diffFile}, 1, true, {LineDiffTruncation::maxBytes}};
    EXPECT_EQ(D::decodeLineDiff(C::okLine(C::encode(diff))), diff);

    // The last list is present but empty, and must not come back as absent.
    const RestoreResult restored{"files", "cp", "before", "h", std::vector<std::string>{"a/"}, std::vector<std::string>{}};
    EXPECT_EQ(D::decodeRestore(C::okLine(C::encode(restored))), restored);
    const std::vector<GhostHit> ghosts = {{"a", "h", "k", "rename-away", UnixTime{2.5}, std::string("l")}};
    EXPECT_EQ(D::decodeGhosts(C::okLine(C::encodeList(ghosts))), ghosts);
    const std::vector<ReviewSummary> reviews = {{"rv", "run-42", "Auth refactor", "open", true}};
    EXPECT_EQ(D::decodeReviews(C::okLine(C::encodeList(reviews))), reviews);
    EXPECT_EQ(D::decodeReview(C::okLine(C::encode(reviews[0]))), reviews[0]);
    const std::vector<OmniHit> hits = {{"h", "T", "S", true}};
    EXPECT_EQ(D::decodeOmniHits(C::okLine(C::encodeList(hits))), hits);
    const BrokerStatus broker{true, 3, "d"};
    EXPECT_EQ(D::decodeBroker(C::okLine(C::encode(broker))), broker);
    EXPECT_EQ(D::decodeProvision(C::okLine(C::encode(ProvisionResult{"ready", "s"}))), (ProvisionResult{"ready", "s"}));
    EXPECT_EQ(D::decodeRecoveryPrepare(C::okLine(C::encode(RecoveryPrepareResult{"p", "k", "s"}))),
              (RecoveryPrepareResult{"p", "k", "s"}));
    EXPECT_EQ(D::decodeRecoverScope(C::okLine(C::encode(RecoveryEnrollResult{"ok", "s", "pv"}))),
              (RecoveryEnrollResult{"ok", "s", "pv"}));
    EXPECT_EQ(D::decodeEnrollRequest(C::okLine(C::encode(EnrollRequestResult{"t", "k", "/p"}))),
              (EnrollRequestResult{"t", "k", "/p"}));
    EXPECT_EQ(D::decodeEnrollDevice(C::okLine(C::encode(EnrollDeviceResult{"g", "s", 2, 3}))),
              (EnrollDeviceResult{"g", "s", 2, 3}));
    EXPECT_EQ(D::decodeEnrollFinish(C::okLine(C::encode(EnrollFinishResult{"s", 2, "pv"}))),
              (EnrollFinishResult{"s", 2, "pv"}));
    const std::vector<ActivityHistoryEntry> history = {{"r1", event}};
    EXPECT_EQ(D::decodeActivityHistory(C::okLine(C::encode(history))), history);
    // The encoder takes no argument here, so the literals pin the contract's own name and number:
    // changing either there fails this check.
    EXPECT_EQ(D::decodeRuntimeInfo(C::okLine(C::runtimeInfoResult())),
              (DaemonRuntimeInfo{"quillbank-file-provider-v10", 15}));
}

TEST(WorkerContract, ErrorTextsReachTheirCasesAndUserTexts) {
    struct Case {
        std::string text;
        DaemonProtocolError error;
    };
    // Expected errors are spelled out as literals where they carry text, which pins the wire
    // spelling as well as the mapping. The first two texts have cases of their own; the other two
    // arrive as general daemon errors with their text kept.
    const std::vector<Case> cases = {
        {std::string(C::repoNotEmpty), E::repoNotEmpty()},
        {std::string(C::scopeLocked), E::scopeLocked()},
        {std::string(C::recoveryKeyRejected), E::daemonError("recovery_key_rejected")},
        {std::string(C::unsupportedPrefix) + " x", E::daemonError("unsupported: x")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::unwrapResult(C::errorLine(c.text)), c.error) << c.text;
    // Here the prefix and the space after it are removed: the conflict carries just "stale",
    // whereas the unsupported text above keeps its prefix.
    EXPECT_PROTOCOL_ERROR(D::decodeMutationItem(C::errorLine(std::string(C::conflictPrefix) + " stale")), E::conflict("stale"));
    // A code returned unchanged would show the user a raw identifier, so each of these needs a
    // text of its own.
    for (auto code : {C::recoveryKeyRejected, C::deviceKeyPresent, C::recoverySealedMissing, C::recoveryPassphraseWeak,
                      C::recoveredRestartNeeded}) {
        EXPECT_NE(describeDaemonError(code), std::string(code)) << code;
    }
    EXPECT_EQ(describeDaemonError(std::string(C::unknownMethodPrefix) + "x"),
              describeDaemonError(std::string(C::unsupportedPrefix) + "x"));
}

TEST(WorkerContract, ReplyLinesNeverHoldALineFeed) {
    const std::string line = C::okLine(C::encode(RestoreResult{"a\nb", "c\r\n", std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt}));
    // Searching the whole string also rules out a line feed at the end, so okLine does not add the
    // terminator itself.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // An error text goes in as a plain string rather than an encoded record, so its line feed is
    // checked separately.
    EXPECT_EQ(C::errorLine("bad\nthing").find('\n'), std::string::npos);
}

}  // namespace
}  // namespace orvel::sync_model::worker_contract_tests
