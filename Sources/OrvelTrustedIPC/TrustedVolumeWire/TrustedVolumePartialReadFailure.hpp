/*
 * An exception that carries the count of bytes already delivered together with the error that
 * ended the read, so a catcher can tell how far the read got.
 */
#pragma once

#include <cstdint>
#include <stdexcept>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"

namespace orvel::trusted_ipc {

// A read that failed after delivering `bytesRead` bytes, and why it stopped.
class TrustedVolumePartialReadFailure : public std::runtime_error {
public:
    TrustedVolumePartialReadFailure(std::int64_t bytesRead, TrustedVolumeAuthorityError cause);

    std::int64_t bytesRead() const noexcept { return bytesRead_; }
    // The reference points into this exception; copy the cause to keep it longer.
    const TrustedVolumeAuthorityError& cause() const noexcept { return cause_; }

    // The message is not compared, since it is built from these two values.
    friend bool operator==(const TrustedVolumePartialReadFailure& a, const TrustedVolumePartialReadFailure& b) {
        return a.bytesRead_ == b.bytesRead_ && a.cause_ == b.cause_;
    }

private:
    std::int64_t bytesRead_;
    TrustedVolumeAuthorityError cause_;
};

}  // namespace orvel::trusted_ipc
