#pragma once

#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The streamed objects of a store under "objects": publishing one read
// piece by piece, proving a stored one, and copying one into chunked
// content.
class TrustedProtectedViewStore::ContentObjects {
public:
    explicit ContentObjects(const TrustedProtectedViewStore& store) : store_(store) {}

    // Publishes an object read through `readChunk` under "objects/<shard>/
    // <digest>": a temporary written and hashed piece by piece, made durable
    // and read-only, then hard-linked to its digest name, which is never
    // replaced. An object already stored is verified instead and the reader
    // is not called. A refused digest or size creates nothing.
    void storeObjectStream(const std::string& expectedDigest, std::int64_t expectedSize,
                           const ReadChunk& readChunk) const;
    // Proves the stored object private, single-link, read-only, of the size
    // and the digest; with `durablePublication` also flushes it and its shard
    // and proves it unchanged by that.
    void verifyStoredObjectStream(const std::string& digest, std::int64_t expectedSize,
                                  bool durablePublication) const;
    // The streaming full sync, the fallback where the file system has none;
    // corruptStore "streaming object sync" otherwise.
    void syncStreamingDescriptor(int descriptor) const;
    // Copies a stored object into chunked content and returns its reference;
    // the object must not change while it is read and stays in place.
    TrustedContentReference migrateStoredRawV1(const std::string& digest, std::int64_t expectedSize) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
