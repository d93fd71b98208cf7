#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// A mount's identifier: 64 lowercase hexadecimal characters, the digest of
// the mount request that created it.
struct TrustedWireMountID {
    std::string rawValue;

    // Throws TrustedWireIdentityError.malformedIdentity("mountID.mountRequestDigest").
    static TrustedWireMountID minted(std::string_view mountRequestDigest);
    // Throws TrustedWireIdentityError.malformedIdentity("mountID").
    static TrustedWireMountID validating(std::string_view text);

    const std::string& description() const noexcept { return rawValue; }
    friend bool operator==(const TrustedWireMountID&, const TrustedWireMountID&) = default;

private:
    explicit TrustedWireMountID(std::string value) : rawValue(std::move(value)) {}
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedWireMountID> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedWireMountID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue);
    }
};
