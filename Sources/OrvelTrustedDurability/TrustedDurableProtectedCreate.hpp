#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_durability {

using platform::files::FileStat;

// The crash-injection points of protected creation, in the order they fire.
enum class TrustedDurableProtectedCreateFaultPoint {
    afterCreateBeforeOpen,
    afterOpenBeforeHarden,
    afterHardenBeforeChildSync,
    afterChildSyncBeforeParentSync,
    afterParentSync,
};

inline constexpr std::array<TrustedDurableProtectedCreateFaultPoint, 5> kAllProtectedCreateFaultPoints{
    TrustedDurableProtectedCreateFaultPoint::afterCreateBeforeOpen,
    TrustedDurableProtectedCreateFaultPoint::afterOpenBeforeHarden,
    TrustedDurableProtectedCreateFaultPoint::afterHardenBeforeChildSync,
    TrustedDurableProtectedCreateFaultPoint::afterChildSyncBeforeParentSync,
    TrustedDurableProtectedCreateFaultPoint::afterParentSync,
};

const char* faultPointName(TrustedDurableProtectedCreateFaultPoint point);

// Creates or adopts a protected directory or store lock file under an open
// parent descriptor: never follows a link, proves that name and descriptor
// denote the same object with exact owner, group, mode and flags, no extended
// ACL and only tolerated extended attributes, and flushes the object and its
// parent. Every step can be interrupted and the call simply repeated.
struct TrustedDurableProtectedCreate {
    TrustedDurableProtectedCreate() = delete;

    using Synchronization = std::function<void(int)>;
    using FaultInjector = std::function<void(TrustedDurableProtectedCreateFaultPoint)>;
    using MkdirCall = TrustedDurableDirectory::MkdirCall;

    // Returns an open O_RDONLY|O_DIRECTORY descriptor the caller owns.
    // `permissions` must be 0755 or 0700. Throws PosixError or the hooks' errors.
    static int directory(int parentDescriptor, const std::string& name, std::uint32_t expectedOwner,
                         std::uint32_t expectedGroup, std::uint16_t permissions, std::uint32_t expectedFlags,
                         const TrustedDurabilityBarrier& durabilityBarrier, const Synchronization& synchronization,
                         const MkdirCall& mkdirCall, const FaultInjector& faultInjector);

    // Returns an open descriptor of an empty single-link lock file. `permissions`
    // must be non-zero owner bits only (the stores use 0600). A file this call
    // creates, or whose mode it sets, is flushed and then its parent; an
    // existing file that already has exactly `permissions` is adopted as it
    // is, without a flush (the fault points still fire in their order).
    static int storeLock(int parentDescriptor, const std::string& name, std::uint32_t expectedOwner,
                         std::uint32_t expectedGroup, std::uint16_t permissions, std::uint32_t expectedFlags,
                         const TrustedDurabilityBarrier& durabilityBarrier, const Synchronization& synchronization,
                         const FaultInjector& faultInjector);

    // Proves twice that a directory whose mode the umask narrowed is empty and
    // unchanged; returns its last stat.
    static FileStat proveStableEmptyDirectory(int descriptor, int parentDescriptor, const std::string& name,
                                              std::uint32_t expectedOwner, std::uint32_t expectedGroup,
                                              std::uint16_t permissions, std::uint32_t expectedFlags,
                                              const std::function<void()>& betweenInventories);

    static bool isRecoverableUmaskMode(std::uint16_t actualPermissions, std::uint16_t expectedPermissions);
    static bool isFreshReplacementIdentity(const FileStat& oldRecord, const FileStat& newRecord);

    // Type, device, inode, generation (where known) and birth time agree.
    static bool sameIdentity(const FileStat& a, const FileStat& b);
    // EIO when any extended ACL is present; passes only when there is none.
    static void rejectExtendedACL(int descriptor);
};

}  // namespace orvel::trusted_durability
