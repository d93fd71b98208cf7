#pragma once

#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// The reply to "handle.read": the bytes read (at most the length asked for)
// and whether they reach the end of the file. No checks of its own.
struct TrustedReadReply {
    platform::crypto::Bytes bytes;
    bool eof = false;

    static constexpr auto wireFields() {
        return std::tuple{wireField("bytes", &TrustedReadReply::bytes), wireField("eof", &TrustedReadReply::eof)};
    }

    friend bool operator==(const TrustedReadReply&, const TrustedReadReply&) = default;
};

}  // namespace orvel::trusted_ipc
