/*
 * Rederives a cartridge's identity from disk and returns it only if it equals what the plan
 * admitted. The plan's geometry is tested first, then one descriptor is opened and kept for
 * everything that follows: a status check, the header read and a second status check. Only then
 * are the collected facts compared with the plan. Errors are sorted by kind: `invalidAdmission`
 * for a bad plan, `poisoned` for a wrong file and `commandFailed` for a failed read or a changed
 * file.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeProbe.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAncestorRule.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeHeaderRead.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDescriptorRelativeOpen.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {

namespace {

constexpr std::int64_t cartridgeBlockBytes = 4096;

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The exactness check of the open cartridge; returns its stat.
struct stat exactCartridgeStatus(int descriptor, std::uint32_t ownerUID, std::int64_t byteCount) {
    const bool acl = activationDescriptorCarriesACL(descriptor);
    struct stat status {};
    // `fstat` comes first so that the other tests never judge an unfilled status. A link count of
    // exactly 1 means that no second name leads to the same file.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ownerUID ||
        status.st_nlink != 1 || (status.st_mode & 0777) != 0600 || acl ||
        static_cast<std::int64_t>(status.st_size) != byteCount)
        throw TrustedActivationAdminError::poisoned("root cartridge is not an exact ACL-free private regular file");
    return status;
}

}  // namespace

TrustedActivationCartridgeIdentity TrustedActivationCartridgeProbe::rederiveExact(
    const TrustedActivationAdminPlan& plan, const TrustedActivationProductionProbeConfiguration& configuration) {
    const std::int64_t byteCount = plan.cartridgeByteCount;
    // The lower bound is needed besides the remainder, because 0 and negative multiples of 4096
    // also leave 0. So 8192 passes, while 6000 leaves 1904 and is refused before any file is
    // opened.
    if (plan.cartridgeBlockSize != cartridgeBlockBytes || byteCount < cartridgeBlockBytes ||
        byteCount % cartridgeBlockBytes != 0)
        throw TrustedActivationAdminError::invalidAdmission("admitted cartridge geometry is invalid");

    // Owns the descriptor until return, so it is closed on every throw below as well.
    const platform::files::UniqueFd file =
        openDescriptorRelative(configuration.cartridgePath, configuration.anchorPath, false,
                               configuration.requiredOwnerUID, configuration.validateAncestorOwnership,
                               configuration.systemRoot);
    const struct stat first = exactCartridgeStatus(file.get(), configuration.requiredOwnerUID, byteCount);
    // st_dev is unsigned on Linux, so every device number is representable.
    const std::uint64_t device = static_cast<std::uint64_t>(first.st_dev);
    const std::uint64_t inode = static_cast<std::uint64_t>(first.st_ino);

    const platform::crypto::Bytes header = readCartridgeHeader(file.get(), trusted_ipc::TrustedCartridgeDescriptor::headerBytes);
    // Optional so that the value can be built inside the `try` and still outlive it.
    std::optional<trusted_ipc::TrustedCartridgeDescriptor> descriptor;
    try {
        // The header read stays outside the `try`, so its `commandFailed` is not turned into
        // `poisoned`.
        descriptor.emplace(trusted_ipc::TrustedCartridgeDescriptor::decode(header));
    } catch (const std::exception&) {
        throw TrustedActivationAdminError::poisoned("root cartridge header is invalid");
    }
    std::string headerDigest = platform::crypto::Sha256::hex(platform::crypto::ByteView(header.data(), header.size()));
    // Takes device and inode as well as size, so the digest concerns this particular file on disk
    // and not just its content.
    std::string backingDigest = TrustedActivationIdentityDigests::backing(device, inode, byteCount, cartridgeBlockBytes);

    // Repeats the whole check, to catch a change of owner, mode, size or ACL during the read. A
    // file deleted or replaced by a rename meanwhile shows a link count of 0 on this descriptor
    // and is refused here.
    const struct stat second = exactCartridgeStatus(file.get(), configuration.requiredOwnerUID, byteCount);
    if (static_cast<std::uint64_t>(second.st_dev) != device || static_cast<std::uint64_t>(second.st_ino) != inode)
        throw TrustedActivationAdminError::commandFailed("root cartridge changed during descriptor read");

    TrustedActivationCartridgeIdentity identity{
        .descriptor = std::move(*descriptor),
        .headerDigest = std::move(headerDigest),
        .backingIdentityDigest = std::move(backingDigest),
        .backingDevice = device,
        .backingInode = inode,
        .byteCount = byteCount,
        .blockSize = cartridgeBlockBytes,
    };
    // Reads from `identity` because the local values were moved into it. Only the UUID is compared
    // without regard to case; the four digests must match exactly as text.
    if (lowercased(identity.descriptor.volumeUUID().lowercase()) != lowercased(plan.cartridgeVolumeUUID) ||
        identity.descriptor.namespaceDigest() != plan.namespaceDigest ||
        identity.descriptor.bindingDigest() != plan.cartridgeBindingDigest ||
        identity.headerDigest != plan.cartridgeHeaderDigest ||
        identity.backingIdentityDigest != plan.cartridgeBackingIdentityDigest)
        throw TrustedActivationAdminError::poisoned("root cartridge no longer matches its admitted identity");
    return identity;
}

}  // namespace orvel::sync_model
