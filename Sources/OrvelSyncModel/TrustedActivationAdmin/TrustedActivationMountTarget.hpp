#pragma once

#include <cstdint>

namespace orvel::sync_model {

// The checks the trusted mount point passes on its open descriptor before the
// trusted file system may be mounted on it.
struct TrustedActivationMountTarget {
    TrustedActivationMountTarget() = delete;

    // An ACL-free directory owned by `ownerUID` with permission bits exactly
    // 0755 and no entry besides "." and "..". A failed ACL inquiry is poisoned
    // "activation descriptor ACL inspection failed"; anything else found is
    // poisoned "trusted mount target is not an exact empty root-owned
    // directory". Enumeration failures as in directoryIsEmpty.
    static void validateExactEmptyDirectory(int descriptor, std::uint32_t ownerUID);

    // Whether the open directory has no entry besides "." and "..". Reads a
    // duplicate of the descriptor, which stays open and unmoved for the
    // caller. A duplicate or directory stream that cannot be made is
    // commandFailed "mount target cannot be enumerated"; a failed read is
    // poisoned "activation directory enumeration failed".
    static bool directoryIsEmpty(int descriptor);
};

}  // namespace orvel::sync_model
