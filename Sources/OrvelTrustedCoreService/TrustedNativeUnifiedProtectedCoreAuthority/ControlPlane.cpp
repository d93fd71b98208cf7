#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"

#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedProvisionalReapEvidence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {

namespace {

trusted_ipc::TrustedXPCError activationUnavailable() {
    return trusted_ipc::TrustedXPCError(trusted_ipc::TrustedXPCError::Case::unavailable);
}

// What a failure says of itself, for the log.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const trusted_core::TrustedViewStoreError& error) {
        return error.rendered();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "a failure of no known type";
    }
}

}  // namespace

// Runs a control call on the store: its TrustedXPCError passes unchanged,
// any other failure reaches the peer as activation unavailable, and is
// logged.
template <typename Body>
decltype(auto) TrustedNativeUnifiedProtectedCoreAuthority::controlCall(std::string_view where, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const trusted_ipc::TrustedXPCError&) {
        throw;
    } catch (...) {
        logUnavailable(where, std::current_exception());
        throw activationUnavailable();
    }
}

void TrustedNativeUnifiedProtectedCoreAuthority::setLogSink(std::shared_ptr<platform::log::LogSink> sink) {
    std::lock_guard guard(logMutex_);
    log_ = platform::log::Logger(std::move(sink), log_.subsystem(), log_.category());
}

void TrustedNativeUnifiedProtectedCoreAuthority::logUnavailable(std::string_view where,
                                                               const std::exception_ptr& failure) noexcept {
    try {
        const std::string line = std::string(where) + " refused as unavailable: " + describe(failure);
        std::lock_guard guard(logMutex_);
        if (line == lastLoggedFailure_) return;
        lastLoggedFailure_ = line;
        log_.error(line);
    } catch (...) {
        // The refusal stands whether or not it could be told.
    }
}

bool TrustedNativeUnifiedProtectedCoreAuthority::settlePendingProjectionWork() {
    if (!projectionCoordinator_) return false;
    if (store_->pendingProjectionCommitReceipts().empty() && store_->pendingWriteAssemblyOwnerRetirements().empty()) {
        return false;
    }
    static_cast<void>(projectionCoordinator_->recover());
    return true;
}

void TrustedNativeUnifiedProtectedCoreAuthority::requirePreflight() {
    if (governedLifecycle_ && governedLifecycle_->snapshot().teardownBegun) throw activationUnavailable();
    if (!preflightReceipt_) throw activationUnavailable();
    std::exception_ptr failure;
    try {
        // The preflight follows the store's journal; the verifier's read of
        // the published view takes what it found (JournalFollowedForCall).
        const TrustedUnifiedAuthorityStore::JournalFollowedForCall call(*store_);
        activationVerifier_(store_->preflight());
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The store's preflight refuses while the view store is owed a
    // finalisation or a retirement that an earlier call left (the reclaim
    // of detached mounts that a mount makes when the table is full): that
    // work is settled here and the gate asked again, so that it never
    // refuses every later call of a daemon that keeps running.
    try {
        if (settlePendingProjectionWork()) {
            const TrustedUnifiedAuthorityStore::JournalFollowedForCall call(*store_);
            activationVerifier_(store_->preflight());
            return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    logUnavailable("activation gate", failure);
    throw activationUnavailable();
}

trusted_ipc::TrustedXPCMountAccess TrustedNativeUnifiedProtectedCoreAuthority::mount(
    const trusted_ipc::TrustedXPCMountRequest&) {
    throw activationUnavailable();
}

trusted_ipc::TrustedXPCMountAccess TrustedNativeUnifiedProtectedCoreAuthority::mount(
    const trusted_ipc::TrustedXPCMountRequest& request, const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    requirePreflight();
    peerAuthority.validate();
    auto access = controlCall("mount", [&] { return store_->mount(request, peerAuthority.recoveryIdentityHash); });
    // A mount into a full table reclaims the detached mounts, which leaves
    // the view store owed their write assemblies' retirement: settled now,
    // so that the store keeps its preflight. The mount stands either way;
    // what could not be settled is settled by the next gate.
    try {
        static_cast<void>(settlePendingProjectionWork());
    } catch (...) {
        logUnavailable("settling after a mount", std::current_exception());
    }
    return access;
}

trusted_ipc::TrustedXPCMountRebindReceipt TrustedNativeUnifiedProtectedCoreAuthority::rebind(
    const trusted_ipc::TrustedXPCMountRebindRequest& request) {
    requirePreflight();
    return controlCall("rebind", [&] { return store_->rebind(request); });
}

std::pair<std::string, std::string> TrustedNativeUnifiedProtectedCoreAuthority::acquire(
    const trusted_ipc::TrustedXPCAcquireRequest& request) {
    requirePreflight();
    const std::int64_t now = clock_();
    return controlCall("acquire", [&] {
        auto lease = store_->acquire(request, now);
        return std::pair<std::string, std::string>(std::move(lease.leaseID), std::move(lease.viewHash));
    });
}

void TrustedNativeUnifiedProtectedCoreAuthority::renew(const trusted_ipc::TrustedXPCRenewRequest& request) {
    requirePreflight();
    const std::int64_t now = clock_();
    controlCall("renew", [&] { store_->renew(request, now); });
}

void TrustedNativeUnifiedProtectedCoreAuthority::release(const trusted_ipc::TrustedXPCReleaseRequest& request) {
    requirePreflight();
    controlCall("release", [&] {
        store_->release(request);
        if (projectionCoordinator_) static_cast<void>(projectionCoordinator_->recover());
    });
}

// Aborts, in one decision, the first `limit` provisional mounts that expired
// by the request's time, and reports them with the evidence digest. Nothing
// is decided when none expired.
trusted_ipc::TrustedXPCProvisionalReapReceipt TrustedNativeUnifiedProtectedCoreAuthority::reapExpiredProvisionalMounts(
    const trusted_ipc::TrustedXPCProvisionalReapRequest& request) {
    requirePreflight();
    request.validate();

    std::vector<TrustedUnifiedProvisionalMountChange> taken =
        store_->expiredProvisionalMountChanges(request.nowMilliseconds);
    if (taken.size() > static_cast<std::size_t>(request.limit)) {
        taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(request.limit), taken.end());
    }

    if (!taken.empty()) {
        TrustedUnifiedDecision decision;
        decision.decisionID = "provisional-reap-" + std::to_string(request.nowMilliseconds) + "-" +
                              TrustedUnifiedCanonical::hash(taken).substr(0, 32);
        decision.expectedViewHash = store_->publishedView().viewHash;
        decision.provisionalMountChanges = taken;
        static_cast<void>(store_->decide(decision));
    }

    TrustedUnifiedProvisionalReapEvidence evidence;
    evidence.nowMilliseconds = request.nowMilliseconds;
    evidence.reapedProvisionalIDs.reserve(taken.size());
    for (const TrustedUnifiedProvisionalMountChange& change : taken) {
        evidence.reapedProvisionalIDs.push_back(change.provisionalID);
    }
    evidence.remainingExpired = !store_->expiredProvisionalMountChanges(request.nowMilliseconds).empty();

    trusted_ipc::TrustedXPCProvisionalReapReceipt receipt;
    receipt.reapedCount = static_cast<std::int64_t>(taken.size());
    receipt.remainingExpired = evidence.remainingExpired;
    receipt.receiptHash = evidence.digest();
    return receipt;
}

void TrustedNativeUnifiedProtectedCoreAuthority::connectionInvalidated(
    trusted_ipc::TrustedXPCRole role, const std::string& peerSessionBindingHash) noexcept {
    if (role != trusted_ipc::TrustedXPCRole::mountAdapter) return;
    store_->detach(peerSessionBindingHash);
}

std::string TrustedNativeUnifiedProtectedCoreAuthority::health(trusted_ipc::TrustedXPCRole) noexcept {
    // The first preflight follows the store's journal; the second and the
    // verifier's read of the published view take what it found
    // (JournalFollowedForCall).
    const TrustedUnifiedAuthorityStore::JournalFollowedForCall call(*store_);
    try {
        static_cast<void>(store_->preflight());
    } catch (const TrustedUnifiedAuthorityError& error) {
        if (error.errorCase() == TrustedUnifiedAuthorityError::Case::unprovisioned) {
            return "trusted-unified-authority-unprovisioned-activation-blocked";
        }
        return "trusted-unified-authority-poisoned-restart-required";
    } catch (...) {
        return "trusted-unified-authority-poisoned-restart-required";
    }
    if (!projection_ || !activationVerifierConfigured_) {
        return "trusted-unified-authority-recovered-activation-composition-blocked";
    }
    try {
        activationVerifier_(store_->preflight());
    } catch (...) {
        return "trusted-unified-authority-recovered-activation-verifier-blocked";
    }
    return "trusted-unified-authority-recovered-gate-c-ready";
}

TrustedUnifiedCommitPreflightReceipt TrustedNativeUnifiedProtectedCoreAuthority::unifiedCommitPreflight() {
    TrustedUnifiedCommitPreflightReceipt receipt = store_->preflight();
    activationVerifier_(receipt);
    return receipt;
}

}  // namespace orvel::trusted_core_service
