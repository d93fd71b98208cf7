#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"

namespace orvel::trusted_ipc {

// A nonce drawn fresh for one freshness grant: the lowercase hexadecimal
// SHA-256 of 32 random bytes (the bytes themselves never appear).
class TrustedCoordinatorNonce {
public:
    static constexpr std::size_t randomBytes = 32;

    // The source's failure passes through; a draw of another width is
    // malformedIdentity("coordinatorNonce.width").
    static TrustedCoordinatorNonce drawn(TrustedXPCNonceSource& source);

    const std::string& rawValue() const noexcept { return rawValue_; }
    const std::string& description() const noexcept { return rawValue_; }
    friend bool operator==(const TrustedCoordinatorNonce&, const TrustedCoordinatorNonce&) = default;

private:
    friend class TrustedFreshnessGrant;
    explicit TrustedCoordinatorNonce(std::string value) : rawValue_(std::move(value)) {}
    std::string rawValue_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedCoordinatorNonce> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedCoordinatorNonce& nonce) const noexcept {
        return std::hash<std::string>{}(nonce.rawValue());
    }
};
