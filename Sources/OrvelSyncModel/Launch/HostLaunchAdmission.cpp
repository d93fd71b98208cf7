/*
 * Answers what a launch may do from its admission value alone, without state or side effects. Of
 * the four values handled here, one permits the compatibility runtime, two permit service
 * management and the invalid channel permits neither, so no value allows both.
 */
#include "OrvelSyncModel/Launch/HostLaunchAdmission.hpp"

namespace orvel::sync_model {

bool permitsCompatibilityRuntime(HostLaunchAdmission admission) noexcept {
    return admission == HostLaunchAdmission::compatibilityRuntime;
}

bool shouldRegisterCompatibilityDomain(HostLaunchAdmission admission) noexcept {
    // Delegating keeps the two answers equal: the domain is registered exactly when the runtime
    // may run.
    return permitsCompatibilityRuntime(admission);
}

bool permitsTrustedServiceManagement(HostLaunchAdmission admission) noexcept {
    // Without a default label, compilers that warn about unhandled enumerators can point here when
    // one is added.
    switch (admission) {
        case HostLaunchAdmission::trustedCompatibilityRemovalRequired:
        case HostLaunchAdmission::trustedActivationRequired:
            return true;
        case HostLaunchAdmission::compatibilityRuntime:
        case HostLaunchAdmission::invalidSignedChannel:
            return false;
    }
    // A value outside the listed cases is refused.
    return false;
}

// The views point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> operatorNotice(HostLaunchAdmission admission) noexcept {
    switch (admission) {
        case HostLaunchAdmission::compatibilityRuntime:
            return std::nullopt;
        case HostLaunchAdmission::trustedCompatibilityRemovalRequired:
            return "Trusted preview is waiting for the explicit Compatibility-domain removal and migration receipt. "
                   "Compatibility sync and enrollment are disabled; this build will not remove or recreate the domain "
                   "automatically.";
        case HostLaunchAdmission::trustedActivationRequired:
            return "Compatibility is excluded. Trusted drive activation remains blocked until the signed, "
                   "receipt-gated activator is available and explicitly approved.";
        case HostLaunchAdmission::invalidSignedChannel:
            return "This app has an invalid signed release channel. Drive, daemon, and enrollment admission are "
                   "disabled. Reinstall a verified Quillbank build.";
    }
    // An unlisted value also gives no notice, so a missing notice alone does not show that the
    // runtime is permitted.
    return std::nullopt;
}

}  // namespace orvel::sync_model
