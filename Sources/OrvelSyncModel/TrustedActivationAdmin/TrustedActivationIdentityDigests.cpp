/*
 * Builds a small JSON object from the facts of an image file, a device or a mount and hashes its
 * canonical text. The functions keep no state, so equal arguments give equal digests. mount()
 * takes a device digest among its inputs: given the result of device(), it changes whenever the
 * backing inode or the device numbers do.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationIdentityDigests.hpp"

#include <sys/sysmacros.h>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {

namespace {

// Only the text is hashed, so renaming a member, changing its type or altering the canonical form
// gives a new digest for unchanged facts, and digests stored earlier no longer match.
std::string identityDigestOf(const OrvelCanonicalJSON::Json& object) {
    return platform::crypto::Sha256::hex(std::string_view(OrvelCanonicalJSON::canonicalString(object)));
}

}  // namespace

std::string TrustedActivationIdentityDigests::backing(std::uint64_t backingDevice, std::uint64_t backingInode,
                                                      std::int64_t byteCount, std::int64_t blockSize) {
    OrvelCanonicalJSON::Json object = OrvelCanonicalJSON::Json::object();
    object["policy"] = std::string(backingPolicy);
    // Decimal text keeps all 64 bits. As a JSON number, a value above 2^53 could be rounded by a
    // reader that holds numbers as doubles.
    object["backingDevice"] = std::to_string(backingDevice);
    object["backingInode"] = std::to_string(backingInode);
    // These two stay numbers: 4096 and "4096" are different JSON texts and would hash differently.
    object["byteCount"] = byteCount;
    object["blockSize"] = blockSize;
    return identityDigestOf(object);
}

std::string TrustedActivationIdentityDigests::device(std::string_view ioMediaPath, std::uint32_t bsdMajor,
                                                     std::uint32_t bsdMinor, std::uint64_t backingDevice,
                                                     std::uint64_t backingInode) {
    OrvelCanonicalJSON::Json object = OrvelCanonicalJSON::Json::object();
    object["policy"] = std::string(devicePolicy);
    object["ioMediaPath"] = std::string(ioMediaPath);
    // Separate members keep the numbers apart: 7 and 12 cannot be confused with 71 and 2, as they
    // could be in one joined text.
    object["bsdMajor"] = std::to_string(bsdMajor);
    object["bsdMinor"] = std::to_string(bsdMinor);
    object["backingDevice"] = std::to_string(backingDevice);
    object["backingInode"] = std::to_string(backingInode);
    return identityDigestOf(object);
}

std::string TrustedActivationIdentityDigests::mount(std::string_view mountPoint, std::string_view source,
                                                    std::string_view fileSystemType, std::uint64_t flags,
                                                    std::int32_t fsid0, std::int32_t fsid1,
                                                    std::string_view deviceIdentityDigest) {
    OrvelCanonicalJSON::Json object = OrvelCanonicalJSON::Json::object();
    object["policy"] = std::string(mountPolicy);
    object["mountPoint"] = std::string(mountPoint);
    object["source"] = std::string(source);
    object["fileSystemType"] = std::string(fileSystemType);
    object["flags"] = std::to_string(flags);
    object["fsid0"] = std::to_string(fsid0);
    object["fsid1"] = std::to_string(fsid1);
    object["deviceIdentityDigest"] = std::string(deviceIdentityDigest);
    return identityDigestOf(object);
}

// The macros are used because Linux spreads both numbers over separate bit ranges of dev_t, so a
// simple shift and mask would lose high bits.
TrustedActivationIdentityDigests::DeviceNumbers TrustedActivationIdentityDigests::deviceNumbers(dev_t device) noexcept {
    return DeviceNumbers{static_cast<std::uint32_t>(major(device)), static_cast<std::uint32_t>(minor(device))};
}

}  // namespace orvel::sync_model
