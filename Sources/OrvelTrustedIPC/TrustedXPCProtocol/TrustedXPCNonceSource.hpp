#pragma once

#include <memory>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::trusted_ipc {

// Where the server nonce of a negotiation comes from.
class TrustedXPCNonceSource {
public:
    virtual ~TrustedXPCNonceSource() = default;
    virtual platform::crypto::Bytes nonce() = 0;
};

// 32 bytes from a cryptographically secure generator; a failing generator
// refuses the negotiation with `sessionDenied`.
class TrustedSystemNonceSource final : public TrustedXPCNonceSource {
public:
    TrustedSystemNonceSource();
    explicit TrustedSystemNonceSource(std::shared_ptr<platform::crypto::RandomSource> random);
    platform::crypto::Bytes nonce() override;

private:
    std::shared_ptr<platform::crypto::RandomSource> random_;
};

// The same bytes every time, whatever their length.
class TrustedFixedNonceSource final : public TrustedXPCNonceSource {
public:
    explicit TrustedFixedNonceSource(platform::crypto::Bytes value) : value_(std::move(value)) {}
    platform::crypto::Bytes nonce() override { return value_; }

private:
    platform::crypto::Bytes value_;
};

}  // namespace orvel::trusted_ipc
