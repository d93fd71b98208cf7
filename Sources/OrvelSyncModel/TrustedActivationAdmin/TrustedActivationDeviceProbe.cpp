/*
 * Converts a device probe to and from its JSON record and compares an attached device with the
 * plan. Decoding only reads the fields, so a probe taken from a record still has to go through
 * validateAttachedDevice before it can be relied on.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"

#include <algorithm>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"

namespace orvel::sync_model {

TrustedActivationDeviceProbe TrustedActivationDeviceProbe::decode(const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    TrustedActivationDeviceProbe device;
    device.bsdWholeDisk = text(object, "bsdWholeDisk");
    device.deviceIdentityDigest = text(object, "deviceIdentityDigest");
    device.cartridgeVolumeUUID = text(object, "cartridgeVolumeUUID");
    device.cartridgeBindingDigest = text(object, "cartridgeBindingDigest");
    device.headerDigest = text(object, "headerDigest");
    device.backingIdentityDigest = text(object, "backingIdentityDigest");
    device.byteCount = integer(object, "byteCount");
    device.blockSize = integer(object, "blockSize");
    return device;
}

// Uses the same eight keys as decode; a key renamed on one side only would make stored records
// unreadable.
TrustedActivationDeviceProbe::Json TrustedActivationDeviceProbe::encode() const {
    Json object = Json::object();
    object["bsdWholeDisk"] = bsdWholeDisk;
    object["deviceIdentityDigest"] = deviceIdentityDigest;
    object["cartridgeVolumeUUID"] = cartridgeVolumeUUID;
    object["cartridgeBindingDigest"] = cartridgeBindingDigest;
    object["headerDigest"] = headerDigest;
    object["backingIdentityDigest"] = backingIdentityDigest;
    object["byteCount"] = byteCount;
    object["blockSize"] = blockSize;
    return object;
}

namespace {

// Changes only the bytes A to Z and ignores the locale: "A1-B2" becomes "a1-b2", with digits and
// hyphens kept.
std::string asciiLowercasedDeviceText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace

void validateAttachedDevice(const TrustedActivationDeviceProbe& device, const TrustedActivationAdminPlan& plan) {
    // Only the volume UUID ignores case; the digests must match byte for byte. The device identity
    // digest is checked for form alone, because it depends on the current attachment and is not
    // compared with a plan value.
    const bool matches =
        TrustedActivationDevicePatterns::isWholeDisk(device.bsdWholeDisk) &&
        activation_admin_coding::isDigest(device.deviceIdentityDigest) &&
        asciiLowercasedDeviceText(device.cartridgeVolumeUUID) == asciiLowercasedDeviceText(plan.cartridgeVolumeUUID) &&
        device.cartridgeBindingDigest == plan.cartridgeBindingDigest &&
        device.headerDigest == plan.cartridgeHeaderDigest &&
        device.backingIdentityDigest == plan.cartridgeBackingIdentityDigest &&
        device.byteCount == plan.cartridgeByteCount && device.blockSize == plan.cartridgeBlockSize;
    // One message covers every mismatch, so the error does not tell which field differed.
    if (!matches) throw TrustedActivationAdminError::invalidAdmission("attached device identity is mismatched");
}

}  // namespace orvel::sync_model
