#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"

namespace orvel::trusted_core {

// A file write too large for one call arrives as a staged write assembly: one
// chunk at a time, each answered with a receipt, until the chunks cover the
// whole written range and an assembled write may consume it.

// One chunk offered for staging; compared field by field, not JSON-coded.
struct TrustedProjectionWriteAssemblyChunk {
    std::string recoveryIdentityHash;  // with `mutationID` it names the assembly
    std::string scopeBindingHash;
    // The owner: all four present (a stored state may still be ownerless).
    std::optional<std::string> ownerMountID;
    std::optional<std::string> ownerLeaseID;
    std::optional<std::int64_t> createdAtMilliseconds;
    std::optional<std::int64_t> expiresAtMilliseconds;
    TrustedProjectionViewCoordinate view;
    std::string mutationID;
    std::string logicalID;
    std::string handleID;
    std::optional<std::string> openID;
    std::uint64_t inode = 0;
    std::string baseItemVersion;
    std::uint64_t offset = 0;  // file offset of this chunk's first byte
    std::int64_t totalBytes = 0;
    std::int64_t chunkIndex = 0;
    Bytes bytes;
    bool finalChunk = false;

    friend bool operator==(const TrustedProjectionWriteAssemblyChunk&,
                           const TrustedProjectionWriteAssemblyChunk&) = default;

    // The checks a chunk passes before anything of it is written, against the
    // store's limits and its clock; only the view's structure is checked
    // here, not whether the view exists. Throws TrustedViewStoreError:
    // invalidInput "write recovery identity", "write scope binding", the
    // view's hash reasons, "write mutation id", "write logical id", "write
    // handle id", "write open id", "write base version", "write assembly
    // owner" (an owner group that is not whole: a chunk without any owner
    // field too), "write owner mount", "write owner lease", "write assembly
    // lifetime", "write chunk", and limitExceeded "write chunk bytes" (a
    // chunk whose file would not fit the chunk file read bound) and "write
    // offset".
    void validate(const TrustedViewStoreLimits& limits, std::int64_t nowMilliseconds) const;
    // The same, the view checked by `checkView` in its place in the order
    // (the store verifies the view there); its errors pass through.
    using ViewCheck = std::function<void(const TrustedProjectionViewCoordinate&)>;
    void validate(const TrustedViewStoreLimits& limits, std::int64_t nowMilliseconds,
                  const ViewCheck& checkView) const;
};

// The answer to one staged chunk; compared field by field, not JSON-coded.
struct TrustedProjectionWriteAssemblyReceipt {
    std::string assemblyID;
    std::int64_t acceptedChunkIndex = 0;  // the state's `nextChunkIndex` minus 1
    bool complete = false;                // `coveredBytes` equals `totalBytes`
    std::uint64_t startOffset = 0;
    std::int64_t totalBytes = 0;

    friend bool operator==(const TrustedProjectionWriteAssemblyReceipt&,
                           const TrustedProjectionWriteAssemblyReceipt&) = default;
};

// The owner whose assemblies are to be retired; an absent lease means every
// lease of the mount.
struct TrustedProjectionWriteAssemblyOwner {
    std::string mountID;
    std::optional<std::string> leaseID;

    Json toJson() const;
    static TrustedProjectionWriteAssemblyOwner fromJson(const JsonView& view);
    friend bool operator==(const TrustedProjectionWriteAssemblyOwner&,
                           const TrustedProjectionWriteAssemblyOwner&) = default;

    // A retire request's owner: the mount a token of at most 160 characters
    // (invalidInput "owner mount id"), the lease, when given, too ("owner
    // lease id").
    void validate() const;
};

}  // namespace orvel::trusted_core

// Feeds the mount ID, then 1 and the lease ID, or 0 when there is no lease.
template <>
struct std::hash<orvel::trusted_core::TrustedProjectionWriteAssemblyOwner> {
    std::size_t operator()(const orvel::trusted_core::TrustedProjectionWriteAssemblyOwner& owner) const noexcept;
};
