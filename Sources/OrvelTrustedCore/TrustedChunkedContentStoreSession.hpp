#pragma once

// Internal to the chunked content authority: what one store operation
// carries from chunk to chunk.

#include <algorithm>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core {

// What one store operation carries from chunk to chunk: the directory entries
// it has already made durable, and the buffer it reads its chunks back into.
class TrustedChunkedContentAuthority::StoreSession {
public:
    TrustedStoreDisk::DurableDirectoryEntries durable;
    Bytes readBack;
};

// A chunk held in a buffer of the running operation together with the digest
// text of exactly those bytes, computed here. Its read-back after publication
// may compare the file's bytes with the buffer: equal bytes have the digest
// already computed, so hashing them a second time proves nothing more. The
// buffer must stay unchanged until the chunk is stored.
class TrustedChunkedContentAuthority::HashedChunk {
public:
    // Both digests are fed slice by slice, so that each slice is still in
    // cache for the second one.
    static constexpr std::size_t hashSlice = 65536;

    // One pass over `bytes` that also feeds `content`, the digest of the
    // whole object.
    static HashedChunk of(ByteView bytes, platform::crypto::Sha256& content) {
        platform::crypto::Sha256 chunk;
        for (std::size_t at = 0; at < bytes.size(); at += hashSlice) {
            const ByteView slice = bytes.subspan(at, std::min(hashSlice, bytes.size() - at));
            chunk.update(slice);
            content.update(slice);
        }
        return HashedChunk(bytes, chunk.finalize().hex());
    }
    ByteView bytes() const { return bytes_; }
    const std::string& digest() const { return digest_; }

private:
    HashedChunk(ByteView bytes, std::string digest) : bytes_(bytes), digest_(std::move(digest)) {}
    ByteView bytes_;
    std::string digest_;
};

}  // namespace orvel::trusted_core
