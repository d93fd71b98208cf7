/*
 * Sends hand-built requests through the authority's data plane and checks the gate, the cartridge
 * check, replay acknowledgement, the translation of store errors into wire codes, replayed reads
 * and the helpers behind control and lifecycle replies. Where an earlier check would hide the rule
 * under test, the inner step is called directly through TestAccess. Tests that need earlier state
 * commit it straight into the store through StoreAccess. Comparing the journal head before and
 * after a call shows whether it wrote a record, which matters for refusals, repeats and the
 * cartridge check alike.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service::native_authority_data_plane_dispatch_tests {

using namespace native_authority_test_support;
using TestAccess = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using StoreAccess = TrustedUnifiedAuthorityStoreTestAccess;
using trusted_ipc::TrustedXPCError;
using Codec = trusted_ipc::TrustedXPCVolumeWireCodec;
using ViewCase = trusted_core::TrustedViewStoreError::Case;
using StoreCase = TrustedUnifiedAuthorityError::Case;

// Gives the sequence of the newest journal record, or 0 for a journal without a head. Equal values
// before and after a call mean that the call appended nothing.
std::int64_t dispatchHead(const NativeAuthorityVolume& volume) {
    const auto& head = StoreAccess::head(volume.store());
    return head ? head->sequence : 0;
}

// Without the activation verifier the authority ends up with no preflight receipt, and that is
// what keeps the gate closed.
NativeAuthorityOptions dispatchClosedGate() {
    NativeAuthorityOptions options;
    options.activationVerifier = false;
    return options;
}

// The enrolled cartridge's descriptor, with one field changed by `change`.
trusted_ipc::TrustedCartridgeDescriptor dispatchDescriptor(
    const TrustedUnifiedEnrollment& enrollment,
    const std::function<void(platform::crypto::Uuid&, std::string&, std::string&)>& change = {}) {
    // Works on copies, so the enrollment passed in stays usable as the value to compare with.
    platform::crypto::Uuid volumeUUID = enrollment.cartridgeVolumeUUID;
    std::string namespaceDigest = enrollment.namespaceDigest;
    std::string viewHash = enrollment.genesisViewHash;
    // An empty std::function tests false, so the default argument leaves the enrolled values
    // alone. The change runs before construction because the descriptor is built from the final
    // three values.
    if (change) change(volumeUUID, namespaceDigest, viewHash);
    return trusted_ipc::TrustedCartridgeDescriptor(volumeUUID, namespaceDigest, viewHash);
}

// Sent without a session, since the check is made before any mount exists. The seed is fixed, so
// two of these for one volume differ only in their descriptor.
Request dispatchCheckRequest(const NativeAuthorityVolume& volume, const trusted_ipc::TrustedCartridgeDescriptor& descriptor) {
    return volume.request(std::nullopt, Operation::checkCartridge, Codec::writePayload(descriptor.toJson()), "check-1");
}

// A request of `operation` that passes request validation: a scope where the
// operation is bound, a mutation identifier, open identifier or
// provisional group where it needs one, and a one-byte payload unless it
// must be empty.
Request dispatchValidRequest(const NativeAuthorityVolume& volume, const std::optional<NativeAuthoritySession>& session,
                             Operation operation) {
    // The operation's wire name in the seed gives each operation its own request ID, so one
    // session can send them all in a row.
    const std::string seed = "route-" + std::string(trusted_ipc::wireText(operation));
    const bool bound = trusted_ipc::requiresBoundAccess(operation);
    std::optional<std::string> mutationID;
    if (trusted_ipc::isMutation(operation)) mutationID = "mutation-1";
    std::optional<std::string> openID;
    if (operation == Operation::closeFile) openID = "open-1";
    // These two carry a provisional group and must have an empty payload. The request is therefore
    // built with the full constructor instead of through the fixture's helper.
    if (operation == Operation::commitCartridge || operation == Operation::abortCartridge) {
        // The expiry lies 1000 ms after kAuthorityNow, so the group is not yet expired at the
        // fixture's time. Its last field repeats the peer session binding hash that the request
        // itself carries.
        const trusted_ipc::TrustedXPCProvisionalMountAccess provisional{
            "provisional-1", "mount-1", repeated('1'), repeated('2'), repeated('3'), kAuthorityNow + 1000,
            repeated('b')};
        return Request(trusted_ipc::TrustedXPCDataPlane::protocolVersion,
                       std::string(trusted_ipc::TrustedXPCDataPlane::capabilitySet), operation, "session-1",
                       repeated('b'), volume.requestID(seed), 3, std::nullopt, provisional, std::nullopt, mutationID,
                       0, true, {});
    }
    // A lone "{" is enough for request validation, which does not parse the payload, but it is not
    // complete JSON. A handler that decodes it must refuse, which tells its answer apart from that
    // of an earlier check.
    return volume.request(bound ? session : std::nullopt, operation, bytesOf("{"), seed, openID, mutationID);
}

// --- Routing and the gate

TEST(NativeAuthorityDataPlaneDispatchRouting, TheGateComesBeforeEveryOperationButTheCartridgeCheck) {
    // The open volume is here only to lend a live session, because a volume behind a closed gate
    // is not used to mount one.
    NativeAuthorityVolume open;
    const auto session = open.mountSession();
    NativeAuthorityVolume closed(dispatchClosedGate());
    // Confirms the premise: without a receipt the gate is closed, and the loop below depends on
    // that.
    ASSERT_FALSE(closed.authority().preflightReceipt());
    const std::int64_t head = dispatchHead(closed);

    for (const Operation operation : trusted_ipc::allTrustedXPCDataPlaneOperations()) {
        SCOPED_TRACE(std::string(trusted_ipc::wireText(operation)));
        // The closed backend shares no store with `open`: its sessions are
        // refused by the gate before the store could tell.
        const Request request = operation == Operation::checkCartridge
                                    ? dispatchCheckRequest(closed, dispatchDescriptor(closed.enrollment()))
                                    : dispatchValidRequest(closed, session, operation);
        // Validation is tried separately first, so that a malformed request cannot be the reason
        // for a refusal below.
        ASSERT_NO_THROW(request.validate());
        if (operation == Operation::checkCartridge) {
            const Reply reply = closed.authority().dataPlane(request, mountAdapterPeer());
            EXPECT_TRUE(reply.ok());
            EXPECT_EQ(reply.message(), "cartridge-binding-valid");
            continue;
        }
        // The gate throws a TrustedXPCError, a different type from the data-plane failure that
        // handlers give. Catching it by type tells a refusal at the gate from one further in.
        try {
            static_cast<void>(closed.authority().dataPlane(request, mountAdapterPeer()));
            ADD_FAILURE() << "passed";
        } catch (const TrustedXPCError& error) {
            EXPECT_EQ(error.errorCase(), TrustedXPCError::Case::unavailable);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not the gate: " << error.what();
        }
    }
    // Holds for the whole loop, including the cartridge check that was answered.
    EXPECT_EQ(dispatchHead(closed), head);
}

TEST(NativeAuthorityDataPlaneDispatchRouting, AnUnknownOperationIsRefusedByValidationBeforeTheGate) {
    NativeAuthorityVolume closed(dispatchClosedGate());
    // Starts from a valid request and swaps only the operation name, so nothing else in it can be
    // refused. Building from stored fields lets the unknown name through as far as the data plane.
    auto fields = dispatchCheckRequest(closed, dispatchDescriptor(closed.enrollment())).fields();
    fields.operation = "view.unknown";
    const Request request = Request::fromStoredFields(fields);
    // The gate is closed, so had it come first, the result would have been a TrustedXPCError with
    // the case unavailable and not invalidArgument with the message "operation".
    const auto failure = dataPlaneFailure([&] { closed.authority().dataPlane(request, mountAdapterPeer()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), ErrorCode::invalidArgument);
    EXPECT_EQ(failure->message(), "operation");
}

TEST(NativeAuthorityDataPlaneDispatchRouting, PastTheGateEachOperationReachesItsHandler) {
    // Without a projection every handler that composes a view refuses as
    // unavailable with a data-plane failure; the two operations this
    // dispatcher answers itself need none.
    NativeAuthorityVolume composed;
    // Mounted through the complete authority. The session is also live for the second one below,
    // because both work on the same store.
    const auto session = composed.mountSession();
    // A second authority with a null projection and a verifier that accepts every receipt. The
    // gate is open, so what is refused afterwards is refused by a handler.
    Authority backend(composed.storePointer(), nullptr, [] { return kAuthorityNow; },
                            [](const TrustedUnifiedCommitPreflightReceipt&) {});
    ASSERT_TRUE(backend.preflightReceipt());
    const NativeAuthorityVolume& volume = composed;
    // The reads whose handlers need a view. Where one of them refuses, it must be as unavailable,
    // since the missing projection is met before the unfinished payload could matter.
    const std::vector<Operation> composedReads{Operation::lookup,   Operation::enumerate, Operation::attributes,
                                               Operation::statistics, Operation::openFile, Operation::closeFile,
                                               Operation::read,     Operation::synchronize};
    for (const Operation operation : trusted_ipc::allTrustedXPCDataPlaneOperations()) {
        SCOPED_TRACE(std::string(trusted_ipc::wireText(operation)));
        if (operation == Operation::checkCartridge) {
            // Needs no projection: the descriptor is compared with the enrollment alone.
            EXPECT_TRUE(backend
                            .dataPlane(dispatchCheckRequest(volume, dispatchDescriptor(volume.enrollment())),
                                       mountAdapterPeer())
                            .ok());
            continue;
        }
        const Request request = dispatchValidRequest(volume, session, operation);
        const auto failure =
            dataPlaneFailure([&] { backend.dataPlane(request, mountAdapterPeer()); });
        if (!failure) continue;
        if (operation == Operation::acknowledgeReplay) {
            // Its own decoding of the payload, past the live-scope check.
            EXPECT_EQ(failure->code(), ErrorCode::integrityFailure);
        } else if (std::find(composedReads.begin(), composedReads.end(), operation) != composedReads.end()) {
            EXPECT_EQ(failure->code(), ErrorCode::unavailable);
        }
    }
}

// --- Cartridge check

TEST(NativeAuthorityDataPlaneDispatchCartridge, TheEnrolledCartridgeIsValidBehindAClosedGateAndNothingIsWritten) {
    NativeAuthorityVolume volume(dispatchClosedGate());
    // Taken after the volume is set up, so that records from enrollment do not count.
    const std::int64_t head = dispatchHead(volume);
    const Request request = dispatchCheckRequest(volume, dispatchDescriptor(volume.enrollment()));
    const Reply reply = volume.authority().dataPlane(request, mountAdapterPeer());
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.code(), "ok");
    EXPECT_EQ(reply.message(), "cartridge-binding-valid");
    // The check keeps no reply for replay, so sending it again would run the comparison again.
    EXPECT_FALSE(reply.fields().replayed);
    EXPECT_TRUE(reply.payload().empty());
    // A valid cartridge opens nothing by itself: the reply grants neither a mount nor a
    // provisional mount.
    EXPECT_FALSE(reply.mountAccess());
    EXPECT_FALSE(reply.provisionalAccess());
    // Checks the reply against the request it answers, as a receiver would.
    EXPECT_NO_THROW(reply.validate(request));
    EXPECT_EQ(dispatchHead(volume), head);
}

TEST(NativeAuthorityDataPlaneDispatchCartridge, AnyOtherCartridgeIsPermissionDenied) {
    NativeAuthorityVolume volume;
    const auto enrollment = volume.enrollment();
    struct Row {
        std::string name;
        std::function<void(platform::crypto::Uuid&, std::string&, std::string&)> change;
    };
    // Each row changes one of the three descriptor values and keeps the other two as enrolled, so
    // a check that skipped one of them would let its row through.
    const std::vector<Row> rows{
        {"volume", [](platform::crypto::Uuid& uuid, std::string&, std::string&) {
             // Parse gives a result that can be empty; the literal is a well-formed UUID, so it
             // can be dereferenced directly.
             uuid = *platform::crypto::Uuid::parse("12345678-1234-4234-8234-123456789abc");
         }},
        {"namespace", [](platform::crypto::Uuid&, std::string& ns, std::string&) { ns = repeated('e'); }},
        {"genesis view", [](platform::crypto::Uuid&, std::string&, std::string& view) { view = repeated('f'); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto descriptor = dispatchDescriptor(enrollment, row.change);
        const auto failure = dataPlaneFailure(
            [&] { volume.authority().dataPlane(dispatchCheckRequest(volume, descriptor), mountAdapterPeer()); });
        ASSERT_TRUE(failure);
        // Compares the whole failure. All rows give the same bare code without a message, so the
        // caller does not learn which value differed.
        EXPECT_EQ(*failure, Failure(ErrorCode::permissionDenied));
        // Runs the comparison again without the data plane around it, which shows that the refusal
        // comes from this rule and not from a check before it.
        EXPECT_EQ(dataPlaneFailure([&] { TestAccess::validateCartridge(descriptor, enrollment); }),
                  std::optional(Failure(ErrorCode::permissionDenied)));
    }
    // A binding digest that is not the enrolled one, though the other three are.
    auto rebound = enrollment;
    // Here the enrollment changes and the descriptor stays as enrolled, because the descriptor
    // takes only three values and its binding digest cannot be set through them.
    rebound.cartridgeBindingDigest = repeated('0');
    EXPECT_EQ(dataPlaneFailure([&] { TestAccess::validateCartridge(dispatchDescriptor(enrollment), rebound); }),
              std::optional(Failure(ErrorCode::permissionDenied)));
    // The unchanged pair passes, so the refusals above are due to the changed value.
    EXPECT_NO_THROW(TestAccess::validateCartridge(dispatchDescriptor(enrollment), enrollment));
}

// --- Replay acknowledgement

// Commits, directly in the store, a reply retained until acknowledged for
// `stableID` of "overlay.create" by the peer `recoveryIdentity`.
void dispatchRetainReply(const NativeAuthorityVolume& volume, const std::string& stableID,
                         const std::string& recoveryIdentity, const std::string& digest) {
    TrustedUnifiedDecision decision;
    decision.decisionID = "retain-" + stableID;
    // Takes the view that is published at this moment, so the helper can be called several times
    // on one volume.
    decision.expectedViewHash = volume.store().publishedView().viewHash;
    // Recovery identity, operation, stable ID and chunk index 0 form the key. An acknowledgement
    // finds the reply only if it names the same operation, stable ID and chunk and comes from the
    // same recovery identity.
    decision.replayKey = TrustedUnifiedReplayKey{recoveryIdentity, "overlay.create", stableID, 0};
    decision.replayCursorRequestID = volume.requestID(stableID);
    decision.replayDigest = digest;
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "overlay.create";
    // Copies the result, so its fields have to be set before this line.
    decision.replayResult = result;
    // This retention keeps the reply until the peer acknowledges it, which is the state that the
    // acknowledgement tests need.
    decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
    // Goes past the data plane and its checks, so the operation "overlay.create" need not actually
    // take place. The decision is moved from and must not be used afterwards.
    StoreAccess::commit(volume.store(), TrustedUnifiedJournalEvent::decision(std::move(decision)), "retain");
}

// Names the same operation and chunk index as dispatchRetainReply, so a test varies only the
// stable ID and the digest. For a retained "stable-1" with digest '5', any other digest must be
// refused.
Bytes dispatchAckPayload(const std::string& stableID, const std::string& digest) {
    return Codec::encode(trusted_ipc::TrustedXPCReplayAcknowledgementPayload{"overlay.create", stableID, 0, digest});
}

TEST(NativeAuthorityDataPlaneDispatchAcknowledgement, RetiresARetainedReplyOnceUnderItsOwnDecision) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    dispatchRetainReply(volume, "stable-1", session.peer.recoveryIdentityHash, repeated('5'));
    const Bytes payload = dispatchAckPayload("stable-1", repeated('5'));
    const Request request = volume.request(session, Operation::acknowledgeReplay, payload, "ack-1");

    // Bound by reference, so it shows the store's state after the send as well. The two sizes are
    // copied out first because they are needed as the values from before.
    const auto& state = StoreAccess::state(volume.store());
    const std::size_t replays = state.replays.size();
    const std::size_t tombstones = state.replayTombstones.size();
    const Reply reply = volume.send(session, request);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.message(), "replay-acknowledged");
    EXPECT_FALSE(reply.fields().replayed);
    EXPECT_TRUE(reply.payload().empty());
    // The decision ID is the prefix and the first 48 of the 64 hex digits of the payload's
    // SHA-256. It depends on what is acknowledged and not on the request ID, so the same
    // acknowledgement leads to the same ID.
    EXPECT_EQ(volume.decisionIDs().back(),
              "xpc-replay-ack-" + trusted_ipc::TrustedIPCSHA256::hex(platform::crypto::ByteView(payload)).substr(0, 48));
    // The reply leaves the retained ones and a tombstone takes its place, so the store can still
    // recognise the key later.
    EXPECT_EQ(state.replays.size(), replays - 1);
    EXPECT_EQ(state.replayTombstones.size(), tombstones + 1);

    // A repeat is answered again without a record.
    const std::int64_t head = dispatchHead(volume);
    // The payload is the same but the request ID is new, so the answer cannot come from a replay
    // of the request "ack-1".
    EXPECT_TRUE(volume.send(session, volume.request(session, Operation::acknowledgeReplay, payload, "ack-2")).ok());
    EXPECT_EQ(dispatchHead(volume), head);
}

TEST(NativeAuthorityDataPlaneDispatchAcknowledgement, StoreRefusalsTakeTheAcknowledgementsOwnCodes) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    // Prepares two states: "stable-1" stays retained, and "stable-2" is retired by the
    // acknowledgement that follows.
    dispatchRetainReply(volume, "stable-1", session.peer.recoveryIdentityHash, repeated('5'));
    dispatchRetainReply(volume, "stable-2", session.peer.recoveryIdentityHash, repeated('5'));
    ASSERT_TRUE(volume.send(session, volume.request(session, Operation::acknowledgeReplay,
                                                    dispatchAckPayload("stable-2", repeated('5')), "ack-0"))
                    .ok());
    struct Row {
        std::string name;
        Bytes payload;
        ErrorCode code;
    };
    // The same wrong digest '6' gives two codes, depending on the state of the key:
    // invalidArgument while the reply is retained, replayConflict once it has been acknowledged.
    // "stable-9" was never committed and counts as invalid.
    const std::vector<Row> rows{
        {"key not retained", dispatchAckPayload("stable-9", repeated('5')), ErrorCode::invalidArgument},
        {"retained with another digest", dispatchAckPayload("stable-1", repeated('6')), ErrorCode::invalidArgument},
        {"acknowledged with another digest", dispatchAckPayload("stable-2", repeated('6')), ErrorCode::replayConflict},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a request ID of its own, so each acknowledgement is judged by its
        // payload.
        const Request request =
            volume.request(session, Operation::acknowledgeReplay, row.payload, "ack-" + std::to_string(++n));
        EXPECT_EQ(dataPlaneFailure([&] { volume.send(session, request); }), std::optional(Failure(row.code)));
    }

    // A poisoned store refuses behind the gate already; the acknowledgement
    // itself answers unavailable.
    StoreAccess::setPoisoned(volume.store(), true);
    // The payload is one that the store would accept, as "stable-1" is still retained with digest
    // '5' after the refused rows. Only the poisoned state can be what refuses it.
    const Request request = volume.request(session, Operation::acknowledgeReplay,
                                           dispatchAckPayload("stable-1", repeated('5')), "ack-poisoned");
    EXPECT_EQ(dataPlaneFailure([&] { TestAccess::acknowledgeReplay(volume.authority(), request, session.peer); }),
              std::optional(Failure(ErrorCode::unavailable)));
}

TEST(NativeAuthorityDataPlaneDispatchAcknowledgement, AScopelessOrNonCanonicalAcknowledgementIsRefusedByItsRule) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    dispatchRetainReply(volume, "stable-1", session.peer.recoveryIdentityHash, repeated('5'));
    // Read after the reply has been committed, so the comparison at the end covers only the
    // refused acknowledgements.
    const std::int64_t head = dispatchHead(volume);
    const std::size_t replays = StoreAccess::state(volume.store()).replays.size();

    // Request validation refuses a scopeless one first; the rule itself is
    // the acknowledgement's own.
    const Request scopeless =
        volume.request(std::nullopt, Operation::acknowledgeReplay, dispatchAckPayload("stable-1", repeated('5')), "a");
    // Called directly, because through the data plane the request would not get this far. The
    // message names the rule, unlike the bare codes that translated store errors get.
    EXPECT_EQ(dataPlaneFailure([&] { TestAccess::acknowledgeReplay(volume.authority(), scopeless, session.peer); }),
              std::optional(Failure(ErrorCode::invalidArgument, "replay-ack-scope")));

    // The accepted form has its keys in sorted order and no spaces. The variants below are judged
    // against exactly these bytes.
    const std::string canonical = textOf(dispatchAckPayload("stable-1", repeated('5')));
    // In turn: keys out of order, a space at the end, an additional key, and a dot written as an
    // escape. The raw string keeps that escape as six characters, so the JSON decodes to
    // "overlay.create" again and only the bytes differ. Equal meaning is not enough; the text
    // itself must be canonical.
    const std::vector<std::string> loose{
        R"({"stableID":"stable-1","operation":"overlay.create","digest":")" + repeated('5') + R"(","chunkIndex":0})",
        canonical + " ",
        R"({"chunkIndex":0,"digest":")" + repeated('5') + R"(","extra":1,"operation":"overlay.create","stableID":"stable-1"})",
        R"({"chunkIndex":0,"digest":")" + repeated('5') + R"(","operation":"overlay\u002ecreate","stableID":"stable-1"})",
    };
    int n = 0;
    for (const std::string& text : loose) {
        SCOPED_TRACE(text);
        const Request request =
            volume.request(session, Operation::acknowledgeReplay, bytesOf(text), "loose-" + std::to_string(++n));
        // All four give the same message, so the rule compares the text as a whole and does not
        // report which part was off.
        EXPECT_EQ(dataPlaneFailure([&] { volume.send(session, request); }),
                  std::optional(Failure(ErrorCode::invalidArgument, "replay-ack-canonical")));
    }
    // No variant was half accepted: the journal did not move and the reply is still there to be
    // acknowledged properly.
    EXPECT_EQ(dispatchHead(volume), head);
    EXPECT_EQ(StoreAccess::state(volume.store()).replays.size(), replays);
}

// --- Failure translation

TEST(NativeAuthorityDataPlaneDispatchTranslation, ViewStoreFailuresTakeTheirWireCodes) {
    using E = trusted_core::TrustedViewStoreError;
    // The mapping groups cases by what a client can act on. Missing generations, views, routes and
    // nodes all become noEntry, dead transactions and leases become staleLease, and notFile
    // becomes isDirectory. A new case in the view store needs a row here with its chosen code.
    const std::vector<std::pair<E, ErrorCode>> rows{
        {E::invalidInput("reason"), ErrorCode::invalidArgument},
        {E::limitExceeded("reason"), ErrorCode::noSpace},
        {E::corruptStore("reason"), ErrorCode::integrityFailure},
        {E::corruptObject(repeated('1')), ErrorCode::integrityFailure},
        {E::conflict("reason"), ErrorCode::replayConflict},
        {E::rebaseConflict({"reason"}), ErrorCode::replayConflict},
        {E::injectedFault(trusted_core::TrustedViewStoreFailpoint::beforeImmutableWrite), ErrorCode::ioFailure},
        {E::of(ViewCase::unsupportedStore), ErrorCode::unsupported},
        {E::of(ViewCase::generationNotFound), ErrorCode::noEntry},
        {E::of(ViewCase::viewNotFound), ErrorCode::noEntry},
        {E::of(ViewCase::routeNotFound), ErrorCode::noEntry},
        {E::of(ViewCase::nodeNotFound), ErrorCode::noEntry},
        {E::of(ViewCase::notDirectory), ErrorCode::notDirectory},
        {E::of(ViewCase::notFile), ErrorCode::isDirectory},
        {E::of(ViewCase::requestReplayMismatch), ErrorCode::replayConflict},
        {E::of(ViewCase::transactionNotFound), ErrorCode::staleLease},
        {E::of(ViewCase::transactionAborted), ErrorCode::staleLease},
        {E::of(ViewCase::leaseNotFound), ErrorCode::staleLease},
        {E::of(ViewCase::leaseInactive), ErrorCode::staleLease},
        {E::of(ViewCase::leaseReplayExpired), ErrorCode::staleLease},
    };
    for (const auto& [error, code] : rows) {
        SCOPED_TRACE(error.what());
        // Failure(code) has no message, so the equality also shows that the "reason" text of the
        // store stays inside and does not reach the wire.
        EXPECT_EQ(Authority::translate(error), Failure(code));
    }
}

TEST(NativeAuthorityDataPlaneDispatchTranslation, AuthorityStoreFailuresTakeTheirWireCodes) {
    using E = TrustedUnifiedAuthorityError;
    // The same word can map differently here than in the view store: a conflict in the authority
    // store is a staleLease, while a conflict in the view store is a replayConflict. The two
    // tables must therefore not be merged.
    const std::vector<std::pair<E, ErrorCode>> rows{
        {E::corruptStore("detail"), ErrorCode::integrityFailure},
        {E::insecureLayout("detail"), ErrorCode::ioFailure},
        {E::invalidDecision("detail"), ErrorCode::ioFailure},
        {E::cleanupFailed("detail"), ErrorCode::ioFailure},
        {E::injectedFailure(TrustedUnifiedAuthorityFailpoint::afterCapacityReserved), ErrorCode::ioFailure},
        {E::limitExceeded("detail"), ErrorCode::noSpace},
        {E::of(StoreCase::unprovisioned), ErrorCode::unavailable},
        {E::of(StoreCase::unsupportedSchema), ErrorCode::unsupported},
        {E::of(StoreCase::legacyLiveAuthorityRequiresMigration), ErrorCode::unsupported},
        {E::of(StoreCase::invalidMigrationReceipt), ErrorCode::integrityFailure},
        {E::of(StoreCase::conflict), ErrorCode::staleLease},
        {E::of(StoreCase::readOnly), ErrorCode::permissionDenied},
        {E::of(StoreCase::replayConflict), ErrorCode::replayConflict},
        {E::of(StoreCase::invalidReplayCursor), ErrorCode::replayConflict},
        {E::of(StoreCase::capacityUnavailable), ErrorCode::noSpace},
    };
    // The detail text is dropped here as well, since the expected failure consists of the code
    // alone.
    for (const auto& [error, code] : rows) {
        SCOPED_TRACE(error.what());
        EXPECT_EQ(Authority::translate(error), Failure(code));
    }
}

// --- Replayed reads

class NativeAuthorityDataPlaneDispatchReplayRead : public ::testing::Test {
protected:
    // The stored answer to reading `length` bytes of /docs/alpha.txt at `offset`.
    TrustedUnifiedReadReplayCoordinate coordinate(std::uint64_t offset, std::int64_t length) const {
        // The 14 bytes that the fixture's alpha.txt holds. They are repeated here so that the
        // expected digest is built independently of the read under test.
        const std::string contents = "alpha contents";
        trusted_ipc::TrustedReadReply reply;
        // Limits the start to the end of the text, as substr throws for a position beyond it.
        const auto from = std::min<std::size_t>(offset, contents.size());
        // Limits the count to what is left: offset 6 with length 100 gives from = 6 and count = 8.
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(length), contents.size() - from);
        reply.bytes = bytesOf(contents.substr(from, count));
        // True as soon as the read reaches the last byte, so a read of exactly 14 bytes from 0
        // already reports the end.
        reply.eof = from + count >= contents.size();
        // Holds where the bytes came from and a digest of the encoded reply, but not the bytes.
        // The offset and length are stored as requested, not as limited above.
        return TrustedUnifiedReadReplayCoordinate{volume.genesis().viewHash,
                                                  volume.genesis().generationID,
                                                  kAlphaID,
                                                  kAlphaID,
                                                  kAlphaInode,
                                                  offset,
                                                  length,
                                                  trusted_ipc::TrustedIPCSHA256::hex(Codec::encode(reply))};
    }
    // Wraps the coordinate as the journal would keep it: the payload is its canonical JSON, not
    // file content. A replay must therefore read the view again and compare digests.
    TrustedUnifiedReplayResult stored(const TrustedUnifiedReadReplayCoordinate& at) const {
        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = "handle.read";
        const std::string json = TrustedUnifiedCanonical::data(at);
        result.payload = Bytes(json.begin(), json.end());
        return result;
    }
    // Hands the stored result in directly, so a test can alter a coordinate without first having
    // to commit it.
    Reply replay(const TrustedUnifiedReadReplayCoordinate& at) {
        return TestAccess::replayRead(volume.authority(), readRequest, stored(at));
    }

    // The order of these three members matters: they are initialised from top to bottom, the
    // session needs the volume, and the request needs both.
    NativeAuthorityVolume volume;
    NativeAuthoritySession session = volume.mountSession();
    Request readRequest = volume.request(session, Operation::read, bytesOf("{}"), "read-1", std::string("open-1"));
};

TEST_F(NativeAuthorityDataPlaneDispatchReplayRead, RecomputesTheBytesOfTheStoredCoordinate) {
    // The whole file, a part, a length beyond the end and a start at the end. For {6, 4} the reply
    // is "cont" without eof, since 10 is less than 14; {6, 100} gives "contents" with eof, and
    // {14, 8} gives no bytes with eof.
    for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 14}, {6, 4}, {6, 100}, {14, 8}}) {
        SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
        const Reply reply = replay(coordinate(offset, length));
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.code(), "ok");
        EXPECT_EQ(reply.message(), "handle.read");
        // The flag marks the answer as a repeat, although its bytes were read afresh.
        EXPECT_TRUE(reply.fields().replayed);
        const auto read = Codec::decode<trusted_ipc::TrustedReadReply>(reply.payload());
        // With offset 14, equal to the size, substr gives an empty string and does not throw,
        // which matches the empty reply.
        EXPECT_EQ(textOf(read.bytes), std::string("alpha contents").substr(offset, static_cast<std::size_t>(length)));
        EXPECT_EQ(read.eof, offset + static_cast<std::uint64_t>(length) >= 14);
    }
}

TEST_F(NativeAuthorityDataPlaneDispatchReplayRead, AViewNoLongerProtectedIsAStaleLease) {
    // Everything else in the coordinate still matches, so the view hash alone decides. The client
    // gets staleLease, which points to a view that is gone and not to damaged data.
    auto compacted = coordinate(0, 14);
    compacted.viewHash = repeated('9');
    EXPECT_EQ(dataPlaneFailure([&] { replay(compacted); }), std::optional(Failure(ErrorCode::staleLease)));
    // Keeps the genesis view hash and changes only the generation, so finding the view by its hash
    // does not suffice.
    auto otherGeneration = coordinate(0, 14);
    otherGeneration.generationID = repeated('8');
    EXPECT_EQ(dataPlaneFailure([&] { replay(otherGeneration); }), std::optional(Failure(ErrorCode::staleLease)));
}

TEST_F(NativeAuthorityDataPlaneDispatchReplayRead, BytesOrANodeThatNoLongerMatchAreAnIntegrityFailure) {
    struct Row {
        std::string name;
        std::function<void(TrustedUnifiedReadReplayCoordinate&)> change;
    };
    // The view exists in each row, but the result cannot be reproduced from it. The digest or node
    // rows no longer fit the stored coordinate, and the offset 2^63 is one more than the largest
    // signed 64-bit value, so it must be refused before it is used as a signed offset.
    const std::vector<Row> rows{
        {"bytes changed", [](TrustedUnifiedReadReplayCoordinate& c) { c.resultDigest = repeated('4'); }},
        {"another handle", [](TrustedUnifiedReadReplayCoordinate& c) { c.handleID = kBetaID; }},
        {"another inode", [](TrustedUnifiedReadReplayCoordinate& c) { c.inode = kBetaInode; }},
        {"offset beyond signed range",
         [](TrustedUnifiedReadReplayCoordinate& c) { c.offset = std::uint64_t{1} << 63; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new coordinate for each row keeps the changes from adding up.
        auto changed = coordinate(0, 14);
        row.change(changed);
        EXPECT_EQ(dataPlaneFailure([&] { replay(changed); }), std::optional(Failure(ErrorCode::integrityFailure)));
    }
}

// --- Control results

TEST(NativeAuthorityDataPlaneDispatchControlResult, ARepeatedRequestIsAnsweredFromTheJournalWithTheStoredPayload) {
    NativeAuthorityVolume volume;
    const auto session = volume.mountSession();
    const Request request = volume.request(session, Operation::lookup, bytesOf("{}"), "lookup-1");
    // The request's own ID serves as the stable ID here, so only a repeat of this very request
    // finds the stored answer.
    const TrustedUnifiedReplayKey key{session.peer.recoveryIdentityHash, request.operation(), request.requestID(), 0};

    // Commits the payload as the control result. The payload of the request itself is not decoded
    // on this path, so "{}" will do.
    const Reply first = TestAccess::commitControlResult(volume.authority(), request, key, bytesOf("first"), {},
                                                        TrustedUnifiedReplayRetention::retainedUntilExpiry);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(first.message(), "view.lookup");
    EXPECT_FALSE(first.fields().replayed);
    EXPECT_EQ(textOf(first.payload()), "first");
    // The decision ID is made of the operation's wire name and the request ID, which ties the
    // record to one request.
    EXPECT_EQ(volume.decisionIDs().back(), "xpc-view.lookup-" + request.requestID());
    // Taken after the first commit, so it already includes that record.
    const std::int64_t head = dispatchHead(volume);

    // The call is the same as the first one; only the journal tells the authority that this is a
    // repeat. The flag changes and the head does not.
    const Reply again = TestAccess::commitControlResult(volume.authority(), request, key, bytesOf("first"), {},
                                                        TrustedUnifiedReplayRetention::retainedUntilExpiry);
    EXPECT_TRUE(again.fields().replayed);
    EXPECT_EQ(textOf(again.payload()), "first");
    EXPECT_EQ(dispatchHead(volume), head);
    // Asks the store itself, which needs the request's digest beside the key, so the check does
    // not rest on the reply alone.
    const auto stored = volume.store().replay(key, request.replayDigest(), request.requestID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(textOf(stored->payload), "first");
    EXPECT_EQ(stored->message, "view.lookup");
}

// --- The lifecycle helpers

TEST(NativeAuthorityDataPlaneDispatchHelpers, CartridgeReplayRebuildsTheAccessesOfTheStoredResult) {
    NativeAuthorityVolume volume;
    const auto peer = mountAdapterPeer();
    // Recovery is sent without a session, because the peer has yet to get its mount back.
    const Request request = volume.request(std::nullopt, Operation::recoverCartridge, bytesOf("{}"), "recover-1",
                                           std::nullopt, std::string("mutation-1"));
    // Carries a complete mount group: mount ID, incarnation, rebind capability and peer session
    // binding. All four go into the rebuilt access below, in that order.
    TrustedUnifiedReplayResult mounted;
    mounted.ok = true;
    mounted.message = "cartridge.recover";
    mounted.payload = bytesOf("payload");
    mounted.mountID = "mount-1";
    mounted.mountIncarnationID = repeated('1');
    mounted.rebindCapability = repeated('2');
    mounted.activePeerSessionBindingHash = repeated('b');
    const Reply reply = TestAccess::cartridgeReplayReply(volume.authority(), request, mounted, peer);
    EXPECT_TRUE(reply.ok());
    EXPECT_TRUE(reply.fields().replayed);
    EXPECT_EQ(reply.message(), "cartridge.recover");
    EXPECT_EQ(textOf(reply.payload()), "payload");
    EXPECT_EQ(reply.mountAccess(), std::optional(trusted_ipc::TrustedXPCMountAccess{"mount-1", repeated('1'),
                                                                                    repeated('2'), repeated('b')}));
    // The stored result has no provisional fields, so none may appear in the reply.
    EXPECT_FALSE(reply.provisionalAccess());

    // A partial mount group gives no access; a refusal keeps its known code
    // and drops an unknown one.
    TrustedUnifiedReplayResult refused;
    // `ok` keeps its default, which makes this a refusal. Only the mount ID of the group is set,
    // so no access can be built from it.
    refused.code = "stale-lease";
    refused.message = "cartridge.recover";
    refused.mountID = "mount-1";
    const Reply failed = TestAccess::cartridgeReplayReply(volume.authority(), request, refused, peer);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.code(), "stale-lease");
    EXPECT_FALSE(failed.mountAccess());
    // An unknown stored code is no code: the envelope answers a codeless refusal as an I/O failure.
    refused.code = "no-such-code";
    EXPECT_EQ(TestAccess::cartridgeReplayReply(volume.authority(), request, refused, peer).code(), "io-failure");
}

TEST(NativeAuthorityDataPlaneDispatchHelpers, CartridgeReplayHandsOutOnlyTheLiveRecordedProvisionalMount) {
    NativeAuthorityVolume volume;
    const auto peer = mountAdapterPeer();
    // The provisional mount has to be on record before the replay, because the stored result is
    // compared with what the store holds live and is not trusted by itself.
    TrustedUnifiedDecision prepare;
    prepare.decisionID = "prepare-1";
    prepare.expectedViewHash = volume.genesis().viewHash;
    // The values are positional. The two capabilities '2' and '3' and the expiry 300000 ms after
    // kAuthorityNow must reappear in the stored result below, or the replay is refused.
    const TrustedUnifiedProvisionalMountChange change{TrustedUnifiedProvisionalMountChange::Kind::prepare,
                                                      "provisional-1",
                                                      "mount-p1",
                                                      repeated('1'),
                                                      peer.recoveryIdentityHash,
                                                      repeated('b'),
                                                      repeated('2'),
                                                      repeated('3'),
                                                      "lease-1",
                                                      kAuthorityNow + 300000,
                                                      false};
    prepare.provisionalMountChanges.push_back(change);
    StoreAccess::commit(volume.store(), TrustedUnifiedJournalEvent::decision(std::move(prepare)), "prepare");

    const Request request = volume.request(std::nullopt, Operation::prepareCartridge, bytesOf("{}"), "prepare-1",
                                           std::nullopt, std::string("mutation-1"));
    // Repeats the recorded change field by field. The refusals further down start from this copy
    // and alter a single field.
    TrustedUnifiedReplayResult prepared;
    prepared.ok = true;
    prepared.message = "cartridge.prepare";
    prepared.provisionalID = "provisional-1";
    prepared.provisionalMountID = "mount-p1";
    prepared.provisionalMountIncarnationID = repeated('1');
    prepared.provisionalCommitCapability = repeated('2');
    prepared.provisionalAbortCapability = repeated('3');
    prepared.provisionalExpiresAtMilliseconds = kAuthorityNow + 300000;
    const Reply reply = TestAccess::cartridgeReplayReply(volume.authority(), request, prepared, peer);
    // The last field is taken from the request's peer session binding hash, while the others come
    // from the stored result.
    EXPECT_EQ(reply.provisionalAccess(),
              std::optional(trusted_ipc::TrustedXPCProvisionalMountAccess{
                  "provisional-1", "mount-p1", repeated('1'), repeated('2'), repeated('3'), kAuthorityNow + 300000,
                  request.peerSessionBindingHash()}));
    EXPECT_FALSE(reply.mountAccess());

    // Only the abort capability differs from the record. One mismatch is enough to refuse the
    // whole group, even though the provisional ID is known.
    auto otherCapability = prepared;
    otherCapability.provisionalAbortCapability = repeated('4');
    EXPECT_EQ(dataPlaneFailure(
                  [&] { TestAccess::cartridgeReplayReply(volume.authority(), request, otherCapability, peer); }),
              std::optional(Failure(ErrorCode::permissionDenied)));
    // The time is 1 ms ahead and so not yet expired; the refusal comes from the difference to the
    // recorded expiry, not from the clock.
    auto otherExpiry = prepared;
    otherExpiry.provisionalExpiresAtMilliseconds = kAuthorityNow + 1;
    EXPECT_EQ(dataPlaneFailure([&] { TestAccess::cartridgeReplayReply(volume.authority(), request, otherExpiry, peer); }),
              std::optional(Failure(ErrorCode::permissionDenied)));
    // Expired: the store's own refusal passes on.
    volume.now = kAuthorityNow + 300000;
    // The clock now stands exactly at the expiry, which already counts as expired. The error keeps
    // the store's type and is not turned into a data-plane failure at this level.
    EXPECT_THROW(TestAccess::cartridgeReplayReply(volume.authority(), request, prepared, peer),
                 TrustedUnifiedAuthorityError);
}

TEST(NativeAuthorityDataPlaneDispatchHelpers, WireLeaseIdentifiersNeedAWireRequestIdentifier) {
    NativeAuthorityVolume volume;
    const auto mountID = trusted_ipc::TrustedWireMountID::minted(repeated('a'));
    // The fixture mints a request ID in the wire form, which the lease ID needs as one of its
    // three parts.
    const Request minted = volume.request(std::nullopt, Operation::prepareCartridge, bytesOf("{}"), "lease-1",
                                          std::nullopt, std::string("mutation-1"));
    const auto requestID = trusted_ipc::TrustedWireRequestID::validating(minted.requestID());
    // The lease ID is fully determined by request ID, mount ID and hash, so a repeat of the same
    // request would arrive at the same lease.
    EXPECT_EQ(TestAccess::wireLeaseID(minted, mountID, repeated('1')),
              trusted_ipc::TrustedWireLeaseID::minted(requestID, mountID, repeated('1')));

    auto fields = minted.fields();
    // Goes in through the stored fields, because the fixture would mint a proper identifier. The
    // request is otherwise the one that worked above.
    fields.requestID = "plain-request-1";
    EXPECT_EQ(dataPlaneFailure([&] {
                  TestAccess::wireLeaseID(Request::fromStoredFields(fields), mountID, repeated('1'));
              }),
              std::optional(Failure(ErrorCode::invalidArgument)));
    // The code depends on which part is malformed: a bad request ID is the caller's
    // invalidArgument, a bad hash an integrityFailure.
    EXPECT_EQ(dataPlaneFailure([&] { TestAccess::wireLeaseID(minted, mountID, "not-a-hash"); }),
              std::optional(Failure(ErrorCode::integrityFailure)));
}

TEST(NativeAuthorityDataPlaneDispatchHelpers, RandomAuthorityHashesDigestTheLabelAndAFreshUUID) {
    NativeAuthorityVolume volume;
    int drawn = 0;
    // Replaces the UUID source with a counter, so the text being hashed is known. The number fills
    // the last digit, which keeps the UUID at its proper length for up to nine draws.
    const Authority backend(volume.storePointer(), volume.viewPointer(), [] { return kAuthorityNow; }, nullptr,
                            [](const TrustedUnifiedCommitPreflightReceipt&) {},
                            [&drawn] { return "00000000-0000-4000-8000-00000000000" + std::to_string(++drawn); });
    const std::string first = TestAccess::randomAuthorityHash(backend, "mount-incarnation");
    const std::string second = TestAccess::randomAuthorityHash(backend, "mount-incarnation");
    // Uses drawn - 1 and not a fixed 1, because building the authority may already have drawn
    // values. With one draw for each call, the first hash belongs to the number just before the
    // last.
    EXPECT_EQ(first, trusted_ipc::TrustedIPCSHA256::hex(std::string(
                         "quillbank-unified-v2:mount-incarnation:00000000-0000-4000-8000-00000000000" +
                         std::to_string(drawn - 1))));
    // The label is the same in both calls, so the difference comes from the UUID alone.
    EXPECT_NE(first, second);
    EXPECT_NO_THROW(trusted_ipc::TrustedXPCWireValidation::hash(second, "hash"));
}

TEST(NativeAuthorityDataPlaneDispatchHelpers, AProvisionalChangeCopyDiffersOnlyInItsKind) {
    // The fields have distinct values where the type allows it, and the last flag is true, so a
    // field that was swapped or left at its default would show in the comparison.
    const TrustedUnifiedProvisionalMountChange change{TrustedUnifiedProvisionalMountChange::Kind::prepare,
                                                      "provisional-1",
                                                      "mount-1",
                                                      repeated('1'),
                                                      repeated('7'),
                                                      repeated('b'),
                                                      repeated('2'),
                                                      repeated('3'),
                                                      "lease-1",
                                                      kAuthorityNow,
                                                      true};
    // The expectation is a copy with only the kind replaced, so comparing whole objects covers all
    // the other fields at once, including any added later that the equality takes in.
    auto expected = change;
    expected.kind = TrustedUnifiedProvisionalMountChange::Kind::commit;
    EXPECT_EQ(TestAccess::provisionalChange(TrustedUnifiedProvisionalMountChange::Kind::commit, change), expected);
}

}  // namespace orvel::trusted_core_service::native_authority_data_plane_dispatch_tests
