// Release fences of the registry: acquisition and its replay, one fence per
// authority and epoch, the lookup of a recorded fence, the check of a fence
// value against the state, and the switch guards a held fence sets.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AuthorityRegistryTestSupport.hpp"

namespace orvel::authority_registry_test {
namespace registry_fence_tests {

using Case = TrustedUnifiedActivationError::Case;
using Fence = trusted_core_service::TrustedUnifiedRegistryReleaseFence;
using registry_fence_test::fenceEnvelopeDigest;
using registry_fence_test::fenceHandle;
using registry_fence_test::fenceReleaseOperationID;
using registry_fence_test::heldFence;
using registry_fence_test::withFlags;

// Both calls must judge their text arguments before touching the stored state. The test makes the
// state unreadable first, so the kind of error returned shows which check ran: invalidRequest
// means the arguments were refused without a read.
TEST(TrustedRootMultiAuthorityRegistryFence, MalformedArgumentsAreRefusedBeforeTheStateIsRead) {
    RegistryFenceFixture f;
    // Taken while the state still reads, so that the handle itself gives no ground for refusal in
    // the rows below.
    const auto handle = f.handle();
    // A state no read accepts: any refusal below that read it would be
    // corruptState("registry").
    f.root.rewrite([](TrustedAuthorityRegistryState& s) { s.headHash.pop_back(); });
    // Snapshot of the damaged state, compared at the end: a refusal must neither repair nor
    // rewrite what is stored.
    const std::string bytes = f.root.storedBytes();
    struct Row {
        const char* name;
        std::string releaseOperationID;
        std::string envelope;
        TrustedUnifiedActivationError expected;
    };
    const auto badRelease = invalidRequest("releaseFence.releaseOperationID");
    const auto badEnvelope = invalidRequest("releaseFence.signedEnvelopeDigest");
    // Each row breaks one rule and leaves the other argument valid. 257 is one past the longest
    // accepted release operation ID, 256. The envelope rows isolate case, length and alphabet: "E"
    // plus 63 "e" has the right 64 characters but an uppercase digit, 63 "e" is one short, and 63
    // "e" plus "g" has the right length but a character that is not hexadecimal.
    const std::vector<Row> rows{
        {"257 characters", std::string(257, 'r'), fenceEnvelopeDigest(), badRelease},
        {"slash", "release/1", fenceEnvelopeDigest(), badRelease},
        {"empty", "", fenceEnvelopeDigest(), badRelease},
        {"uppercase digit", fenceReleaseOperationID(), "E" + std::string(63, 'e'), badEnvelope},
        {"63 characters", fenceReleaseOperationID(), std::string(63, 'e'), badEnvelope},
        {"not hexadecimal", fenceReleaseOperationID(), std::string(63, 'e') + "g", badEnvelope},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectActivationError([&] { f.registry->acquireReleaseFence(handle, row.releaseOperationID, row.envelope); },
                              row.expected);
    }
    // The lookup checks the envelope digest before reading as well, and answers with the same
    // error as the acquisition. Its release operation ID is well formed here, so only the 63
    // characters can be the reason.
    expectActivationError(
        [&] {
            f.registry->persistedReleaseFence("A", "acct", "main", "A-root", "com.vorne.orvel.adapter", "r-1",
                                              std::string(63, 'e'));
        },
        badEnvelope);
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// Checks every trace one acquisition leaves: the bound resource, the request digest and the
// receipt. Replay, lookup and validation all work from these, so a change to their keys or
// contents also changes how fences already stored are read.
TEST(TrustedRootMultiAuthorityRegistryFence, AnAcquisitionBindsTheFenceResourceUnderItsAcquireID) {
    RegistryFenceFixture f;
    const auto before = f.root.stored();
    const Fence fence = f.acquire();
    // The digest is recomputed by the fixtures from the material's shape.
    EXPECT_EQ(fence, heldFence(fenceHandle("A", 1)));

    const auto state = f.root.stored();
    // One acquisition is one recorded operation, so the revision moves by exactly one.
    EXPECT_EQ(state.revision, before.revision + 1);
    // The resource key is the kind's text, a colon and the fence digest. The resource also carries
    // the authority and epoch, here "A" and 1, which limit an authority to one fence per epoch.
    EXPECT_EQ(state.resources.at("releaseFence:" + fence.resourceID),
              (TrustedRegistryResource{TrustedUnifiedScopedResourceKind::releaseFence, fence.resourceID, "A", 1}));
    // The operation ID comes from the release operation ID alone, not from the digest. A second
    // request for the same release therefore lands on the same record and can be compared with it,
    // whatever its handle or envelope.
    const std::string acquireID = "release-fence-acquire-" + fenceReleaseOperationID();
    // The fence digest doubles as the request digest of the operation. A replay is recognised by
    // finding the same value here.
    EXPECT_EQ(state.digests.at(acquireID), fence.resourceID);
    const auto& receipt = state.operations.at(acquireID);
    EXPECT_EQ(receipt.action, RegistryAction::resourceBound);
    EXPECT_EQ(receipt.accountID, "acct");
    EXPECT_EQ(receipt.checkoutID, "main");
    // Binding a resource moves no authority, so there is no previous one to name; the active one
    // stays "A".
    EXPECT_FALSE(receipt.previousAuthorityID);
    EXPECT_EQ(receipt.activeAuthorityID, "A");
    EXPECT_EQ(receipt.activationEpoch, 1);
    EXPECT_EQ(receipt.resourceKind, TrustedUnifiedScopedResourceKind::releaseFence);
    EXPECT_EQ(receipt.resourceID, fence.resourceID);
    // The receipt is the newest entry of the log, so it bears the state's own revision and its
    // hash is the head hash.
    EXPECT_EQ(receipt.revision, state.revision);
    EXPECT_EQ(receipt.authorityReceiptHash, state.headHash);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(fence));
}

// Acquisition is idempotent for one release operation: an equal request is answered from the
// record, and a different one under the same ID is refused. Stored bytes are compared, not only
// the revision, so that any write at all would show.
TEST(TrustedRootMultiAuthorityRegistryFence, RepeatingAnAcquisitionAnswersTheSameFenceAndRecordsNothing) {
    RegistryFenceFixture f;
    const Fence first = f.acquire();
    const std::string bytes = f.root.storedBytes();
    EXPECT_EQ(f.acquire(), first);
    EXPECT_EQ(f.root.storedBytes(), bytes);

    // The same release operation with another envelope or another handle
    // is another request under the same acquire ID.
    expectActivationError([&] { f.acquire(1, fenceEnvelopeDigest('d')); }, registryError(Case::replayConflict));
    // The active epoch is 1, so a handle at epoch 2 is stale too. The answer is still
    // replayConflict, because the recorded acquire ID is looked at before the handle is compared
    // with the active authority.
    expectActivationError(
        [&] { f.registry->acquireReleaseFence(fenceHandle("A", 2), fenceReleaseOperationID(), fenceEnvelopeDigest()); },
        registryError(Case::replayConflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// The limit counts held fences, not acquisitions: once the first ends, by release or by
// abandonment, the same authority may fence again within the same epoch. Both endings run through
// the same steps.
TEST(TrustedRootMultiAuthorityRegistryFence, OneAuthorityHoldsOneFencePerEpochUntilItEnds) {
    struct Row {
        const char* end;
        std::function<void(RegistryFenceFixture&, const Fence&)> finish;
    };
    const Row rows[] = {
        {"released", [](RegistryFenceFixture& f, const Fence& fence) { f.release(fence); }},
        {"abandoned", [](RegistryFenceFixture& f, const Fence& fence) { f.abandon(fence); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.end);
        RegistryFenceFixture f;
        const Fence first = f.acquire(1);
        // Release 2 has no record of its own, so this is a new acquisition and meets the fence
        // that release 1 holds for "A" at epoch 1.
        expectActivationError([&] { f.acquire(2); }, registryError(Case::resourceScopeMismatch));
        row.finish(f, first);
        const Fence second = f.acquire(2);
        // Authority, epoch and envelope are the same for both fences; the release operation ID
        // alone makes the digests differ.
        EXPECT_NE(second.resourceID, first.resourceID);
        EXPECT_NO_THROW(f.registry->validateReleaseFence(second));
        // The first release operation stays ended: its replay never binds again.
        const Fence replayed = f.acquire(1);
        // Either flag is accepted because the two rows end the fence differently. What matters is
        // that the replay reports an ended fence, not a held one.
        EXPECT_TRUE(replayed.releasedAfterActivation || replayed.abandonedBeforeActivation);
        // The one resource is the second fence. Had the replay bound the first again, there would
        // be two.
        EXPECT_EQ(f.root.stored().resources.size(), 1U);
    }
}

// A staged switch blocks new fences only. Replays are answered before that check, so a process
// repeating its request still learns how its fence ended.
TEST(TrustedRootMultiAuthorityRegistryFence, AStagedSwitchRefusesAcquisitionButNotItsReplay) {
    RegistryFenceFixture f;
    const Fence first = f.acquire(1);
    // The fence has to end before the switch is staged, since staging is refused while it is held.
    // It also leaves the staged switch as the only ground for refusing release 2 below.
    f.abandon(first);
    f.registry->stageAuthoritySwitch("acct", "main", "A", "B", registryPreflight("B"), "stage-B");
    const std::string bytes = f.root.storedBytes();

    expectActivationError([&] { f.acquire(2); }, registryError(Case::conflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);
    // The flags are released, then abandoned: the replay rebuilds the outcome from the state and
    // does not return the value first handed out.
    EXPECT_EQ(f.acquire(1), withFlags(first, false, true));
}

// A new acquisition needs a handle equal to the active activation. One handle is outdated by a
// switch, the other names the current activation but with a different root component.
TEST(TrustedRootMultiAuthorityRegistryFence, AStaleHandleAcquiresNothing) {
    RegistryFenceFixture f;
    const auto old = f.handle();
    activateAuthority(*f.registry, registryDescriptor("B"), "A", "to-B");
    expectActivationError(
        [&] { f.registry->acquireReleaseFence(old, fenceReleaseOperationID(), fenceEnvelopeDigest()); },
        registryError(Case::staleActivation));
    // Taken after the switch, so it describes "B" as now active; only the root component is
    // altered. A matching authority and epoch are thus not enough.
    auto unregistered = f.handle();
    unregistered.rootComponent = "other-root";
    expectActivationError(
        [&] { f.registry->acquireReleaseFence(unregistered, fenceReleaseOperationID(), fenceEnvelopeDigest()); },
        registryError(Case::staleActivation));
    // Neither refusal may leave a bound resource behind, as it would hold the epoch against later
    // releases.
    EXPECT_EQ(f.root.stored().resources.size(), 0U);
}

// The lookup derives the two outcome flags from the state: a bound resource gives neither, a
// recorded end gives its own flag. At each stage the replay and the validation must agree with it.
TEST(TrustedRootMultiAuthorityRegistryFence, TheLookupRebuildsEachLifecycleAndAnswersNothingForAnUnknownRelease) {
    RegistryFenceFixture f;
    EXPECT_EQ(f.persisted(1), std::nullopt);

    const Fence bound = f.acquire(1);
    EXPECT_EQ(f.persisted(1), bound);

    f.abandon(bound);
    const Fence abandoned = withFlags(bound, false, true);
    EXPECT_EQ(f.persisted(1), abandoned);
    EXPECT_EQ(f.acquire(1), abandoned);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(abandoned));

    // Possible at the same epoch because the first fence has ended. It gives the released outcome
    // a record of its own beside the abandoned one.
    const Fence second = f.acquire(2);
    f.release(second);
    const Fence released = withFlags(second, true, false);
    EXPECT_EQ(f.persisted(2), released);
    EXPECT_EQ(f.acquire(2), released);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(released));

    // The lookup does not ask whether the epoch is still the active one.
    activateAuthority(*f.registry, registryDescriptor("B"), "A", "to-B");
    EXPECT_EQ(f.persisted(2), released);
    // Release 3 was never acquired. No record is an ordinary empty answer, whereas a record that
    // contradicts itself is an error.
    EXPECT_EQ(f.persisted(3), std::nullopt);
}

// Damages one part of a sound record per row and compares two readers of it. The lookup has to
// trust the receipt's fields and so checks them; the replay already has the handle from its caller
// and relies on the request digest and the lifecycle.
TEST(TrustedRootMultiAuthorityRegistryFence, AnInconsistentRecordIsCorruptStateForTheLookupAndTheReplay) {
    const std::string acquireID = "release-fence-acquire-" + fenceReleaseOperationID();
    struct Row {
        const char* name;
        std::function<void(TrustedAuthorityRegistryState&, const Fence&)> damage;
        TrustedUnifiedActivationError lookup;
        std::optional<TrustedUnifiedActivationError> replay;  // absent: the replay still answers
    };
    // The rows follow the lookup's three errors: receipt fields, digest, lifecycle. Damage to the
    // receipt alone leaves the replay answering. With the stored digest replaced, the replay sees
    // only that its request differs from the recorded one, hence replayConflict. Lifecycle damage
    // is corrupt state for both, under different texts.
    const std::vector<Row> rows{
        {"acquire receipt of another action",
         [&](TrustedAuthorityRegistryState& s, const Fence&) {
             s.operations.at(acquireID).action = RegistryAction::resourceRetired;
         },
         corruptState("persisted release fence"), std::nullopt},
        {"acquire receipt without an epoch",
         [&](TrustedAuthorityRegistryState& s, const Fence&) { s.operations.at(acquireID).activationEpoch.reset(); },
         corruptState("persisted release fence"), std::nullopt},
        {"acquire receipt naming another resource",
         [&](TrustedAuthorityRegistryState& s, const Fence&) {
             s.operations.at(acquireID).resourceID = registryHash('0');
         },
         corruptState("persisted release fence digest"), std::nullopt},
        {"acquire receipt of another account",
         [&](TrustedAuthorityRegistryState& s, const Fence&) { s.operations.at(acquireID).accountID = "other"; },
         corruptState("persisted release fence"), std::nullopt},
        {"acquire digest replaced",
         [&](TrustedAuthorityRegistryState& s, const Fence&) { s.digests.at(acquireID) = registryHash('0'); },
         corruptState("persisted release fence digest"), registryError(Case::replayConflict)},
        {"resource bound at another epoch",
         [&](TrustedAuthorityRegistryState& s, const Fence& fence) { s.resources.at(fence.resourceKey()).epoch = 2; },
         corruptState("persisted release fence lifecycle"), corruptState("release fence replay")},
        {"resource dropped without an outcome",
         [&](TrustedAuthorityRegistryState& s, const Fence& fence) { s.resources.erase(fence.resourceKey()); },
         corruptState("persisted release fence lifecycle"), corruptState("release fence replay")},
        {"both outcomes recorded",
         [&](TrustedAuthorityRegistryState& s, const Fence& fence) {
             // Records a release and an abandonment for the same fence, two ends that exclude each
             // other.
             for (const auto& id : {Fence::releaseID(fence.releaseOperationID), Fence::abandonID(fence.releaseOperationID)}) {
                 TrustedRootMultiAuthorityRegistry::append(id, registryHash('9'), RegistryAction::resourceRetired,
                                                           "acct", "main", "A", std::nullopt, std::nullopt, s);
             }
             // An ended fence has no bound resource. Removing it leaves the double outcome as the
             // only contradiction in the record.
             s.resources.erase(fence.resourceKey());
         },
         corruptState("persisted release fence lifecycle"), corruptState("release fence replay")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh root per row keeps the damage of one row from hiding that of the next.
        RegistryFenceFixture f;
        const Fence fence = f.acquire();
        f.root.rewrite([&](TrustedAuthorityRegistryState& s) { row.damage(s, fence); });
        expectActivationError([&] { f.persisted(); }, row.lookup);
        if (row.replay) {
            expectActivationError([&] { f.acquire(); }, *row.replay);
        } else {
            EXPECT_NO_THROW(f.acquire());
        }
    }
}

// A fence value is what its digest says: a value whose resourceID is not
// the digest of its own handle, release and envelope used to validate as
// long as the acquire ID was recorded and the resource or the outcome's
// operation matched.
TEST(TrustedRootMultiAuthorityRegistryFence, AFenceValueValidatesOnlyAsTheDigestOfItsOwnFields) {
    // Validation has to hold two things together: the value's ID matches its own fields, and the
    // state records that fence with the lifecycle the flags claim. The rows break one or the
    // other, first for a held fence, then for an ended one.
    RegistryFenceFixture f;
    const Fence bound = f.acquire(1);
    using Alter = std::function<Fence(Fence)>;
    struct Row {
        const char* name;
        Alter alter;
    };
    // Makes an altered value consistent with itself again. It then passes the comparison with its
    // own digest, and only the recorded state can refuse it.
    const auto redigest = [](Fence fence) {
        fence.resourceID = TrustedRootMultiAuthorityRegistry::releaseFenceDigest(fence.handle, fence.releaseOperationID,
                                                                                 fence.signedEnvelopeDigest);
        return fence;
    };
    // The outcome flags are not part of the digest, so "released by hand" and "both outcomes" keep
    // a matching ID and fail on the lifecycle instead. "never acquired" has a correct digest but
    // names release 9, for which no acquire ID is recorded.
    const std::vector<Row> rows{
        {"another envelope", [](Fence v) { v.signedEnvelopeDigest = fenceEnvelopeDigest('d'); return v; }},
        {"another envelope with its own digest",
         [=](Fence v) {
             v.signedEnvelopeDigest = fenceEnvelopeDigest('d');
             return redigest(v);
         }},
        {"another epoch", [](Fence v) { v.handle.activationEpoch = 2; return v; }},
        {"another epoch with its own digest",
         [=](Fence v) {
             v.handle.activationEpoch = 2;
             return redigest(v);
         }},
        {"released by hand", [](Fence v) { return withFlags(v, true, false); }},
        {"both outcomes", [](Fence v) { return withFlags(v, true, true); }},
        {"never acquired", [=](Fence v) { v.releaseOperationID = fenceReleaseOperationID(9); return redigest(v); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expectActivationError([&] { f.registry->validateReleaseFence(row.alter(bound)); },
                              registryError(Case::resourceScopeMismatch));
    }

    // The same alterations of a fence that has ended, with its outcome flag.
    f.release(bound);
    // Ending a fence does not change values already handed out, so the test sets the flag itself
    // to get the value that matches the state.
    const Fence released = withFlags(bound, true, false);
    EXPECT_NO_THROW(f.registry->validateReleaseFence(released));
    // The last alteration clears both flags, which gives back the value as it was acquired. A copy
    // kept from before the release therefore stops validating once the release is recorded.
    for (const auto& alter : std::vector<Alter>{
             [](Fence v) { v.signedEnvelopeDigest = fenceEnvelopeDigest('d'); return v; },
             [=](Fence v) {
                 v.signedEnvelopeDigest = fenceEnvelopeDigest('d');
                 return redigest(v);
             },
             [](Fence v) { return withFlags(v, false, true); },
             [](Fence v) { return withFlags(v, true, true); },
             [](Fence v) { return withFlags(v, false, false); },
         }) {
        expectActivationError([&] { f.registry->validateReleaseFence(alter(released)); },
                              registryError(Case::resourceScopeMismatch));
    }
}

// Capacity limits only what adds an operation. Ending a fence and acquiring a new one each need an
// entry and are refused; a replay needs none and still answers.
TEST(TrustedRootMultiAuthorityRegistryFence, AFullLogRefusesANewFenceWhileItsReplayAnswers) {
    // The fence is acquired on a root with room, then its state is filled up and seeded into a
    // second root, since a full log would not take the acquisition.
    RegistryFenceFixture source;
    const Fence fence = source.acquire(1);
    auto state = source.root.stored();
    fillRegistryLog(state);
    RegistryRootFixture root;
    root.seed(state);
    auto registry = root.open();
    const std::string bytes = root.storedBytes();

    const auto handle = registry->activeAuthority("acct", "main");
    // Even a held fence cannot be ended on a full log: the outcome would be one more operation.
    // The fence stays bound, as the unchanged bytes below confirm.
    expectActivationError(
        [&] { registry->abandonReleaseFence(fence, registry_fence_test::abortedReceipt(fence)); },
        corruptState("operation capacity"));
    expectActivationError(
        [&] { registry->releaseReleaseFence(fence, registry_fence_test::activatedCapability(fence)); },
        corruptState("operation capacity"));
    EXPECT_EQ(registry->acquireReleaseFence(handle, fenceReleaseOperationID(1), fenceEnvelopeDigest()), fence);
    EXPECT_EQ(root.storedBytes(), bytes);

    // With the fence gone, a new release operation meets the full log.
    root.rewrite([&](TrustedAuthorityRegistryState& s) {
        // While the first fence was bound, release 2 could also be refused for being the second of
        // its epoch. Clearing it leaves capacity as the only ground.
        s.resources.clear();
        // One filler goes and the abandonment takes its place, so the log is exactly full again.
        // The entry is removed from both maps because an operation and its digest share one key.
        s.operations.erase("filler-2047");
        s.digests.erase("filler-2047");
        TrustedRootMultiAuthorityRegistry::append(Fence::abandonID(fence.releaseOperationID), registryHash('9'),
                                                  RegistryAction::resourceRetired, "acct", "main", "A", std::nullopt,
                                                  std::nullopt, s);
    });
    const std::string full = root.storedBytes();
    expectActivationError(
        [&] { registry->acquireReleaseFence(handle, fenceReleaseOperationID(2), fenceEnvelopeDigest()); },
        corruptState("operation capacity"));
    EXPECT_EQ(root.storedBytes(), full);
}

// Shows the accepted end of the length limit, and that the lookup, unlike the acquisition, leaves
// the form of the release operation ID unchecked.
TEST(TrustedRootMultiAuthorityRegistryFence, TheLongestReleaseOperationIDAcquiresAndTheLookupTakesAnyText) {
    RegistryFenceFixture f;
    const std::string longest(256, 'r');
    const Fence fence = f.registry->acquireReleaseFence(f.handle(), longest, fenceEnvelopeDigest());
    EXPECT_EQ(fence, heldFence(fenceHandle("A", 1), longest));
    // The limit applies to the release operation ID, not to the ID derived from it: the 22
    // characters of the prefix make this key 278 long, and it must still be stored and read back.
    EXPECT_TRUE(f.root.stored().operations.contains("release-fence-acquire-" + longest));
    EXPECT_EQ(f.registry->acquireReleaseFence(f.handle(), longest, fenceEnvelopeDigest()), fence);
    EXPECT_EQ(f.registry->persistedReleaseFence("A", "acct", "main", "A-root", "com.vorne.orvel.adapter", longest,
                                                fenceEnvelopeDigest()),
              fence);
    // The lookup does not put the release operation ID through the
    // identifier check: a text no acquisition could record answers nothing.
    for (const std::string& id : {std::string(257, 'r'), std::string("release/1"), std::string()}) {
        SCOPED_TRACE(id);
        // The text is only appended to the prefix and looked up. For the empty one the key is the
        // bare prefix, which no acquisition records.
        EXPECT_EQ(f.registry->persistedReleaseFence("A", "acct", "main", "A-root", "com.vorne.orvel.adapter", id,
                                                    fenceEnvelopeDigest()),
                  std::nullopt);
    }
}

// The lookup's arguments name the fence; arguments the recorded acquisition
// or the authority's descriptor do not bear are refused, not answered.
TEST(TrustedRootMultiAuthorityRegistryFence, TheLookupRefusesArgumentsTheRecordDoesNotBear) {
    // The release is recorded in every row, so an empty answer would wrongly say that it was never
    // fenced. Mismatched arguments must therefore raise an error.
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    struct Row {
        const char* name;
        std::vector<std::string> arguments;  // authority, account, checkout, root, identity, envelope
        TrustedUnifiedActivationError expected;
    };
    const auto record = corruptState("persisted release fence");
    const auto digest = corruptState("persisted release fence digest");
    // The first row gives "B" its own root component, so those arguments agree with each other and
    // only the recorded authority differs. The envelope row has an error of its own: the receipt
    // holds no envelope, so a wrong one shows only when the digest is recomputed.
    const std::vector<Row> rows{
        {"another authority", {"B", "acct", "main", "B-root", "com.vorne.orvel.adapter", fenceEnvelopeDigest()}, record},
        {"another account", {"A", "other", "main", "A-root", "com.vorne.orvel.adapter", fenceEnvelopeDigest()}, record},
        {"another checkout", {"A", "acct", "other", "A-root", "com.vorne.orvel.adapter", fenceEnvelopeDigest()}, record},
        {"another root component", {"A", "acct", "main", "B-root", "com.vorne.orvel.adapter", fenceEnvelopeDigest()},
         record},
        {"another code identity", {"A", "acct", "main", "A-root", "com.vorne.other", fenceEnvelopeDigest()}, record},
        {"another envelope", {"A", "acct", "main", "A-root", "com.vorne.orvel.adapter", fenceEnvelopeDigest('d')},
         digest},
    };
    const std::string bytes = f.root.storedBytes();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& a = row.arguments;
        expectActivationError(
            [&] { f.registry->persistedReleaseFence(a[0], a[1], a[2], a[3], a[4], fence.releaseOperationID, a[5]); },
            row.expected);
    }
    EXPECT_EQ(f.root.storedBytes(), bytes);
}

// The value is judged against the state it is checked with: a state that
// does not read is refused as such, whatever the value says.
TEST(TrustedRootMultiAuthorityRegistryFence, AFenceValueIsJudgedOnlyOnceTheStateReads) {
    // On a readable state the second and third values would be resourceScopeMismatch. Getting
    // corruptState for all three shows that the state is read before the value is judged.
    RegistryFenceFixture f;
    const Fence bound = f.acquire();
    f.root.rewrite([](TrustedAuthorityRegistryState& s) { s.headHash.pop_back(); });
    Fence misdigested = bound;
    misdigested.signedEnvelopeDigest = fenceEnvelopeDigest('d');
    for (const Fence& value : {bound, misdigested, withFlags(bound, true, true)}) {
        expectActivationError([&] { f.registry->validateReleaseFence(value); }, corruptState("registry"));
    }
}

// The acquisition's checks in their order, with a switch staged beside a
// held fence: a recorded acquisition answers first, then a stale handle,
// then the staged switch, before the one fence per authority and epoch.
TEST(TrustedRootMultiAuthorityRegistryFence, AStagedSwitchBesideAHeldFenceKeepsTheAcquisitionOrder) {
    // Each row could be refused on more than one ground, and the error returned tells which check
    // comes first.
    RegistryFenceFixture f;
    const Fence held = f.acquire(1);
    f.root.rewrite([&](TrustedAuthorityRegistryState& s) {
        s.pendingSwitches[TrustedRootMultiAuthorityRegistry::coordinate("acct", "main")] = TrustedRegistryPendingSwitch{
            "stage-B", registryHash('5'), TrustedRootMultiAuthorityRegistry::coordinate("acct", "main"), "acct", "main",
            "A", "B", 2, registryPreflight("B")};
    });
    const std::string bytes = f.root.storedBytes();
    auto stale = f.handle();
    stale.rootComponent = "other-root";
    struct Row {
        const char* name;
        std::function<Fence()> acquire;
        std::optional<TrustedUnifiedActivationError> refusal;
    };
    // Release 2 with the stale handle meets all three obstacles and reports the handle. With a
    // current handle it meets the staged switch and the held fence, and reports conflict;
    // resourceScopeMismatch would mean the fence was checked first.
    const std::vector<Row> rows{
        {"replay of the held fence", [&] { return f.acquire(1); }, std::nullopt},
        {"stale handle",
         [&] { return f.registry->acquireReleaseFence(stale, fenceReleaseOperationID(2), fenceEnvelopeDigest()); },
         registryError(Case::staleActivation)},
        {"second fence of the epoch", [&] { return f.acquire(2); }, registryError(Case::conflict)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refusal) {
            expectActivationError(row.acquire, *row.refusal);
        } else {
            EXPECT_EQ(row.acquire(), held);
        }
        EXPECT_EQ(f.root.storedBytes(), bytes);
    }
}

// The switch guards of a held fence, with fences acquired for real.
TEST(TrustedRootMultiAuthorityRegistryFence, AHeldFenceRefusesStagingAwayFromItsActivation) {
    // A switch away from "A" may not even be staged while "A" holds a fence at its active epoch;
    // the fence has to end first.
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    const std::string bytes = f.root.storedBytes();
    expectActivationError(
        [&] { f.registry->stageAuthoritySwitch("acct", "main", "A", "B", registryPreflight("B"), "stage-B"); },
        registryError(Case::conflict));
    EXPECT_EQ(f.root.storedBytes(), bytes);

    // The same stage ID now succeeds, so the refused attempt left no record under it that could
    // count as a replay or a conflict.
    f.release(fence);
    EXPECT_NO_THROW(
        f.registry->stageAuthoritySwitch("acct", "main", "A", "B", registryPreflight("B"), "stage-B"));
}

TEST(TrustedRootMultiAuthorityRegistryFence, AFenceOfThePreviousAuthorityHoldsTheCommit) {
    // Staging refuses while the fence is held and acquisition refuses while
    // a switch is staged, so the staged switch is planted beside a real fence.
    RegistryFenceFixture f;
    const Fence fence = f.acquire();
    const auto preflight = registryPreflight("B");
    f.root.rewrite([&](TrustedAuthorityRegistryState& s) {
        // The key puts its length before each part: 4 and "acct", then 4 and "main". Lengths keep
        // pairs apart that would join to the same text: "a" with "bc" gives "1:a2:bc", "ab" with
        // "c" gives "2:ab1:c".
        s.pendingSwitches["4:acct4:main"] = TrustedRegistryPendingSwitch{
            "stage-B", registryHash('5'), "4:acct4:main", "acct", "main", "A", "B", 2, preflight};
    });
    const std::string bytes = f.root.storedBytes();
    // The evidence names the held fence's key, and the commit is refused all the same: mentioning
    // the fence does not replace ending it.
    const auto evidence = registryEvidence("stage-B", preflight, {fence.resourceKey()});
    expectActivationError([&] { f.registry->commitAuthoritySwitch("acct", "main", evidence, "commit-B"); },
                          registryError(Case::noPendingTransition));
    EXPECT_EQ(f.root.storedBytes(), bytes);

    // A fence can still be ended while a switch is staged. If it could not, the two would block
    // each other for good.
    f.abandon(fence);
    const auto committed =
        f.registry->commitAuthoritySwitch("acct", "main", registryEvidence("stage-B", preflight), "commit-B");
    EXPECT_EQ(committed.activeAuthorityID, "B");
    // The commit takes the epoch planted with the staged switch, one above the epoch 1 at which
    // "A" was active.
    EXPECT_EQ(committed.activationEpoch, 2);
}

}  // namespace registry_fence_tests
}  // namespace orvel::authority_registry_test
