/*
 * Holds a mount identifier as text that only the two factories can set from a string, with
 * equality and hashing both resting on that text.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// A mount's identifier: 64 lowercase hexadecimal characters, the digest of
// the mount request that created it.
class TrustedWireMountID {
public:
    // Throws TrustedWireIdentityError.malformedIdentity("mountID.mountRequestDigest").
    static TrustedWireMountID minted(std::string_view mountRequestDigest);
    // Throws TrustedWireIdentityError.malformedIdentity("mountID").
    static TrustedWireMountID validating(std::string_view text);

    // The reference points into this object and must not outlive it.
    const std::string& rawValue() const noexcept { return rawValue_; }
    const std::string& description() const noexcept { return rawValue_; }
    friend bool operator==(const TrustedWireMountID&, const TrustedWireMountID&) = default;

private:
    // Stores the value untested, so a new factory must check or derive its text before calling
    // this.
    explicit TrustedWireMountID(std::string value) : rawValue_(std::move(value)) {}
    std::string rawValue_;
};

}  // namespace orvel::trusted_ipc

// Lets the identifier serve as a key in unordered containers; equal identifiers hash alike because
// both read `rawValue_`.
template <>
struct std::hash<orvel::trusted_ipc::TrustedWireMountID> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedWireMountID& id) const noexcept {
        return std::hash<std::string>{}(id.rawValue());
    }
};
