/*
 * Turns one run of the loop-device listing tool into a list of attachments and answers lookups on
 * it. diskImageInventory runs the tool and hands its standard output to parse, which checks the
 * shape of the whole report before attachmentOf converts the entries. Refusals are exceptions, so
 * a caller gets a complete inventory or none. The lookups read only the stored list, so an
 * inventory is a snapshot that later attaches and detaches do not change.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDiskImageInventory.hpp"

#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCommandExecuting.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDevicePatterns.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationPaths.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace {

[[noreturn]] void inventoryMalformed() {
    throw TrustedActivationAdminError::commandFailed("disk-image attachment inventory is malformed");
}

[[noreturn]] void entryMalformed() {
    throw TrustedActivationAdminError::commandFailed("disk-image attachment entry is malformed");
}

// The backing path is judged before the device name, so an entry that is bad in both is reported
// as malformed, not as oversized.
TrustedActivationDiskImageInventory::Attachment attachmentOf(const platform::json::Json& entry) {
    TrustedActivationDiskImageInventory::Attachment attachment;
    const auto backing = entry.find("back-file");
    if (backing == entry.end() || !backing->is_string()) entryMalformed();
    attachment.imagePath = backing->get<std::string>();
    if (!isCanonicalActivationPath(attachment.imagePath)) entryMalformed();

    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return attachment;
    const std::string& device = name->get_ref<const std::string&>();
    // Length comes before the pattern: a 129-byte name refuses the report, while a short name that
    // is no whole disk is merely left out.
    if (device.size() > TrustedActivationDiskImageInventory::maximumDeviceEntryBytes)
        throw TrustedActivationAdminError::commandFailed("disk-image device entry is oversized");
    if (TrustedActivationDevicePatterns::isWholeDisk(device)) attachment.wholeDisks.insert(device);
    return attachment;
}

}  // namespace

const std::vector<std::string>& TrustedActivationDiskImageInventory::toolArguments() {
    static const std::vector<std::string> arguments{"--list", "--json", "--output", "NAME,BACK-FILE"};
    return arguments;
}

TrustedActivationDiskImageInventory TrustedActivationDiskImageInventory::diskImageInventory(
    const TrustedActivationCommandExecuting& commands) {
    const TrustedActivationCommandResult result = commands.run(std::string(toolPath), toolArguments());
    // Checked before parsing, so output from a failed run never becomes an inventory.
    if (result.termination != TrustedActivationCommandResult::Termination::exited(0))
        throw TrustedActivationAdminError::commandFailed("disk-image attachment inventory failed");
    return parse(result.standardOutput);
}

TrustedActivationDiskImageInventory TrustedActivationDiskImageInventory::parse(
    const std::vector<std::uint8_t>& standardOutput) {
    const std::string_view text(reinterpret_cast<const char*>(standardOutput.data()), standardOutput.size());
    const platform::json::Json report = platform::json::parseStrict(text);
    if (!report.is_object()) inventoryMalformed();
    const auto devices = report.find("loopdevices");
    // Exactly 128 entries still pass, and an empty array gives an inventory without attachments.
    if (devices == report.end() || !devices->is_array() || devices->size() > maximumEntries) inventoryMalformed();
    for (const auto& entry : *devices)
        if (!entry.is_object()) inventoryMalformed();

    TrustedActivationDiskImageInventory inventory;
    inventory.attachments.reserve(devices->size());
    for (const auto& entry : *devices) inventory.attachments.push_back(attachmentOf(entry));
    return inventory;
}

bool TrustedActivationDiskImageInventory::contains(std::string_view imagePath, const std::string& wholeDisk) const {
    // Path and disk must meet in one attachment: with a.img on /dev/loop0 and b.img on /dev/loop1,
    // asking for a.img on /dev/loop1 gives false. The search goes on after a path match with
    // another disk, because one image may have several entries.
    for (const Attachment& attachment : attachments)
        if (attachment.imagePath == imagePath && attachment.wholeDisks.contains(wholeDisk)) return true;
    return false;
}

std::set<std::string> TrustedActivationDiskImageInventory::allWholeDisks() const {
    std::set<std::string> disks;
    for (const Attachment& attachment : attachments) disks.insert(attachment.wholeDisks.begin(), attachment.wholeDisks.end());
    return disks;
}

}  // namespace orvel::sync_model
