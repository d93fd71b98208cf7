#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kReclaimingName;

using internal::TrustedWriteAssemblyState;
using platform::files::PosixError;
using platform::files::UniqueFd;

namespace fs = std::filesystem;

// An assembly is removed under its "RECLAIMING" marker, written first and
// removed last: once the marker is durable nothing reads the assembly again
// and every later pass that meets the directory finishes the removal, entry
// by entry in name order, each removal durable before the next.
//
//   live        no marker               -> marker written
//   reclaiming  marker and some entries -> entries removed
//   emptied     only the marker         -> marker removed
//   bare        empty directory         -> directory removed

namespace {

constexpr std::uint16_t kImmutablePermissions = 0400;
constexpr std::uint16_t kMutablePermissions = 0600;

bool isChunkFileName(const std::string& name) {
    constexpr std::string_view prefix = "chunk-";
    constexpr std::string_view suffix = ".json";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void TrustedProtectedViewStore::reclaimWriteAssembly(const fs::path& directory) const {
    if (!TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
        TrustedStoreDisk::writeMarker(kReclaimingName, directory, durabilityBarrier_);
        faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerDurable);
    }
    const auto names = TrustedStoreDisk::directoryEntries(directory, limits_.maximumOverlayOperations + 3,
                                                          std::numeric_limits<std::int64_t>::max());
    for (const auto& name : names) {
        if (name == kReclaimingName) {
            continue;
        }
        if (name == TrustedWriteAssemblyState::fileName) {
            UniqueFd dir(TrustedStoreDisk::openDirectory(directory));
            static_cast<void>(TrustedStoreDisk::readRegularSingleLink(
                dir.get(), name, TrustedWriteAssemblyState::fileReadBound, kMutablePermissions));
            errno = 0;
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
                throw PosixError::fromErrno();
            }
            durabilityBarrier_.synchronize(dir.get());
        } else if (isChunkFileName(name)) {
            TrustedStoreDisk::removeValidatedRegular(directory / name, kImmutablePermissions, durabilityBarrier_);
        } else if (TrustedStoreDisk::isTemporaryName(name)) {
            UniqueFd dir(TrustedStoreDisk::openDirectory(directory));
            TrustedStoreDisk::removeTemporaryRegular(name, dir.get());
            durabilityBarrier_.synchronize(dir.get());
        } else {
            throw TrustedViewStoreError::corruptStore("write assembly reclaim inventory");
        }
        faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyReclaimedEntryRemoved);
    }
    TrustedStoreDisk::removeValidatedRegular(directory / kReclaimingName, kImmutablePermissions, durabilityBarrier_);
    faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerRemoved);
    TrustedStoreDisk::removeEmptyDirectory(directory, durabilityBarrier_);
    faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyDirectoryRemoved);
}

}  // namespace orvel::trusted_core
