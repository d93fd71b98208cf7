/*
 * Checks a staged write chunk before it is used and codes, checks and hashes the owner of a write
 * assembly. Chunk validation goes from identities and tokens to the owner's lifetime, then the
 * chunk's shape and encoded size, and last the end of its byte range. The first failing check
 * throws, so the order decides which error a caller sees when several things are wrong. Decoding
 * an owner does not check its tokens; that is left to its own validate.
 */
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"

#include <algorithm>
#include <functional>

#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

namespace orvel::trusted_core {

namespace {

// Exclusive end for offsets, one past the largest signed 64-bit value.
constexpr std::uint64_t kOffsetEnd = std::uint64_t{1} << 63;


// Checks the form of the text only, not what it is a hash of; the reason becomes the error's text.
void requireHashShaped(const std::string& text, const char* reason) {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(text)) {
        throw TrustedViewStoreError::invalidInput(reason);
    }
}

void requireToken(const std::string& text, const char* field, std::int64_t maximum) {
    TrustedStoreDisk::validateToken(text, field, maximum);
}

void validateOwner(const TrustedProjectionWriteAssemblyChunk& chunk, std::int64_t lifetimeLimit,
                   std::int64_t nowMilliseconds) {
    // All four must be present before the code below dereferences them; a partial owner is refused
    // like a missing one.
    const int present = int{chunk.ownerMountID.has_value()} + int{chunk.ownerLeaseID.has_value()} +
                        int{chunk.createdAtMilliseconds.has_value()} + int{chunk.expiresAtMilliseconds.has_value()};
    // An ownerless assembly would never expire and would stop the area's
    // readiness check, so every staged chunk carries its whole owner.
    if (present != 4) {
        throw TrustedViewStoreError::invalidInput("write assembly owner");
    }
    requireToken(*chunk.ownerMountID, "write owner mount", 160);
    requireToken(*chunk.ownerLeaseID, "write owner lease", 160);
    const std::int64_t created = *chunk.createdAtMilliseconds;
    const std::int64_t expires = *chunk.expiresAtMilliseconds;
    // With created at least 0 and below expires, the difference cannot overflow.
    if (created < 0 || nowMilliseconds >= expires || created >= expires || expires - created > lifetimeLimit) {
        throw TrustedViewStoreError::invalidInput("write assembly lifetime");
    }
}

void validateChunkShape(const TrustedProjectionWriteAssemblyChunk& chunk, const TrustedViewStoreLimits& limits) {
    const auto byteCount = static_cast<std::uint64_t>(chunk.bytes.size());
    // An empty chunk is accepted only as the final chunk of an empty file. The index bound is
    // exclusive: with 5 overlay operations, indexes 0 to 4 pass.
    const bool ok = chunk.inode != 0 && chunk.chunkIndex >= 0 && chunk.chunkIndex < limits.maximumOverlayOperations &&
                    chunk.totalBytes >= 0 && chunk.totalBytes <= limits.maximumObjectBytes &&
                    byteCount <= static_cast<std::uint64_t>(limits.maximumReadBytes) &&
                    (byteCount != 0 || (chunk.totalBytes == 0 && chunk.finalChunk)) && chunk.offset < kOffsetEnd;
    if (!ok) {
        throw TrustedViewStoreError::invalidInput("write chunk");
    }
    // A chunk file holds the bytes in Base64, a third more than the bytes
    // themselves, and is read back with a bound of its own: a chunk whose
    // file would not fit that bound could be written but never read again.
    const auto fileBytes = internal::TrustedWriteAssemblyPersistedChunk::encodedSize(
        internal::TrustedWriteAssemblyPersistedChunk::schemaVersion, chunk.chunkIndex, chunk.offset, chunk.totalBytes,
        byteCount, chunk.finalChunk);
    // For example, 4194304 bytes become about 5.59 million Base64 characters before the other
    // fields are counted. Passing the read limit above is therefore not enough.
    if (fileBytes > static_cast<std::uint64_t>(internal::TrustedWriteAssemblyPersistedChunk::fileReadBound(limits))) {
        throw TrustedViewStoreError::limitExceeded("write chunk bytes");
    }
}

}  // namespace

void TrustedProjectionWriteAssemblyChunk::validate(const TrustedViewStoreLimits& limits,
                                                   std::int64_t nowMilliseconds) const {
    // Checks the coordinate's shape alone; the other overload lets a caller put a different check
    // in its place.
    validate(limits, nowMilliseconds, [](const TrustedProjectionViewCoordinate& coordinate) {
        coordinate.validateShape();
    });
}

void TrustedProjectionWriteAssemblyChunk::validate(const TrustedViewStoreLimits& limits, std::int64_t nowMilliseconds,
                                                   const ViewCheck& checkView) const {
    requireHashShaped(recoveryIdentityHash, "write recovery identity");
    requireHashShaped(scopeBindingHash, "write scope binding");
    // The check reports failure by throwing, as no result is read.
    checkView(view);
    requireToken(mutationID, "write mutation id", 160);
    requireToken(logicalID, "write logical id", 128);
    requireToken(handleID, "write handle id", 128);
    if (openID) {
        requireToken(*openID, "write open id", 160);
    }
    requireHashShaped(baseItemVersion, "write base version");
    validateOwner(*this, limits.maximumWriteAssemblyLifetimeMilliseconds, nowMilliseconds);
    validateChunkShape(*this, limits);
    // The shape check has already put the offset below the end, so the subtraction cannot wrap. At
    // 10 below the end, 9 bytes pass and 10 are refused.
    if (bytes.size() >= kOffsetEnd - offset) {
        throw TrustedViewStoreError::limitExceeded("write offset");
    }
}

Json TrustedProjectionWriteAssemblyOwner::toJson() const {
    Json object{{"mountID", mountID}};
    // An absent lease is left out of the object rather than written as null.
    if (leaseID) {
        object["leaseID"] = *leaseID;
    }
    return object;
}

TrustedProjectionWriteAssemblyOwner TrustedProjectionWriteAssemblyOwner::fromJson(const JsonView& view) {
    TrustedProjectionWriteAssemblyOwner owner;
    owner.mountID = view.string("mountID");
    owner.leaseID = view.optionalString("leaseID");
    return owner;
}

void TrustedProjectionWriteAssemblyOwner::validate() const {
    requireToken(mountID, "owner mount id", 160);
    if (leaseID) {
        requireToken(*leaseID, "owner lease id", 160);
    }
}

}  // namespace orvel::trusted_core

namespace {

void combine(std::size_t& seed, std::size_t value) noexcept {
    // Mixing in the shifted seed makes the order of values count, and the constant changes a zero
    // seed even when the value is zero.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// Defined at global scope because a member of a std template specialisation cannot be defined
// inside the project's namespace.
std::size_t std::hash<orvel::trusted_core::TrustedProjectionWriteAssemblyOwner>::operator()(
    const orvel::trusted_core::TrustedProjectionWriteAssemblyOwner& owner) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<std::string>{}(owner.mountID));
    if (owner.leaseID) {
        // The 1 or 0 records whether a lease is present, so the two kinds of owner feed different
        // sequences into the hash.
        combine(seed, 1);
        combine(seed, std::hash<std::string>{}(*owner.leaseID));
    } else {
        combine(seed, 0);
    }
    return seed;
}
