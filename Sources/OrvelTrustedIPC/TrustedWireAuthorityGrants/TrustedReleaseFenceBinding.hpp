/*
 * Declares an immutable-by-interface pair of resource identifier and epoch that can be compared
 * and hashed; the checks run once, in the factory, and the accessors rely on them.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

// The fenced resource and the activation epoch a release ran under.
class TrustedReleaseFenceBinding {
public:
    // malformedIdentity("fenceBinding.fenceResourceID"), then
    // malformedIdentity("fenceBinding.activationEpoch") for an epoch below 1.
    static TrustedReleaseFenceBinding observed(std::string_view fenceResourceID, std::int64_t activationEpoch);

    const std::string& fenceResourceID() const noexcept { return fenceResourceID_; }
    std::int64_t activationEpoch() const noexcept { return activationEpoch_; }

    friend bool operator==(const TrustedReleaseFenceBinding&, const TrustedReleaseFenceBinding&) = default;

private:
    // Private because it checks nothing: outside code has to go through `observed` or copy an
    // existing binding.
    TrustedReleaseFenceBinding(std::string resource, std::int64_t epoch)
        : fenceResourceID_(std::move(resource)), activationEpoch_(epoch) {}
    std::string fenceResourceID_;
    std::int64_t activationEpoch_;
};

}  // namespace orvel::trusted_ipc

// Hashes the same two fields that equality compares, so equal bindings land in the same bucket of
// an unordered container. A field added to the class belongs here as well.
template <>
struct std::hash<orvel::trusted_ipc::TrustedReleaseFenceBinding> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedReleaseFenceBinding& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.fenceResourceID(), v.activationEpoch());
    }
};
