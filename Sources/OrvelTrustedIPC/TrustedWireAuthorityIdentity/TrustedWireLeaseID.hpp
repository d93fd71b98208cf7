#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"

namespace orvel::trusted_ipc {

// A lease's identifier: a canonical lowercase UUID derived from the request,
// the mount and its incarnation (or, for a successor, from its predecessor
// and the new view).
class TrustedWireLeaseID {
public:
    // Throws TrustedWireIdentityError.malformedIdentity("leaseID.mountIncarnationID").
    static TrustedWireLeaseID minted(const TrustedWireRequestID& requestID, const TrustedWireMountID& mountID,
                                     std::string_view mountIncarnationID);
    // Throws TrustedWireIdentityError.malformedIdentity("leaseID.newViewHash").
    static TrustedWireLeaseID mintedSuccessor(const TrustedWireLeaseID& predecessor, const TrustedWireMountID& mountID,
                                              std::string_view newViewHash);
    // Throws TrustedWireIdentityError.malformedIdentity("leaseID").
    static TrustedWireLeaseID validating(std::string_view text);

    const std::string& rawValue() const noexcept { return rawValue_; }
    const std::string& description() const noexcept { return rawValue_; }
    friend bool operator==(const TrustedWireLeaseID&, const TrustedWireLeaseID&) = default;

private:
    explicit TrustedWireLeaseID(std::string value) : rawValue_(std::move(value)) {}
    std::string rawValue_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedWireLeaseID> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedWireLeaseID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
