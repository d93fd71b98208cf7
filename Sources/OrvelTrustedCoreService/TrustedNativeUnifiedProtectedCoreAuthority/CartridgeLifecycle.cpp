/*
 * Carries a cartridge through its mount life: a prepare records a provisional mount with two
 * capabilities and a lease name, a commit turns that record into a mount with a lease, an abort
 * drops it, and a recover returns a client to a mount it already has. The handler first asks the
 * store for an answer already given to the same request, then reads the enrollment, the published
 * view and the clock, and builds the reply before it asks the store to decide. The store holds the
 * state between calls, so commit and abort work from the record that prepare left there, not from
 * what the client repeats.
 */
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/ReplayableDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoverableMount.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedXPCVolumeWireCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneReply.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalMountAccess.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCDataPlaneOperation;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using LifecycleKind = TrustedUnifiedLifecycleSuccessor::Kind;
using ProvisionalKind = TrustedUnifiedProvisionalMountChange::Kind;

// A prepared provisional mount and the lease a commit acquires live this long.
constexpr std::int64_t kCartridgeLifecycleLeaseMilliseconds = 300000;

// Five minutes after now; a clock within five minutes of the 64-bit end
// offers the largest expiry instead of wrapping, and the store judges it.
std::int64_t cartridgeLeaseExpiry(std::int64_t now) noexcept {
    // The limit is tested by subtracting from the maximum, because adding first could overflow,
    // which is undefined for signed integers. At 1000000 the result is 1300000. At exactly the
    // maximum minus 300000 the sum is still taken and gives the maximum; one millisecond later the
    // sum would overflow, so the maximum is returned directly.
    return now > std::numeric_limits<std::int64_t>::max() - kCartridgeLifecycleLeaseMilliseconds
               ? std::numeric_limits<std::int64_t>::max()
               : now + kCartridgeLifecycleLeaseMilliseconds;
}
// The longest decision identifier the store accepts.
constexpr std::size_t kCartridgeLifecycleMaximumDecisionIDBytes = 255;

TrustedXPCDataPlaneFailure cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode code) {
    return TrustedXPCDataPlaneFailure(code);
}

// The decision identifier's prefix of each cartridge operation; nothing for
// any other operation.
std::optional<std::string_view> cartridgeLifecycleDecisionPrefix(TrustedXPCDataPlaneOperation operation) {
    // The prefix keeps the decisions of the four operations apart even when a client uses one
    // mutation identifier for several of them. Its length counts towards the 255-byte limit: the
    // prepare prefix has 22 bytes, which leaves 233 for the mutation identifier, while the abort
    // prefix has 20 and leaves 235.
    switch (operation) {
        case TrustedXPCDataPlaneOperation::prepareCartridge:
            return "xpc-cartridge-prepare-";
        case TrustedXPCDataPlaneOperation::commitCartridge:
            return "xpc-cartridge-commit-";
        case TrustedXPCDataPlaneOperation::abortCartridge:
            return "xpc-cartridge-abort-";
        case TrustedXPCDataPlaneOperation::recoverCartridge:
            return "xpc-cartridge-recover-";
        default:
            // An operation without a prefix is not refused here. The handler still looks for a
            // stored answer and throws only after that.
            return std::nullopt;
    }
}

// A cartridge decision against the published view `viewHash`, keyed by the
// request and retained until expiry; everything not given is absent or empty.
TrustedUnifiedDecision cartridgeLifecycleDecision(std::string decisionID, const std::string& viewHash,
                                                  const trusted_ipc::TrustedXPCDataPlaneRequest& request,
                                                  const TrustedUnifiedReplayKey& key, TrustedUnifiedReplayResult result,
                                                  std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles,
                                                  std::vector<TrustedUnifiedProvisionalMountChange> provisional) {
    // The shared helper fills in the replay part of the decision; the retention argument is the
    // same for all four cartridge operations. The identifier and the result are moved in, so a
    // caller must take what it needs from them beforehand.
    TrustedUnifiedDecision decision = native_authority_internal::replayableDecision(
        std::move(decisionID), viewHash, request, key, std::move(result),
        TrustedUnifiedReplayRetention::retainedUntilExpiry);
    // Either list may be empty: prepare and abort pass no lifecycle successors, recover passes no
    // provisional change, and commit passes both.
    decision.lifecycles = std::move(lifecycles);
    decision.provisionalMountChanges = std::move(provisional);
    return decision;
}

// The payload a reply carries: the stored one when the decision had been
// made before, else the one just built.
platform::crypto::Bytes cartridgeLifecycleAnsweredPayload(const TrustedUnifiedDecisionReceipt& receipt,
                                                          platform::crypto::Bytes built) {
    // The receipt goes first because its payload belongs to the decision the store kept under this
    // key. The new payload is used only when the receipt has no replay result.
    if (receipt.replayResult) return receipt.replayResult->payload;
    return built;
}

}  // namespace

// Answers one cartridge request. `operation` selects the case, while the replay key, the reply
// message and the choice between commit and abort use the request's own operation string, so the
// caller must pass two values that name the same operation.
trusted_ipc::TrustedXPCDataPlaneReply TrustedNativeUnifiedProtectedCoreAuthority::handleCartridgeLifecycle(
    const trusted_ipc::TrustedXPCDataPlaneRequest& request, TrustedXPCDataPlaneOperation operation,
    const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    // The whole body lies inside the try block, so failures thrown here and errors from the store,
    // the codec or the projection all leave through the one handler at the end.
    try {
        const auto& mutationID = request.fields().mutationID;
        // Both optional values are tested here because the code below dereferences them without
        // another check: the projection on the next line and the mutation identifier when the
        // decision identifier and the mount names are formed.
        if (!projection_ || !mutationID) throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        const trusted_core::TrustedProtectedViewStore& projection = *projection_;

        // Decision identifiers carry the client's mutation identifier; one
        // the store cannot take is refused before anything is read or written.
        const std::optional<std::string_view> prefix = cartridgeLifecycleDecisionPrefix(operation);
        std::string decisionID;
        if (prefix) {
            decisionID = std::string(*prefix) + *mutationID;
            // The size is counted in bytes with the prefix included, so 255 passes and 256 is
            // refused.
            if (decisionID.size() > kCartridgeLifecycleMaximumDecisionIDBytes) {
                throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
            }
        }

        // The identity comes from the peer authority context, not from a request field. It goes
        // into the replay key, the mount names and the store lookups, which ties all of them to
        // this peer.
        const std::string& recoveryIdentity = peerAuthority.recoveryIdentityHash;
        // The key has four parts, so the same request identifier under another operation or
        // another chunk index is a different key.
        const TrustedUnifiedReplayKey key{recoveryIdentity, request.operation(), request.requestID(),
                                          request.fields().chunkIndex};
        // The lookup comes before the clock check, the cartridge check and the capability checks.
        // A repeated commit found here is therefore answered without asking again for its
        // provisional mount, which the first commit has already used.
        if (const auto stored = store_->replay(key, request.replayDigest(), request.requestID())) {
            return cartridgeReplayReply(request, *stored, peerAuthority);
        }

        const TrustedUnifiedEnrollment enrollment = store_->enrollment();
        // The view is read once, and its hash goes into the scope, the session and the decision.
        // Reading it again further down could mix two views in one answer if a new one were
        // published in between.
        const TrustedUnifiedPublishedView published = store_->publishedView();
        // One clock reading serves the whole request, so the store lookups and the expiries
        // computed below agree on the time.
        const std::int64_t now = clock_();
        // A negative clock value is refused before any expiry is computed from it. The missing
        // prefix must be caught here too, because the decision identifier is still empty in that
        // case and must not reach the store.
        if (now < 0 || !prefix) throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        const trusted_core::TrustedProjectionViewCoordinate coordinate{published.viewHash, published.generationID,
                                                                       published.routeHash};

        // The session a prepare or recover answers, addressing the published view.
        const auto openedSession = [&](const trusted_ipc::TrustedXPCDataPlaneScope& scope, bool readOnly) {
            // Prepare and recover both build the session before they call `decide`, so an error in
            // here leaves the request without a decision in the store.
            scope.validate();
            // The root is looked up at the coordinate of the view read above, so the node returned
            // and the view hash in the session belong together.
            const trusted_core::TrustedNodeRecord rootRecord =
                projection.projectionAttributes(coordinate, projection.authoritativeRootLogicalID());
            trusted_ipc::TrustedOpenCartridgeReply reply;
            reply.session.access = trusted_ipc::TrustedVolumeAccess{request.fields().sessionID, scope.mountID,
                                                                    scope.leaseID, published.viewHash,
                                                                    published.generationID};
            reply.session.volumeUUID = enrollment.cartridgeVolumeUUID;
            reply.session.namespaceDigest = enrollment.namespaceDigest;
            reply.session.root = volumeNode(rootRecord, request, scope, coordinate, projection);
            // The flag is the one the client asked for in its payload, in prepare as well as in
            // recover.
            reply.session.readOnly = readOnly;
            reply.scope = scope;
            return TrustedXPCVolumeWireCodec::encode(reply);
        };
        const auto scopeOf = [&](const std::string& mountID, const std::string& mountIncarnationID,
                                 const std::string& leaseID) {
            // Account, checkout and namespace come from the enrollment, and the view from the
            // published one. Only the mount, its incarnation and the lease differ between callers,
            // so a request cannot choose its own namespace here.
            return trusted_ipc::TrustedXPCDataPlaneScope{enrollment.accountID, enrollment.checkoutID,
                                                         enrollment.namespaceID, mountID, mountIncarnationID,
                                                         leaseID, published.viewHash, published.generationID};
        };

        switch (operation) {
            case TrustedXPCDataPlaneOperation::prepareCartridge: {
                const auto payload =
                    TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedOpenCartridgePayload>(request);
                // The cartridge named by the client is checked against the enrollment before any
                // name or capability is made for it.
                validateCartridge(payload.cartridge, enrollment);
                // This one value goes into the stored change, the replay result and the access
                // sent to the client, so all three give the same deadline.
                const std::int64_t expiresAt = cartridgeLeaseExpiry(now);

                // The mount and the provisional mount are named by the
                // recovery identity and the mutation alone, so a repeated
                // preparation names the same ones.
                std::optional<trusted_ipc::TrustedWireMountID> mountID;
                // Running out of memory passes through unchanged, so that it is not reported as a
                // damaged identifier. Any other error means that a name computed here from a hash
                // was rejected, which is not the client's doing, hence an integrity failure and
                // not an invalid argument.
                try {
                    mountID = trusted_ipc::TrustedWireMountID::minted(
                        trusted_ipc::TrustedIPCSHA256::hex("cartridge:" + recoveryIdentity + ":" + *mutationID));
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (...) {
                    throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::integrityFailure);
                }
                // Unlike the mount identifier, the incarnation is not derived from the mutation.
                // It tells apart two mounts that carry the same mount identifier.
                const std::string mountIncarnationID = randomAuthorityHash("mount-incarnation");
                // The lease name is computed from the incarnation, so the incarnation has to be
                // drawn first.
                const std::string leaseID = wireLeaseID(request, *mountID, mountIncarnationID).rawValue();
                // A SHA-256 digest has 64 hexadecimal digits; the first 44 are kept, which with
                // the 12 characters of the prefix makes 56. The hash input lacks the "cartridge:"
                // prefix used for the mount identifier, so the two names do not share a digest.
                const std::string provisionalID =
                    "provisional-" +
                    trusted_ipc::TrustedIPCSHA256::hex(recoveryIdentity + ":" + *mutationID).substr(0, 44);
                // Commit and abort each get a capability of their own, and the code below compares
                // each request with the matching one, so the commit capability cannot abort and
                // the abort capability cannot commit.
                const std::string commitCapability = randomAuthorityHash("provisional-commit");
                const std::string abortCapability = randomAuthorityHash("provisional-abort");

                TrustedUnifiedProvisionalMountChange change;
                change.kind = ProvisionalKind::prepare;
                change.provisionalID = provisionalID;
                change.mountID = mountID->rawValue();
                change.mountIncarnationID = mountIncarnationID;
                change.recoveryIdentityHash = recoveryIdentity;
                // The session binding is stored with the provisional mount, and commit later
                // copies it from there into the mount and the lease.
                change.peerSessionBindingHash = request.peerSessionBindingHash();
                change.commitCapability = commitCapability;
                change.abortCapability = abortCapability;
                change.leaseID = leaseID;
                change.expiresAtMilliseconds = expiresAt;
                // The access mode is settled at this point. Commit takes it from the stored
                // record, so a commit request has no way to turn a read-only preparation into a
                // writable mount.
                change.readOnly = payload.readOnly;

                // The session already names the lease, although nothing acquires it until the
                // commit.
                platform::crypto::Bytes built =
                    openedSession(scopeOf(mountID->rawValue(), mountIncarnationID, leaseID), payload.readOnly);

                TrustedUnifiedReplayResult result;
                result.ok = true;
                result.message = request.operation();
                // The payload is copied, not moved, because the reply below may still need it.
                result.payload = built;
                result.provisionalID = provisionalID;
                result.provisionalMountID = mountID->rawValue();
                result.provisionalMountIncarnationID = mountIncarnationID;
                result.provisionalCommitCapability = commitCapability;
                result.provisionalAbortCapability = abortCapability;
                result.provisionalExpiresAtMilliseconds = expiresAt;

                // The list of lifecycle successors is empty: a preparation creates no mount and no
                // lease, only the provisional record.
                const TrustedUnifiedDecisionReceipt receipt = store_->decide(cartridgeLifecycleDecision(
                    std::move(decisionID), published.viewHash, request, key, std::move(result), {}, {change}));

                const trusted_ipc::TrustedXPCProvisionalMountAccess access{
                    provisionalID,   mountID->rawValue(), mountIncarnationID,
                    commitCapability, abortCapability,    expiresAt,
                    request.peerSessionBindingHash()};
                // The provisional access fills the last place and the mount access before it stays
                // empty. Commit and recover do the reverse, since they answer for an actual mount.
                return trusted_ipc::TrustedXPCDataPlaneReply(
                    request, true, std::nullopt, request.operation(), receipt.replayed,
                    cartridgeLifecycleAnsweredPayload(receipt, std::move(built)), std::nullopt, access);
            }

            case TrustedXPCDataPlaneOperation::commitCartridge:
            case TrustedXPCDataPlaneOperation::abortCartridge: {
                const auto& fields = request.fields();
                // All four fields are dereferenced below without another test, so one missing
                // field refuses the request before the store is asked.
                if (!fields.provisionalID || !fields.provisionalMountID || !fields.provisionalMountIncarnationID ||
                    !fields.provisionalCapability) {
                    throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
                }
                // From here on the stored record is the source of all values. The client's fields
                // serve only to be compared with it.
                const TrustedUnifiedProvisionalMountChange prepared = store_->provisionalMount(
                    *fields.provisionalID, recoveryIdentity, request.peerSessionBindingHash(), now);
                // Knowing the provisional identifier is not enough: the mount and the incarnation
                // must match as well. A mismatch is a denied permission, while a missing field
                // above is an invalid argument.
                if (prepared.mountID != *fields.provisionalMountID ||
                    prepared.mountIncarnationID != *fields.provisionalMountIncarnationID) {
                    throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::permissionDenied);
                }

                // Both cases share the checks above and part here on the request's operation
                // string; any string other than this one continues as a commit.
                if (request.operation() == "cartridge.abort") {
                    if (*fields.provisionalCapability != prepared.abortCapability) {
                        throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::permissionDenied);
                    }
                    TrustedUnifiedReplayResult result;
                    result.ok = true;
                    result.message = request.operation();
                    // An abort passes only the provisional change, and its reply carries neither
                    // payload nor access, because no mount came into being.
                    const TrustedUnifiedDecisionReceipt receipt = store_->decide(cartridgeLifecycleDecision(
                        std::move(decisionID), published.viewHash, request, key, std::move(result), {},
                        {provisionalChange(ProvisionalKind::abort, prepared)}));
                    return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, request.operation(),
                                                                 receipt.replayed, {}, std::nullopt, std::nullopt);
                }

                if (*fields.provisionalCapability != prepared.commitCapability) {
                    throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::permissionDenied);
                }
                // The lease gets its own five minutes from the time of the commit, not the rest of
                // the preparation's time. Prepared at 1000000, the provisional mount expires at
                // 1300000; a commit at 1200000 gives a lease until 1500000.
                const std::int64_t leaseExpiresAt = cartridgeLeaseExpiry(now);
                // The same value goes to the client in the access and to the store in the mount,
                // because a later recover returns the capability the store holds.
                const std::string rebindCapability = randomAuthorityHash("mount-rebind");
                const trusted_ipc::TrustedXPCMountAccess access{prepared.mountID, prepared.mountIncarnationID,
                                                                rebindCapability, prepared.peerSessionBindingHash};

                TrustedUnifiedReplayResult result;
                result.ok = true;
                result.message = request.operation();
                // The result repeats the fields of the access, so that what the client was told is
                // kept with the decision.
                result.mountID = access.mountID;
                result.mountIncarnationID = access.mountIncarnationID;
                result.rebindCapability = access.rebindCapability;
                result.activePeerSessionBindingHash = access.activePeerSessionBindingHash;

                TrustedUnifiedLifecycleSuccessor mounted;
                mounted.kind = LifecycleKind::mount;
                mounted.mountID = prepared.mountID;
                mounted.mountIncarnationID = prepared.mountIncarnationID;
                mounted.peerSessionBindingHash = prepared.peerSessionBindingHash;
                mounted.recoveryIdentityHash = prepared.recoveryIdentityHash;
                mounted.rebindCapability = rebindCapability;
                mounted.readOnly = prepared.readOnly;

                // The lease the prepared session already names.
                TrustedUnifiedLifecycleSuccessor acquired;
                acquired.kind = LifecycleKind::acquire;
                acquired.mountID = prepared.mountID;
                acquired.mountIncarnationID = prepared.mountIncarnationID;
                acquired.peerSessionBindingHash = prepared.peerSessionBindingHash;
                // The commit reply has no payload, so the client goes on with the session it got
                // from prepare. A new identifier here would leave that session naming a lease
                // nobody acquired.
                acquired.leaseID = prepared.leaseID;
                acquired.leaseExpiresAtMilliseconds = leaseExpiresAt;

                // The mount stands before the lease in the list, since the lease refers to that
                // mount. Both travel in one decision with the change that commits the provisional
                // record.
                const TrustedUnifiedDecisionReceipt receipt = store_->decide(cartridgeLifecycleDecision(
                    std::move(decisionID), published.viewHash, request, key, std::move(result),
                    {std::move(mounted), std::move(acquired)}, {provisionalChange(ProvisionalKind::commit, prepared)}));
                return trusted_ipc::TrustedXPCDataPlaneReply(request, true, std::nullopt, request.operation(),
                                                             receipt.replayed, {}, access, std::nullopt);
            }

            case TrustedXPCDataPlaneOperation::recoverCartridge: {
                const auto payload =
                    TrustedXPCVolumeWireCodec::decodeRequest<trusted_ipc::TrustedOpenCartridgePayload>(request);
                validateCartridge(payload.cartridge, enrollment);
                const std::optional<TrustedUnifiedRecoverableMount> mount = store_->recoverableMount(
                    recoveryIdentity, request.peerSessionBindingHash(), payload.readOnly, now);
                // Having nothing to recover is an answer of its own, distinct from a refusal, so
                // the client can tell that there is no such mount.
                if (!mount) throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::noEntry);

                std::vector<TrustedUnifiedLifecycleSuccessor> successors;
                // There are three cases. A mount with an active session needs no rebind; one with
                // only a detached session is rebound to the session of this request; one with
                // neither has no previous session to name, so the request ends as unavailable.
                if (!mount->activePeerSessionBindingHash) {
                    if (!mount->detachedPeerSessionBindingHash) {
                        throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::unavailable);
                    }
                    TrustedUnifiedLifecycleSuccessor rebound;
                    rebound.kind = LifecycleKind::rebind;
                    rebound.mountID = mount->mountID;
                    rebound.mountIncarnationID = mount->mountIncarnationID;
                    rebound.peerSessionBindingHash = request.peerSessionBindingHash();
                    // The detached binding is named as the previous one, so the successor states
                    // which session the new one replaces.
                    rebound.previousPeerSessionBindingHash = mount->detachedPeerSessionBindingHash;
                    successors.push_back(std::move(rebound));
                }

                std::string leaseID;
                if (mount->leaseID) {
                    // A lease the mount still has is kept under its name. No acquire successor is
                    // added, so this decision sets no new expiry for it.
                    leaseID = *mount->leaseID;
                } else {
                    std::optional<trusted_ipc::TrustedWireMountID> mountID;
                    try {
                        // The identifier comes from the store as text and must become a typed
                        // value before a lease name can be computed from it. As in prepare,
                        // running out of memory is passed on unchanged.
                        mountID = trusted_ipc::TrustedWireMountID::validating(mount->mountID);
                    } catch (const std::bad_alloc&) {
                        throw;
                    } catch (...) {
                        throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::invalidArgument);
                    }
                    leaseID = wireLeaseID(request, *mountID, mount->mountIncarnationID).rawValue();
                    TrustedUnifiedLifecycleSuccessor acquired;
                    acquired.kind = LifecycleKind::acquire;
                    acquired.mountID = mount->mountID;
                    acquired.mountIncarnationID = mount->mountIncarnationID;
                    // The lease is bound to the session of this request, not to the detached one.
                    acquired.peerSessionBindingHash = request.peerSessionBindingHash();
                    acquired.leaseID = leaseID;
                    acquired.leaseExpiresAtMilliseconds = cartridgeLeaseExpiry(now);
                    // The rebind, if there is one, is already in the list, so the lease follows
                    // the step that attaches its session to the mount.
                    successors.push_back(std::move(acquired));
                }

                platform::crypto::Bytes built =
                    openedSession(scopeOf(mount->mountID, mount->mountIncarnationID, leaseID), payload.readOnly);
                // The rebind capability is the one the store already holds; unlike a commit, a
                // recovery draws no new one. The session binding is that of the current request.
                const trusted_ipc::TrustedXPCMountAccess access{mount->mountID, mount->mountIncarnationID,
                                                                mount->rebindCapability,
                                                                request.peerSessionBindingHash()};
                TrustedUnifiedReplayResult result;
                result.ok = true;
                result.message = request.operation();
                result.payload = built;
                result.mountID = access.mountID;
                result.mountIncarnationID = access.mountIncarnationID;
                result.rebindCapability = access.rebindCapability;
                result.activePeerSessionBindingHash = access.activePeerSessionBindingHash;

                // The successor list may be empty, when the mount has both an active session and a
                // lease. The decision is still made, so that the answer is retained for a repeated
                // request.
                const TrustedUnifiedDecisionReceipt receipt = store_->decide(
                    cartridgeLifecycleDecision(std::move(decisionID), published.viewHash, request, key,
                                               std::move(result), std::move(successors), {}));
                return trusted_ipc::TrustedXPCDataPlaneReply(
                    request, true, std::nullopt, request.operation(), receipt.replayed,
                    cartridgeLifecycleAnsweredPayload(receipt, std::move(built)), access, std::nullopt);
            }

            default:
                // The four operations with a prefix have their own cases and all others were
                // refused above, so this branch only completes the switch.
                throw cartridgeLifecycleFailure(TrustedXPCDataPlaneErrorCode::unavailable);
        }
    } catch (...) {
        // This call must not return: the function has to produce a reply, and there is no return
        // statement after it.
        rethrowAsDataPlaneFailure();
    }
}

}  // namespace orvel::trusted_core_service
