#pragma once

#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

struct TrustedActivationAdminPlan;

// The identity of the attached cartridge disk as the operating-system probes
// observe it. The whole disk is a loop device ("/dev/loopN",
// TrustedActivationDevicePatterns).
struct TrustedActivationDeviceProbe {
    using Json = platform::json::Json;

    std::string bsdWholeDisk;
    std::string deviceIdentityDigest;
    std::string cartridgeVolumeUUID;
    std::string cartridgeBindingDigest;
    std::string headerDigest;
    std::string backingIdentityDigest;
    std::int64_t byteCount = 0;
    std::int64_t blockSize = 0;

    static TrustedActivationDeviceProbe decode(const platform::json::JsonView& object);
    Json encode() const;

    friend bool operator==(const TrustedActivationDeviceProbe&, const TrustedActivationDeviceProbe&) = default;
};

// Checks that `device` is the plan's cartridge: a whole loop disk, a 64-hex
// device identity, the plan's volume UUID ignoring ASCII case, and the plan's
// binding, header and backing digests, byte count and block size exactly.
// The first failed check throws TrustedActivationAdminError::invalidAdmission(
// "attached device identity is mismatched"). Pure.
void validateAttachedDevice(const TrustedActivationDeviceProbe& device, const TrustedActivationAdminPlan& plan);

}  // namespace orvel::sync_model
