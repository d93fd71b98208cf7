#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"

namespace orvel::trusted_ipc {

// The validated, typed form of a volume access. Built only by `validating`,
// so every instance holds a valid session identifier, mount and lease
// identifiers, view hash and generation.
class TrustedVolumeAuthorityCoordinates {
public:
    // In this order: session (TrustedXPCError.invalidRequest("access.sessionID")),
    // view hash, generation, mount, lease (TrustedWireIdentityError.malformedIdentity).
    static TrustedVolumeAuthorityCoordinates validating(const TrustedVolumeAccess& access);

    const std::string& sessionID() const noexcept { return sessionID_; }
    const TrustedWireMountID& mountID() const noexcept { return mountID_; }
    const TrustedWireLeaseID& leaseID() const noexcept { return leaseID_; }
    const std::string& viewHash() const noexcept { return viewHash_; }
    const std::string& generationID() const noexcept { return generationID_; }

    // The coordinates as plain wire access; equal to the validated input.
    TrustedVolumeAccess wireAccess() const;

    friend bool operator==(const TrustedVolumeAuthorityCoordinates&,
                           const TrustedVolumeAuthorityCoordinates&) = default;

private:
    TrustedVolumeAuthorityCoordinates(std::string sessionID, TrustedWireMountID mountID, TrustedWireLeaseID leaseID,
                                      std::string viewHash, std::string generationID);
    std::string sessionID_;
    TrustedWireMountID mountID_;
    TrustedWireLeaseID leaseID_;
    std::string viewHash_;
    std::string generationID_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedVolumeAuthorityCoordinates> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedVolumeAuthorityCoordinates& c) const noexcept {
        std::size_t seed = 0;
        for (const std::string* text : {&c.sessionID(), &c.mountID().rawValue(), &c.leaseID().rawValue(),
                                        &c.viewHash(), &c.generationID()}) {
            seed = seed * 31 ^ std::hash<std::string>{}(*text);
        }
        return seed;
    }
};
