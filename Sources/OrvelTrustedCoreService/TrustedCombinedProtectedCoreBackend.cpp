/*
 * Builds a protected-core backend that refuses mount, lease and data-plane work while still
 * reporting why. The production path creates the lifecycle backend, then the view composition, and
 * hands both to blockedSplitAuthority, which runs the preflight once and fixes the blocker from
 * its receipt. After that the state is constant: health turns the stored blocker into text, the
 * serving calls throw, and connection invalidation is the one call passed on to the lifecycle
 * backend. A new blocker has to be added to both text switches, the reverse lookup and blockerOf.
 */
#include "OrvelTrustedCoreService/TrustedCombinedProtectedCoreBackend.hpp"

#include <stdexcept>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedNativeProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {

namespace {

using Blocker = TrustedCombinedBackendActivationBlocker;
namespace ipc = trusted_ipc;

// Marked noreturn so that overrides with a return type can end on this call without a return
// statement.
[[noreturn]] void unavailable() { throw ipc::TrustedXPCError(ipc::TrustedXPCError::Case::unavailable); }

[[noreturn]] void dataPlaneUnavailable() {
    throw ipc::TrustedXPCDataPlaneFailure(ipc::TrustedXPCDataPlaneErrorCode::unavailable, "");
}

// The first rule that matches the receipt.
Blocker blockerOf(const trusted_core::TrustedCorePreflightReceipt& receipt) {
    // Tested before the view hash, so a disabled receipt that does carry a hash still yields
    // dataPlaneDisabled.
    if (receipt.mode == trusted_core::TrustedCoreDataPlaneMode::disabled) return Blocker::dataPlaneDisabled;
    if (!receipt.currentViewHash) return Blocker::unprovisionedView;
    // The last rule is a blocker too: no receipt leads to an unblocked backend, not even one with
    // a published view.
    return Blocker::unifiedCommitAuthorityUnavailable;
}

}  // namespace

std::string_view rawValue(Blocker blocker) noexcept {
    switch (blocker) {
        case Blocker::dataPlaneDisabled: return "data-plane-disabled";
        case Blocker::unprovisionedView: return "unprovisioned-view";
        case Blocker::unifiedCommitAuthorityUnavailable: return "unified-commit-authority-unavailable";
    }
    // Reached when the value is none of the three enumerators, such as a cast integer; it then
    // reads as dataPlaneDisabled.
    return "data-plane-disabled";
}

// Inverts rawValue by trying each listed blocker, so the spellings live in one place.
// "unprovisioned-view" matches on the second try; a different case or a health text matches none
// and gives nullopt.
std::optional<Blocker> combinedBackendActivationBlockerFromRawValue(std::string_view raw) noexcept {
    for (const Blocker blocker :
         {Blocker::dataPlaneDisabled, Blocker::unprovisionedView, Blocker::unifiedCommitAuthorityUnavailable}) {
        if (rawValue(blocker) == raw) return blocker;
    }
    return std::nullopt;
}

std::string_view healthText(Blocker blocker) noexcept {
    switch (blocker) {
        case Blocker::dataPlaneDisabled: return "trusted-data-plane-disabled-activation-blocked";
        case Blocker::unprovisionedView: return "trusted-view-unprovisioned-activation-blocked";
        case Blocker::unifiedCommitAuthorityUnavailable:
            return "trusted-unified-commit-authority-missing-activation-blocked";
    }
    return "trusted-data-plane-disabled-activation-blocked";
}

std::shared_ptr<TrustedCombinedProtectedCoreBackend> TrustedCombinedProtectedCoreBackend::blockedProduction(
    const std::string& serviceBuild) {
    return blockedProduction(serviceBuild, ProductionMachine{});
}

std::shared_ptr<TrustedCombinedProtectedCoreBackend> TrustedCombinedProtectedCoreBackend::blockedProduction(
    const std::string& serviceBuild, const ProductionMachine& machine) {
    const platform::system::SystemdHostPlatformVersion probe(machine.systemRoot);
    const platform::system::HostPlatformVersion& hostVersion =
        machine.hostPlatformVersion ? *machine.hostPlatformVersion : probe;
    auto lifecycleAuthority =
        std::make_shared<trusted_core::TrustedNativeProtectedCoreBackend>(serviceBuild, hostVersion, machine.systemRoot);
    const platform::system::Environment environment =
        machine.environment ? *machine.environment : platform::system::Environment::fromProcess();
    // Both halves get the same system root, so a machine with another root moves the lifecycle
    // store and the view store together.
    trusted_core::TrustedProtectedViewStore::ProductionMachine viewMachine;
    viewMachine.systemRoot = machine.systemRoot;
    viewMachine.effectiveUserID = machine.effectiveUserID;
    auto viewComposition = std::make_shared<const trusted_core::TrustedCoreServiceComposition>(
        trusted_core::TrustedCoreServiceComposition::production(environment, viewMachine));
    return blockedSplitAuthority(std::move(lifecycleAuthority), std::move(viewComposition));
}

std::shared_ptr<TrustedCombinedProtectedCoreBackend> TrustedCombinedProtectedCoreBackend::blockedSplitAuthority(
    std::shared_ptr<ipc::TrustedProtectedCoreBackend> lifecycleAuthority,
    std::shared_ptr<const trusted_core::TrustedCoreServiceComposition> viewComposition) {
    // Checked here because preflight is called through one pointer just below, and
    // connectionInvalidated later uses the other without a check of its own.
    if (!lifecycleAuthority || !viewComposition) {
        throw std::invalid_argument("the combined backend needs its lifecycle backend and its view composition");
    }
    // Runs in its own statement, ahead of the moves below; as an argument of the same call it
    // could be evaluated after viewComposition had been emptied.
    auto receipt = viewComposition->preflight();
    // The constructor is private, which std::make_shared cannot reach, hence the explicit new.
    return std::shared_ptr<TrustedCombinedProtectedCoreBackend>(new TrustedCombinedProtectedCoreBackend(
        std::move(lifecycleAuthority), std::move(viewComposition), std::move(receipt)));
}

// The blocker is computed from the member preflightReceipt_, since the parameter has been moved
// from by then. This relies on the header declaring preflightReceipt_ before activationBlocker_. A
// receipt in a mode other than disabled, with a view hash, gives
// unifiedCommitAuthorityUnavailable.
TrustedCombinedProtectedCoreBackend::TrustedCombinedProtectedCoreBackend(
    std::shared_ptr<ipc::TrustedProtectedCoreBackend> lifecycleAuthority,
    std::shared_ptr<const trusted_core::TrustedCoreServiceComposition> viewComposition,
    trusted_core::TrustedCorePreflightReceipt preflightReceipt)
    : lifecycleAuthority_(std::move(lifecycleAuthority)),
      viewComposition_(std::move(viewComposition)),
      preflightReceipt_(std::move(preflightReceipt)),
      activationBlocker_(blockerOf(preflightReceipt_)) {}

// The request is neither read nor validated, here and in the other mount and lease calls, so a
// malformed one gets the same answer as a good one.
ipc::TrustedXPCMountAccess TrustedCombinedProtectedCoreBackend::mount(const ipc::TrustedXPCMountRequest&) {
    unavailable();
}

ipc::TrustedXPCMountAccess TrustedCombinedProtectedCoreBackend::mount(const ipc::TrustedXPCMountRequest&,
                                                                      const ipc::TrustedXPCPeerAuthorityContext&) {
    unavailable();
}

ipc::TrustedXPCMountRebindReceipt TrustedCombinedProtectedCoreBackend::rebind(const ipc::TrustedXPCMountRebindRequest&) {
    unavailable();
}

std::pair<std::string, std::string> TrustedCombinedProtectedCoreBackend::acquire(const ipc::TrustedXPCAcquireRequest&) {
    unavailable();
}

void TrustedCombinedProtectedCoreBackend::renew(const ipc::TrustedXPCRenewRequest&) { unavailable(); }

void TrustedCombinedProtectedCoreBackend::release(const ipc::TrustedXPCReleaseRequest&) { unavailable(); }

ipc::TrustedXPCDataPlaneReply TrustedCombinedProtectedCoreBackend::dataPlane(
    const ipc::TrustedXPCDataPlaneRequest&, const ipc::TrustedXPCPeerAuthorityContext& peerAuthority) {
    // Comes first so that a context failing its check surfaces that error instead of the general
    // unavailable one. The request itself is not inspected.
    peerAuthority.validate();
    dataPlaneUnavailable();
}

ipc::TrustedXPCProvisionalReapReceipt TrustedCombinedProtectedCoreBackend::reapExpiredProvisionalMounts(
    const ipc::TrustedXPCProvisionalReapRequest& request) {
    request.validate();
    dataPlaneUnavailable();
}

void TrustedCombinedProtectedCoreBackend::connectionInvalidated(ipc::TrustedXPCRole role,
                                                                const std::string& peerSessionBindingHash) noexcept {
    // Forwarded whatever the blocker is. The pointer is non-null because blockedSplitAuthority,
    // which alone calls the constructor, rejects null.
    lifecycleAuthority_->connectionInvalidated(role, peerSessionBindingHash);
}

std::string TrustedCombinedProtectedCoreBackend::health(ipc::TrustedXPCRole) noexcept {
    return std::string(healthText(activationBlocker_));
}

}  // namespace orvel::trusted_core_service
