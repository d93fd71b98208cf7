// The first-generation store behind the daemon's backend protocol.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedNativeProtectedCoreBackend.hpp"

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedCodeSigningRequirements.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core {

namespace ipc = trusted_ipc;

namespace {

// Every failure of a control call that is not a peer error is unavailable.
template <typename Call>
auto mapped(Call&& call) -> decltype(call()) {
    // The return type is deduced from the call itself, so one template serves calls that yield a
    // value and calls that yield nothing, such as renew and release.
    try {
        return call();
    } catch (const ipc::TrustedXPCError&) {
        // This handler has to stay ahead of the catch-all: a peer error keeps its own case here
        // and would otherwise be flattened to unavailable.
        throw;
    } catch (...) {
        // Store errors such as corruptState end here too, so the peer learns that the call failed
        // but not why.
        throw ipc::TrustedXPCError(ipc::TrustedXPCError::Case::unavailable);
    }
}

// Turns the throwing identifier check into a yes or no. Only a store error counts as "no"; an
// exception of another type still leaves this function.
bool isBackendIdentifier(const std::string& text) {
    try {
        TrustedProtectedValidation::identifier(text);
        return true;
    } catch (const TrustedProtectedStoreError&) {
        return false;
    }
}

// The range checks of both compositions; corruptState before any file is
// touched.
void validateComposition(const TrustedProtectedStoreConfiguration& configuration, const std::string& serviceBuild,
                         const std::string& mountAdapterCodeIdentity, const TrustedProtectedHostVersion& host) {
    // Only negative version components are refused. A host at 15.3.0 passes, although
    // isSupported() is false for it, because that minimum is not tested here.
    if (!isBackendIdentifier(serviceBuild) || !isBackendIdentifier(mountAdapterCodeIdentity) || host.major < 0 ||
        host.minor < 0 || host.patch < 0) {
        throw TrustedProtectedStoreError::corruptState();
    }
    // Runs last and outside any handler, so its own exception reaches the caller unchanged.
    configuration.validate();
}

TrustedProtectedHostVersion hostVersionOf(const platform::system::HostPlatformVersion& probe) {
    const auto version = probe.current();
    return {version.majorVersion, version.minorVersion, version.patchVersion};
}

}  // namespace

TrustedNativeProtectedCoreBackend::TrustedNativeProtectedCoreBackend(
    const std::string& serviceBuild, const platform::system::HostPlatformVersion& hostPlatformVersion,
    const std::filesystem::path& systemRoot) {
    // The identity and the host version are worked out before the try block, so a failure in
    // either keeps its own type instead of becoming corruptState.
    const std::string codeIdentity = ipc::TrustedCodeSigningRequirements::mountAdapter(serviceBuild).authenticatedBuildIdentity();
    TrustedProtectedStoreConfiguration configuration = TrustedProtectedStoreConfiguration::production();
    configuration.systemRoot = systemRoot;
    const TrustedProtectedHostVersion host = hostVersionOf(hostPlatformVersion);
    try {
        validateComposition(configuration, serviceBuild, codeIdentity, host);
    } catch (...) {
        // Folds whatever the validation throws, including the configuration's own errors, into one
        // corruptState.
        throw TrustedProtectedStoreError::corruptState();
    }
    // Opening the store lies outside the try block, so its errors keep their detail. No enrolment
    // is handed in here; the other constructor can pass one.
    store_ = std::make_unique<TrustedProtectedAuthorityStore>(
        configuration, serviceBuild, codeIdentity, host, std::nullopt, std::make_shared<ipc::TrustedSystemNonceSource>(),
        std::make_shared<TrustedProtectedSystemClock>(), TrustedProtectedDurabilityHook{},
        trusted_durability::TrustedDurabilityBarrier::system());
}

TrustedNativeProtectedCoreBackend::TrustedNativeProtectedCoreBackend(
    TrustedProtectedStoreConfiguration configuration, std::string serviceBuild, std::string mountAdapterCodeIdentity,
    TrustedProtectedHostVersion hostOperatingSystemVersion, std::optional<TrustedProtectedEnrollment> bootstrapEnrollment,
    std::shared_ptr<ipc::TrustedXPCNonceSource> nonceSource, std::shared_ptr<const TrustedProtectedClock> clock,
    TrustedProtectedDurabilityHook durabilityHook) {
    const auto& barrier = trusted_durability::TrustedDurabilityBarrier::system();
    // Must come before the moves below, which may leave these strings and the configuration empty.
    validateComposition(configuration, serviceBuild, mountAdapterCodeIdentity, hostOperatingSystemVersion);
    if (bootstrapEnrollment) {
        TrustedProtectedValidation::enrollment(*bootstrapEnrollment);
        // An enrolment that is valid in itself is still refused when it names a different mount
        // adapter than the one this backend is composed for.
        if (bootstrapEnrollment->mountAdapterCodeIdentity != mountAdapterCodeIdentity) {
            throw TrustedProtectedStoreError::corruptState();
        }
    }
    store_ = std::make_unique<TrustedProtectedAuthorityStore>(
        std::move(configuration), std::move(serviceBuild), std::move(mountAdapterCodeIdentity),
        hostOperatingSystemVersion, std::move(bootstrapEnrollment), std::move(nonceSource), std::move(clock),
        std::move(durabilityHook), barrier);
}

ipc::TrustedXPCMountAccess TrustedNativeProtectedCoreBackend::mount(const ipc::TrustedXPCMountRequest& request) {
    return mapped([&] { return store_->mount(request); });
}

// The peer's authority context is ignored, so both overloads give the same result for the same
// request.
ipc::TrustedXPCMountAccess TrustedNativeProtectedCoreBackend::mount(const ipc::TrustedXPCMountRequest& request,
                                                                    const ipc::TrustedXPCPeerAuthorityContext&) {
    return mount(request);
}

ipc::TrustedXPCMountRebindReceipt TrustedNativeProtectedCoreBackend::rebind(
    const ipc::TrustedXPCMountRebindRequest& request) {
    return mapped([&] { return store_->rebind(request); });
}

std::pair<std::string, std::string> TrustedNativeProtectedCoreBackend::acquire(
    const ipc::TrustedXPCAcquireRequest& request) {
    return mapped([&] { return store_->acquire(request); });
}

void TrustedNativeProtectedCoreBackend::renew(const ipc::TrustedXPCRenewRequest& request) {
    mapped([&] { store_->renew(request); });
}

void TrustedNativeProtectedCoreBackend::release(const ipc::TrustedXPCReleaseRequest& request) {
    mapped([&] { store_->release(request); });
}

// Bypasses the error mapping because no peer is left to answer and nothing may be thrown. For a
// role other than the mount adapter it does nothing.
void TrustedNativeProtectedCoreBackend::connectionInvalidated(ipc::TrustedXPCRole role,
                                                              const std::string& peerSessionBindingHash) noexcept {
    if (role == ipc::TrustedXPCRole::mountAdapter) {
        store_->detach(peerSessionBindingHash);
    }
}

// Also unmapped: the store's health call is itself noexcept and reports through the returned text.
std::string TrustedNativeProtectedCoreBackend::health(ipc::TrustedXPCRole role) noexcept {
    return store_->health(role);
}

}  // namespace orvel::trusted_core
