#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace orvel::sync_model {

// The error of the Mac capability policy, the FSKit boundary and the
// unavailable trusted-authority client. No payloads; equal by case. Its text
// is the case name.
class TrustedModeError : public std::runtime_error {
public:
    enum class Case {
        unsupportedOS,                // the operating system is older than 15.4.0
        fsKitUnavailable,             // the FSKit framework is not available
        protectedServiceUnavailable,  // the privileged services are not enabled; every
                                      // operation of the unavailable authority client
        protocolMismatch,             // the negotiation is not version 2, selected version 2, mode "trusted"
        capabilityUnavailable,        // a required capability is missing from the negotiation
        compatibilityForbidden,       // the negotiated or bound mode is "compatibility"
        invalidBinding,               // a request, binding, lease, node or result fails its checks
        staleLease,                   // no mount or lease is held, or the node is of another mount
        integrityFailure,             // a whole-content read does not hash to the node's digest
        nativeVolumeNotActivated,     // declared for callers; neither the policy nor the boundary raises it
    };

    explicit TrustedModeError(Case c);

    static TrustedModeError unsupportedOS() { return TrustedModeError(Case::unsupportedOS); }
    static TrustedModeError fsKitUnavailable() { return TrustedModeError(Case::fsKitUnavailable); }
    static TrustedModeError protectedServiceUnavailable() { return TrustedModeError(Case::protectedServiceUnavailable); }
    static TrustedModeError protocolMismatch() { return TrustedModeError(Case::protocolMismatch); }
    static TrustedModeError capabilityUnavailable() { return TrustedModeError(Case::capabilityUnavailable); }
    static TrustedModeError compatibilityForbidden() { return TrustedModeError(Case::compatibilityForbidden); }
    static TrustedModeError invalidBinding() { return TrustedModeError(Case::invalidBinding); }
    static TrustedModeError staleLease() { return TrustedModeError(Case::staleLease); }
    static TrustedModeError integrityFailure() { return TrustedModeError(Case::integrityFailure); }
    static TrustedModeError nativeVolumeNotActivated() { return TrustedModeError(Case::nativeVolumeNotActivated); }

    // Every case, in declaration order.
    static const std::array<Case, 10> allCases;

    Case errorCase() const noexcept { return case_; }
    static std::string_view text(Case c) noexcept;

    friend bool operator==(const TrustedModeError& a, const TrustedModeError& b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace orvel::sync_model

template <>
struct std::hash<orvel::sync_model::TrustedModeError> {
    std::size_t operator()(const orvel::sync_model::TrustedModeError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.errorCase()));
    }
};
