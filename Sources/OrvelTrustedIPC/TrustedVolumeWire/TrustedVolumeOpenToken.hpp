#pragma once

#include <cstddef>
#include <functional>

#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_ipc {

// A fresh random identity for one open; never travels on the wire.
class TrustedVolumeOpenToken {
public:
    // Draws a new random UUID from the system's random source.
    TrustedVolumeOpenToken();
    // Draws a new random UUID from `source`.
    explicit TrustedVolumeOpenToken(platform::crypto::RandomSource& source);

    const platform::crypto::Uuid& value() const noexcept { return value_; }

    friend bool operator==(const TrustedVolumeOpenToken&, const TrustedVolumeOpenToken&) = default;

private:
    platform::crypto::Uuid value_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedVolumeOpenToken> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedVolumeOpenToken& token) const noexcept;
};
