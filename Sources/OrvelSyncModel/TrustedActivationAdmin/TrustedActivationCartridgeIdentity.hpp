#pragma once

#include <cstdint>
#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"

namespace orvel::sync_model {

// The identity of the cartridge image file as rederived from disk: its
// decoded header, the digest of the 4096 header bytes as read, and the
// backing identity of the open file.
struct TrustedActivationCartridgeIdentity {
    trusted_ipc::TrustedCartridgeDescriptor descriptor;
    // SHA-256 (lowercase hex) of the 4096 header bytes.
    std::string headerDigest;
    std::string backingIdentityDigest;
    // st_dev and st_ino of the open cartridge file.
    std::uint64_t backingDevice = 0;
    std::uint64_t backingInode = 0;
    // Always the admitted byte count.
    std::int64_t byteCount = 0;
    // Always 4096.
    std::int64_t blockSize = 4096;

    friend bool operator==(const TrustedActivationCartridgeIdentity&,
                           const TrustedActivationCartridgeIdentity&) = default;
};

}  // namespace orvel::sync_model
