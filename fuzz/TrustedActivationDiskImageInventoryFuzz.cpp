// Feeds arbitrary bytes to the loop-device listing reader of the activation
// administrator. Every input is refused with the JSON reader's error or with
// commandFailed and one of the listing texts, or read into at most 128
// attachments, each a canonical backing path with at most one whole loop
// device; writing the attachments back as a listing reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDiskImageInventory.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using orvel::sync_model::TrustedActivationAdminError;
using orvel::sync_model::TrustedActivationDevicePatterns;
using orvel::sync_model::TrustedActivationDiskImageInventory;

// Being noreturn and ending in abort, this stops the run at the first broken rule, so the checks
// after a call can rely on the condition having held.
[[noreturn]] void diskImageInventoryFinding(const char* what) {
    std::fprintf(stderr, "fuzz_trusted_activation_disk_image_inventory: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> listing(data, data + size);
    // Declared outside the try so that the checks on an accepted listing run after the handlers.
    // An exception thrown by those later checks is therefore not mistaken for a refusal of the
    // input.
    TrustedActivationDiskImageInventory inventory;
    try {
        inventory = TrustedActivationDiskImageInventory::parse(listing);
    } catch (const TrustedActivationAdminError& error) {
        if (error.errorCase() != TrustedActivationAdminError::Case::commandFailed)
            diskImageInventoryFinding("refused with another case");
        const std::string& text = error.text();
        // The texts are compared whole, so rewording one in the reader has to be matched here.
        if (text != "disk-image attachment inventory is malformed" &&
            text != "disk-image attachment entry is malformed" && text != "disk-image device entry is oversized")
            diskImageInventoryFinding("refused with another text");
        return 0;
    } catch (const orvel::platform::json::JsonError&) {
        return 0;
    }

    if (inventory.attachments.size() > TrustedActivationDiskImageInventory::maximumEntries)
        diskImageInventoryFinding("accepted more than 128 devices");
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& attachment : inventory.attachments) {
        if (!orvel::sync_model::isCanonicalActivationPath(attachment.imagePath))
            diskImageInventoryFinding("accepted a backing file that is not canonical");
        // This must hold before the entry is built: an entry has room for one "name", so a second
        // disk would overwrite the first and the comparison at the end would fail for a less
        // obvious reason.
        if (attachment.wholeDisks.size() > 1) diskImageInventoryFinding("one device listed as several whole disks");
        // The "name" key is added only when there is a disk. An attachment with path /a.img and no
        // disk is written as {"back-file":"/a.img"}, which must read back as an attachment without
        // disks.
        nlohmann::json entry = {{"back-file", attachment.imagePath}};
        for (const std::string& disk : attachment.wholeDisks) {
            if (!TrustedActivationDevicePatterns::isWholeDisk(disk)) diskImageInventoryFinding("accepted a non-whole disk");
            if (disk.size() > TrustedActivationDiskImageInventory::maximumDeviceEntryBytes)
                diskImageInventoryFinding("accepted a device name past the bound");
            // The lookup by path and disk has to agree with the list it searches, so each listed
            // pair is asked for again.
            if (!inventory.contains(attachment.imagePath, disk)) diskImageInventoryFinding("contains misses a disk");
            entry["name"] = disk;
        }
        devices.push_back(std::move(entry));
    }
    // The inner braces make a key and value pair, so this is an object with the single key
    // "loopdevices" and not an array. An inventory without attachments gives {"loopdevices":[]},
    // which must be accepted too.
    const std::string written = nlohmann::json{{"loopdevices", devices}}.dump();
    // No handler surrounds this second parse. If the reader refuses a listing built from what it
    // accepted, the exception leaves the entry point and ends the run as a finding.
    if (TrustedActivationDiskImageInventory::parse(std::vector<std::uint8_t>(written.begin(), written.end())) !=
        inventory)
        diskImageInventoryFinding("the written listing reads back differently");
    return 0;
}
