#pragma once

#include <memory>
#include <string>

#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::trusted_ipc_client {

// Gives a client call its request identifier when the caller brings none.
// Sources do not validate; the clients do.
class TrustedXPCRequestIDSource {
public:
    virtual ~TrustedXPCRequestIDSource() = default;
    virtual std::string requestID() = 0;
};

// "request-" + the wall time in milliseconds (13 digits) + "-" + 64 hex digits
// minted from a fresh random lower-case UUID. Without a random source, the
// process's buffered system source (which a forked child never shares).
class TrustedUUIDRequestIDSource final : public TrustedXPCRequestIDSource {
public:
    TrustedUUIDRequestIDSource();
    TrustedUUIDRequestIDSource(std::shared_ptr<platform::system::Clock> clock,
                               std::shared_ptr<platform::crypto::RandomSource> random);
    std::string requestID() override;

private:
    std::shared_ptr<platform::system::Clock> clock_;
    std::shared_ptr<platform::crypto::RandomSource> random_;
};

// The same text every time.
class TrustedFixedRequestIDSource final : public TrustedXPCRequestIDSource {
public:
    explicit TrustedFixedRequestIDSource(std::string value) : value_(std::move(value)) {}
    std::string requestID() override { return value_; }
    const std::string& value() const noexcept { return value_; }

private:
    std::string value_;
};

}  // namespace orvel::trusted_ipc_client
