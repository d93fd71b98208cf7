#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecoveredStateValidation.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedStateTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_core_service::unified_recovered_state_validation_tests {

using namespace unified_record_test_support;
using namespace unified_state_test_support;
using State = TrustedUnifiedRecoveredState;
using Retention = TrustedUnifiedReplayRetention;
using Outcome = TrustedUnifiedProjectionCommitReceipt::Outcome;

void revokeMount(State& s) {
    auto& mount = s.mounts.at("mount-1");
    mount.revoked = true;
    mount.activePeerSessionBindingHash.reset();
}

void setConsumedPayload(State& s, std::size_t size) {
    auto& consumed = s.consumedAuthorityReceipts.at("receipt-1");
    consumed.resultPayload = Bytes(size, 'x');
    consumed.resultDigest = trusted_ipc::TrustedIPCSHA256::hex(ByteView(consumed.resultPayload));
}

void addPin(State& s, std::string openID, std::string logicalID, std::uint64_t inode) {
    auto pin = s.openPins.at("open-1");
    pin.openID = openID;
    pin.logicalID = logicalID;
    pin.handleID = std::move(logicalID);
    pin.inode = inode;
    s.openPins[openID] = pin;
}

struct Violation {
    const char* name;
    std::function<void(State&)> change;
    std::string detail;  // empty: the changed state still passes
};

TEST(TrustedUnifiedRecoveredStateValidation, ReferenceStatePassesAndHandsTheChecksWhatItRead) {
    RecordingStoreChecks doubles;
    EXPECT_EQ(validationDetail(validEnrolledState(), 10, true, doubles), "");
    EXPECT_EQ(doubles.enrollmentCalls, 1);
    ASSERT_EQ(doubles.verified.size(), 1U);
    EXPECT_EQ(doubles.verified[0].first, viewOf('d'));
    EXPECT_EQ(doubles.verified[0].second, 4096U);

    // The one replay is checked as the decision that stored it.
    ASSERT_EQ(doubles.decisions.size(), 1U);
    const auto reference = validEnrolledState();
    const auto& replay = reference.replays.begin()->second;
    const auto& decision = doubles.decisions[0];
    EXPECT_EQ(decision.decisionID, "recovered-replay-" + TrustedUnifiedCanonical::hash(replay.key));
    EXPECT_EQ(decision.expectedViewHash, repeated('d'));
    EXPECT_TRUE(decision.lifecycles.empty());
    EXPECT_EQ(decision.replayKey, replay.key);
    EXPECT_EQ(decision.replayCursorRequestID, "request-2");
    EXPECT_EQ(decision.replayDigest, replay.digest);
    EXPECT_EQ(decision.replayResult, replay.result);
    EXPECT_EQ(decision.replayRetention, Retention::retainedUntilExpiry);
    EXPECT_FALSE(decision.nextView || decision.projection || decision.replayAcknowledgement ||
                 decision.authorityReceiptConsumption);
    EXPECT_TRUE(decision.openPinChanges.empty() && decision.provisionalMountChanges.empty() &&
                decision.leaseViewAdvances.empty());
}

TEST(TrustedUnifiedRecoveredStateValidation, EachViolationIsReportedWithItsDetail) {
    const std::vector<Violation> cases{
        {"two pending projections",
         [](State& s) {
             auto receipt = s.pendingProjectionReceipts.at("tx-1");
             receipt.transactionID = "tx-2";
             s.pendingProjectionReceipts["tx-2"] = receipt;
         },
         "table bounds or sequence"},
        {"high water at the largest inode",
         [](State& s) {
             s.allocatedInodeHighWater = std::numeric_limits<std::uint64_t>::max();
             s.nextInode = 0;
         },
         "published authority"},
        {"next inode not one past the high water", [](State& s) { s.nextInode = 4098; }, "published authority"},
        {"published view not protected", [](State& s) { s.protectedViews.erase(repeated('d')); },
         "published authority"},
        {"no published view", [](State& s) { s.publishedView.reset(); }, "published authority"},
        {"published generation not a digest", [](State& s) {
             s.publishedView->generationID = "G";
             s.protectedViews.at(repeated('d')).generationID = "G";
         },
         "publishedView.generationID"},
        {"protected view under another key",
         [](State& s) { s.protectedViews[repeated('2')] = viewOf('3'); }, "protected view key"},
        {"active and detached peer", [](State& s) { s.mounts.at("mount-1").detachedPeerSessionBindingHash = repeated('9'); },
         "mount binding"},
        {"revoked mount with active peer", [](State& s) { s.mounts.at("mount-1").revoked = true; }, "mount binding"},
        {"mount identifier against the grammar",
         [](State& s) {
             auto mount = s.mounts.at("mount-1");
             mount.mountID = "-bad";
             s.mounts.clear();
             s.mounts["-bad"] = mount;
             s.leases.clear();
             s.openPins.clear();
         },
         "mount.mountID"},
        {"mount rebind capability not a digest", [](State& s) { s.mounts.at("mount-1").rebindCapability = "x"; },
         "mount.rebindCapability"},
        {"provisional mount on an existing mount",
         [](State& s) {
             s.provisionalMounts["prov-1"] = TrustedUnifiedProvisionalMountState{
                 "prov-1", "mount-1", repeated('2'), repeated('3'), repeated('4'), repeated('5'), repeated('6'),
                 "lease-9", 10, false};
         },
         "provisional binding"},
        {"two provisional mounts on one mount",
         [](State& s) {
             const TrustedUnifiedProvisionalMountState p{"prov-1", "mount-7", repeated('2'), repeated('3'),
                                                         repeated('4'), repeated('5'), repeated('6'), "lease-9",
                                                         10, false};
             s.provisionalMounts["prov-1"] = p;
             auto q = p;
             q.provisionalID = "prov-2";
             s.provisionalMounts["prov-2"] = q;
         },
         "provisional binding"},
        {"lease on an unknown view", [](State& s) { s.leases.at("lease-1").viewHash = repeated('4'); },
         "lease binding"},
        {"unreleased lease on a revoked mount",
         [](State& s) {
             revokeMount(s);
             s.openPins.clear();
         },
         "lease binding"},
        {"released lease on a revoked mount",
         [](State& s) {
             revokeMount(s);
             s.openPins.clear();
             s.leases.at("lease-1").released = true;
         },
         ""},
        {"pin on a revoked mount",
         [](State& s) {
             revokeMount(s);
             s.leases.at("lease-1").released = true;
         },
         "open pin binding"},
        // A lease handed on to its successor keeps the session's other opens.
        {"pin on a released lease of a live mount", [](State& s) { s.leases.at("lease-1").released = true; }, ""},
        {"pin on a lease of another mount", [](State& s) { s.leases.at("lease-1").mountID = "mount-2"; },
         "lease binding"},
        {"pin handle not its logical ID", [](State& s) { s.openPins.at("open-1").handleID = "item-2"; },
         "open pin binding"},
        {"pin node mode above 0777", [](State& s) { s.openPins.at("open-1").nodeMode = 01000; }, "open pin binding"},
        {"pin inode 1", [](State& s) { s.openPins.at("open-1").inode = 1; }, "open pin binding"},
        {"pin item version not a digest", [](State& s) { s.openPins.at("open-1").itemVersion = "v1"; },
         "pin.itemVersion"},
        {"pin logical ID against the grammar",
         [](State& s) {
             s.openPins.at("open-1").logicalID = "a..b";
             s.openPins.at("open-1").handleID = "a..b";
         },
         "pin.logicalID"},
        {"two pins on one inode, one item", [](State& s) { addPin(s, "open-2", "item-1", 100); }, ""},
        {"two pins on one inode, two items", [](State& s) { addPin(s, "open-2", "item-2", 100); },
         "duplicate live inode"},
        {"pin above the high water", [](State& s) { addPin(s, "open-2", "item-2", 4097); }, "inode high watermark"},
        {"pending projection sequence after the state",
         [](State& s) { s.pendingProjectionReceipts.at("tx-1").sequence = 11; }, "pending projection"},
        {"pending projection not on the published view",
         [](State& s) {
             auto& r = s.pendingProjectionReceipts.at("tx-1");
             r.authoritativeView = viewOf('1');
             r.newView = viewOf('1');
         },
         "pending projection"},
        {"committed projection whose new view lost",
         [](State& s) { s.pendingProjectionReceipts.at("tx-1").newView = viewOf('1'); }, "committed projection"},
        {"aborted projection on its new view",
         [](State& s) { s.pendingProjectionReceipts.at("tx-1").outcome = Outcome::aborted; }, "aborted projection"},
        {"aborted projection on its old view",
         [](State& s) {
             auto& r = s.pendingProjectionReceipts.at("tx-1");
             r.outcome = Outcome::aborted;
             r.newView = viewOf('1');
         },
         ""},
        {"write-assembly retirement lease against the grammar",
         [](State& s) {
             s.pendingWriteAssemblyOwnerRetirements = {trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-1", ""}};
         },
         "writeAssemblyRetirement.leaseID"},
        {"consumed payload of 4096 bytes", [](State& s) { setConsumedPayload(s, 4096); }, ""},
        {"consumed payload of 4097 bytes", [](State& s) { setConsumedPayload(s, 4097); }, "consumed authority receipt"},
        {"consumed digest of other bytes",
         [](State& s) { s.consumedAuthorityReceipts.at("receipt-1").resultDigest = repeated('0'); },
         "consumed authority receipt"},
        {"consumed epoch 0", [](State& s) { s.consumedAuthorityReceipts.at("receipt-1").authorityEpoch = 0; },
         "consumed authority receipt"},
        {"epoch high water of a repository no receipt names",
         [](State& s) { s.authorityEpochHighWater["repo-2"] = 1; }, "authority epoch high water"},
        {"epoch high water below the receipts", [](State& s) { s.authorityEpochHighWater["repo-1"] = 2; },
         "authority epoch high water"},
        {"lifecycle replay without its successor",
         [](State& s) {
             s.replays.clear();
             auto replay = replayAt(replayKey("request-3", "lifecycle.unmount"), 3000, Retention::retainedUntilExpiry);
             replay.expectedViewHash = repeated('d');
             putReplay(s, replay);
         },
         "replay record"},
        {"replay under another key",
         [](State& s) {
             auto replay = s.replays.begin()->second;
             s.replays.clear();
             s.replays[repeated('0')] = replay;
         },
         "replay record"},
        {"replay after the state's sequence",
         [](State& s) { s.replays.begin()->second.decisionSequence = 11; }, "replay record"},
        {"replay and tombstone under one key",
         [](State& s) {
             const auto& [key, tombstone] = *s.replayTombstones.begin();
             putReplay(s, replayAt(tombstone.key, 1000, Retention::retainedUntilExpiry));
             (void)key;
         },
         "replay record"},
        {"replay digest not a digest", [](State& s) { s.replays.begin()->second.digest = "d"; }, "replay.digest"},
        {"tombstone retired at 0", [](State& s) { s.replayTombstones.begin()->second.retiredAtSequence = 0; },
         "replay tombstone"},
        {"tombstone digest not a digest", [](State& s) { s.replayTombstones.begin()->second.digest = "D"; },
         "replay tombstone digest"},
        {"replay floor before 1970", [](State& s) { s.replayFloor->milliseconds = -1; }, "replay floor time"},
        {"applied decision under another key",
         [](State& s) {
             s.appliedDecisionHashes["decision-2"] = s.appliedDecisionHashes.at("decision-1");
         },
         "applied decision key"},
        {"applied decision at sequence 0", [](State& s) { s.appliedDecisionHashes.at("decision-1").sequence = 0; },
         "applied decision key"},
        {"applied decision digest not a digest",
         [](State& s) { s.appliedDecisionHashes.at("decision-1").digest = "z"; }, "appliedDecision.digest"},
        {"lease on a protected view nothing else holds",
         [](State& s) { s.leases.at("lease-1").viewHash = repeated('1'); }, "open pin binding"},
    };
    for (const auto& c : cases) {
        auto state = validEnrolledState();
        c.change(state);
        EXPECT_EQ(validationDetail(state), c.detail) << c.name;
    }
}

TEST(TrustedUnifiedRecoveredStateValidation, UnenrolledStateMustBeEmptyAndSequenceNotNegative) {
    const State empty;
    EXPECT_EQ(validationDetail(empty, 0), "");
    EXPECT_EQ(validationDetail(empty, 123456), "");
    EXPECT_EQ(validationDetail(empty, -1), "table bounds or sequence");
    EXPECT_EQ(validationDetail(validEnrolledState(), -1), "table bounds or sequence");

    const std::vector<Violation> contents{
        {"epoch high water alone", [](State& s) { s.authorityEpochHighWater["repo-1"] = 1; }, ""},
        {"published view", [](State& s) { s.publishedView = viewOf('d'); }, ""},
        {"next inode", [](State& s) { s.nextInode = 1; }, ""},
        {"replay floor", [](State& s) { s.replayFloor = TrustedUnifiedReplayCursor{0, "r"}; }, ""},
        {"protected view", [](State& s) { s.protectedViews[repeated('d')] = viewOf('d'); }, ""},
        {"write-assembly retirement",
         [](State& s) {
             s.pendingWriteAssemblyOwnerRetirements.insert(
                 trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-1", std::nullopt});
         },
         ""},
    };
    for (const auto& c : contents) {
        State state;
        c.change(state);
        EXPECT_EQ(validationDetail(state), "unenrolled contents") << c.name;
    }
}

TEST(TrustedUnifiedRecoveredStateValidation, ExtraProtectedViewPassesOnlyWhenNotExact) {
    auto state = validEnrolledState();
    state.protectedViews[repeated('2')] = viewOf('2');
    EXPECT_EQ(validationDetail(state, 10, false), "");
    EXPECT_EQ(validationDetail(state, 10, true), "checkpoint protected view set");

    // A required view missing fails both ways.
    auto missing = validEnrolledState();
    missing.pendingProjectionReceipts.clear();
    EXPECT_EQ(validationDetail(missing, 10, false), "");
    EXPECT_EQ(validationDetail(missing, 10, true), "checkpoint protected view set");
}

TEST(TrustedUnifiedRecoveredStateValidation, RecomputableReadRequiresItsViewOrEveryViewWhenUnreadable) {
    auto state = validEnrolledState();
    state.pendingProjectionReceipts.clear();  // view 1 now held by nothing
    auto read = replayAt(replayKey("read-1"), 3000, Retention::recomputableRead);
    const TrustedUnifiedReadReplayCoordinate coordinate{repeated('1'), repeated('e'), "item-1", "item-1", 100, 0, 16,
                                                        repeated('5')};
    read.result.payload = platform::crypto::toBytes(TrustedUnifiedCanonical::data(coordinate));
    putReplay(state, read);
    EXPECT_EQ(validationDetail(state), "");

    read.result.payload = platform::crypto::toBytes("{not json");
    state.replays.clear();
    putReplay(state, read);
    state.protectedViews[repeated('2')] = viewOf('2');
    EXPECT_EQ(validationDetail(state), "");
}

TEST(TrustedUnifiedRecoveredStateValidation, TheStoreChecksDecideWithTheirOwnErrorsDropped) {
    {
        RecordingStoreChecks doubles;
        doubles.decisionThrows = true;
        EXPECT_EQ(validationDetail(validEnrolledState(), 10, true, doubles), "replay semantics");
    }
    {
        RecordingStoreChecks doubles;
        doubles.verifierThrows = true;
        EXPECT_EQ(validationDetail(validEnrolledState(), 10, true, doubles), "protected inode high watermark");
    }
    for (const bool production : {false, true}) {
        RecordingStoreChecks doubles;
        doubles.withVerifier = false;
        doubles.requireProductionRoot = production;
        EXPECT_EQ(validationDetail(validEnrolledState(), 10, true, doubles),
                  production ? "missing protected inode high watermark verifier" : "")
            << production;
        // With a verifier the production setting plays no part.
        RecordingStoreChecks verified;
        verified.requireProductionRoot = production;
        EXPECT_EQ(validationDetail(validEnrolledState(), 10, true, verified), "") << production;
        EXPECT_EQ(verified.verified.size(), 1U);
    }
}

TEST(TrustedUnifiedRecoveredStateValidation, CallbacksThrowingAnythingStillReportOnlyTheFixedDetail) {
    // What a supplied check throws need not be a standard exception; it is
    // dropped all the same.
    struct Refusal {};
    for (const bool verifierRefuses : {true, false}) {
        RecordingStoreChecks doubles;
        auto checks = doubles.checks();
        if (verifierRefuses) {
            checks.allocatedInodeHighWaterVerifier = [](const TrustedUnifiedPublishedView&, std::uint64_t) {
                throw Refusal{};
            };
        } else {
            checks.validateDecision = [](const TrustedUnifiedDecision&) { throw Refusal{}; };
        }
        try {
            validateRecoveredState(validEnrolledState(), 10, true, checks);
            ADD_FAILURE() << "accepted";
        } catch (const TrustedUnifiedAuthorityError& error) {
            EXPECT_EQ(error.errorCase(), TrustedUnifiedAuthorityError::Case::corruptStore);
            EXPECT_EQ(error.detail(), verifierRefuses ? "recovered state protected inode high watermark"
                                                      : "recovered state replay semantics");
        } catch (const Refusal&) {
            ADD_FAILURE() << "the check's own error escaped";
        }
    }
}

TEST(TrustedUnifiedRecoveredStateValidation, LifecycleReplayIsCheckedAgainstItsOwnExpectedView) {
    auto state = validEnrolledState();
    auto replay = replayAt(replayKey("request-3", "lifecycle.unmount"), 3000, Retention::retainedUntilExpiry);
    replay.expectedViewHash = repeated('1');
    replay.lifecycle = TrustedUnifiedLifecycleSuccessor{};
    putReplay(state, replay);
    RecordingStoreChecks doubles;
    // The default successor may not pass the real checks; the double accepts it.
    EXPECT_EQ(validationDetail(state, 10, true, doubles), "");
    bool seen = false;
    for (const auto& decision : doubles.decisions) {
        if (decision.replayKey == replay.key) {
            seen = true;
            EXPECT_EQ(decision.expectedViewHash, repeated('1'));
            ASSERT_EQ(decision.lifecycles.size(), 1U);
            EXPECT_EQ(decision.lifecycles[0], *replay.lifecycle);
        }
    }
    EXPECT_TRUE(seen);
}

TEST(TrustedUnifiedRecoveredStateValidation, EnrollmentAndKeyEncodingErrorsPassThroughUnchanged) {
    RecordingStoreChecks doubles;
    doubles.enrollmentError = TrustedUnifiedAuthorityError::invalidDecision("enrollment namespace");
    try {
        validateRecoveredState(validEnrolledState(), 10, true, doubles.checks());
        ADD_FAILURE() << "passed";
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error, TrustedUnifiedAuthorityError::invalidDecision("enrollment namespace"));
    }

    auto state = validEnrolledState();
    auto replay = state.replays.begin()->second;
    replay.key.stableID = "\xff";  // not UTF-8: the key has no canonical form
    state.replays[repeated('0')] = replay;
    RecordingStoreChecks plain;
    EXPECT_THROW(validateRecoveredState(state, 10, true, plain.checks()), JsonError);
}

}  // namespace orvel::trusted_core_service::unified_recovered_state_validation_tests
