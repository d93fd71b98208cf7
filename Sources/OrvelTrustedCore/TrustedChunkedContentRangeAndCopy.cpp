// Range reads and copy-on-write derivation of chunked content.

#include <algorithm>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentStoreSession.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core {

using platform::crypto::Sha256;

namespace {


// Signed overflow is undefined in C++, so a sum that leaves 64 bits is caught here and ends the
// call with limitExceeded and the caller's `reason`.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b, const char* reason) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        throw TrustedViewStoreError::limitExceeded(reason);
    }
    return sum;
}

}  // namespace

Bytes TrustedChunkedContentAuthority::readRange(const TrustedContentReference& reference, std::int64_t offset,
                                                std::int64_t length) const {
    if (offset < 0 || length < 0) {
        throw TrustedViewStoreError::invalidInput("content read range");
    }
    // The manifest is validated before the range is looked at, so even a request that yields no
    // bytes fails on a bad reference.
    const TrustedContentManifest manifest = readAndValidateManifest(reference);
    if (offset >= manifest.logicalLength || length == 0) {
        return {};
    }
    // Clipped by subtraction: offset lies below the object's end here, so the difference is at
    // least 1, and a length near the 64-bit limit is never added to offset.
    const std::int64_t count = std::min(length, manifest.logicalLength - offset);
    const std::int64_t end = checkedAdd(offset, count, "content range end");
    observe("range-result", count);
    Bytes result;
    result.reserve(static_cast<std::size_t>(count));
    const std::int64_t first = offset / chunkSize;
    // `end` is exclusive, hence the 1 taken off: a range ending at 1048576 stays in chunk 0.
    // Offset 1048000 and length 2000 in an object of 3000000 bytes give end 1050000, so chunks 0
    // and 1 are read and supply 576 and 1424 bytes.
    const std::int64_t last = (end - 1) / chunkSize;
    Bytes chunk;
    for (std::int64_t i = first; i <= last; ++i) {
        const std::int64_t n = expectedChunkLength(i, manifest);
        readVerifiedChunkInto(manifest.chunkDigests[static_cast<std::size_t>(i)], n, chunk, nullptr);
        if (i >= TrustedChunkedContentAuthority::maximumChunkIndex) {
            throw TrustedViewStoreError::limitExceeded("content chunk offset");
        }
        const std::int64_t start = i * chunkSize;
        const std::int64_t stop = std::min(checkedAdd(start, n, "content chunk end"), end);
        const std::int64_t from = std::max(start, offset) - start;
        result.insert(result.end(), chunk.begin() + from, chunk.begin() + (stop - start));
    }
    if (static_cast<std::int64_t>(result.size()) != count) {
        throw TrustedViewStoreError::corruptStore("content range result");
    }
    return result;
}

// Builds the target chunk by chunk: a chunk the base already holds in the same length and the
// patch misses is kept by digest, any other is assembled and stored. Both paths feed `content`
// once per chunk in index order, which yields the digest of the whole new object.
TrustedContentReference TrustedChunkedContentAuthority::copyOnWrite(const TrustedContentReference& base,
                                                                    std::int64_t targetLength,
                                                                    std::optional<std::int64_t> patchOffset,
                                                                    std::int64_t patchLength,
                                                                    const ReadCallback& readPatch) const {
    const std::int64_t target = targetLength;
    if (target < 0 || target > maximumObjectBytes_) {
        throw TrustedViewStoreError::limitExceeded("object bytes");
    }
    const TrustedContentManifest baseManifest = readAndValidateManifest(base);
    if (patchLength < 0) {
        throw TrustedViewStoreError::invalidInput("content patch length");
    }
    if (!patchOffset) {
        if (patchLength != 0 || readPatch) {
            throw TrustedViewStoreError::invalidInput("content patch");
        }
    } else if (!readPatch || *patchOffset < 0 || *patchOffset > target || patchLength > target - *patchOffset) {
        throw TrustedViewStoreError::invalidInput("content patch range");
    }
    Sha256 content;
    const std::int64_t n = chunkCount(target);
    std::vector<std::string> digests;
    digests.reserve(static_cast<std::size_t>(n));
    const std::int64_t ps = patchOffset.value_or(0);
    // Without a patch both ends are 0, so `touched` below is false for each chunk.
    const std::int64_t pe = patchOffset ? checkedAdd(ps, patchLength, "content patch end") : 0;
    const auto baseChunks = static_cast<std::int64_t>(baseManifest.chunkDigests.size());
    StoreSession session;
    Bytes chunk;
    Bytes baseChunk;

    for (std::int64_t i = 0; i < n; ++i) {
        if (i >= TrustedChunkedContentAuthority::maximumChunkIndex) {
            throw TrustedViewStoreError::limitExceeded("successor chunk offset");
        }
        const std::int64_t start = i * chunkSize;
        const std::int64_t want = std::min(target - start, chunkSize);
        const std::int64_t stop = checkedAdd(start, want, "successor chunk end");
        // Bytes of this chunk that lie within the base, 0 once start passes its end. Growing
        // 1500000 bytes to 3000000 gives 1048576, 451424 and 0 for the three chunks.
        const std::int64_t covered = std::max<std::int64_t>(0, std::min(stop, baseManifest.logicalLength) - start);
        const std::int64_t baseLength = i < baseChunks ? expectedChunkLength(i, baseManifest) : 0;
        const bool touched = std::max(start, ps) < std::min(pe, stop);
        // The base chunk must also have the wanted length. Cutting 3000000 bytes to 1500000 leaves
        // chunk 1 wanting 451424 bytes, all covered, but the base's chunk holds 1048576, so a
        // shorter one is stored instead.
        if (covered == want && baseLength == want && !touched) {
            const std::string& digest = baseManifest.chunkDigests[static_cast<std::size_t>(i)];
            // Nothing is written for a shared chunk, yet its bytes are needed for the whole-object
            // digest.
            readVerifiedChunkInto(digest, want, baseChunk, nullptr);
            digests.push_back(digest);
            content.update(ByteView(baseChunk));
            continue;
        }
        observe("cow-chunk", want);
        // The buffer may still hold an earlier chunk. Zeroing it also defines the bytes that
        // neither base nor patch supplies, such as a gap between the base's end and patchOffset.
        chunk.assign(static_cast<std::size_t>(want), 0);
        if (covered > 0) {
            readVerifiedChunkInto(baseManifest.chunkDigests[static_cast<std::size_t>(i)], baseLength, baseChunk,
                                  nullptr);
            std::copy(baseChunk.begin(), baseChunk.begin() + covered, chunk.begin());
        }
        if (patchOffset && readPatch && touched) {
            const std::int64_t os = std::max(start, ps);
            const std::int64_t k = std::min(pe, stop) - os;
            std::int64_t consumed = 0;
            while (consumed < k) {
                const std::int64_t ask = std::min(k - consumed, streamPiece);
                // Offsets given to the callback count from the patch's start: 2000 bytes at
                // 1048000 are asked for from (0, 576) for chunk 0 and from (576, 1424) for chunk
                // 1. A short piece is accepted and the rest asked for again; an empty one would
                // never advance `consumed`, so it is an error.
                const Bytes piece = readPatch(checkedAdd(os - ps, consumed, "content patch local offset"), ask);
                if (piece.empty() || static_cast<std::int64_t>(piece.size()) > ask) {
                    throw TrustedViewStoreError::corruptStore("content patch stream");
                }
                observe("patch-piece", static_cast<std::int64_t>(piece.size()));
                const std::int64_t local = checkedAdd(os - start, consumed, "content patch local offset");
                const std::int64_t localEnd =
                    checkedAdd(local, static_cast<std::int64_t>(piece.size()), "content patch local end");
                if (localEnd > want) {
                    throw TrustedViewStoreError::limitExceeded("content patch local end");
                }
                std::copy(piece.begin(), piece.end(), chunk.begin() + local);
                consumed = checkedAdd(consumed, static_cast<std::int64_t>(piece.size()), "content patch consumed");
            }
        }
        const HashedChunk hashed = HashedChunk::of(ByteView(chunk), content);
        storeChunk(hashed, session);
        digests.push_back(hashed.digest());
    }
    // Asks for one byte past the patch; a source that still has data disagrees with patchLength.
    // The manifest is not stored yet, so such a call returns no reference, though chunks may
    // already have been stored.
    if (readPatch && !readPatch(patchLength, 1).empty()) {
        throw TrustedViewStoreError::corruptStore("content patch overflow");
    }
    // The manifest comes last, once each chunk it names has been stored or read from the base.
    return storeManifest(target, digests, content.finalize().hex(), session);
}

}  // namespace orvel::trusted_core
