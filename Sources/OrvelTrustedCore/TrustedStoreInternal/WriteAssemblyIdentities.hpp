#pragma once

// The store's private records of staged write assemblies: the locator whose
// digest names an assembly, the state with its chunk digests and hash, the
// persisted chunk, and the request identity of a truncate or assembled write.
// Decoders check required keys, JSON types and the Base64 of a chunk's bytes
// only (platform::json::JsonError otherwise); an absent optional field is
// left out, never null. The value rules are the functions named below.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"
#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"

namespace orvel::trusted_core::internal {

// The preimage of an assembly ID, which also names the assembly's directory
// below "write-assemblies".
struct TrustedWriteAssemblyLocator {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string recoveryIdentityHash;
    std::string mutationID;

    Json toJson() const;
    static TrustedWriteAssemblyLocator fromJson(const JsonView& view);
    friend bool operator==(const TrustedWriteAssemblyLocator&, const TrustedWriteAssemblyLocator&) = default;

    std::string digest() const;

    // The assembly ID of a chunk or retire request in the store of
    // `checkoutID`. Throws TrustedViewStoreError invalidInput "write recovery
    // identity" for a recovery identity that is not hash-shaped, "write
    // mutation id" for a mutation ID that is not a token of at most 160
    // characters.
    static std::string assemblyID(const std::string& checkoutID, const std::string& recoveryIdentityHash,
                                  const std::string& mutationID);
};

struct TrustedWriteAssemblyPersistedChunk;

// Where a chunk offered to an existing assembly goes.
enum class TrustedWriteAssemblyChunkPlacement {
    next,    // the chunk the assembly expects: to be published, then the state updated
    replay,  // an index already accepted: the stored chunk file must equal the chunk's
};

// Everything an assembly is bound to, and its progress; its digest is the
// state hash.
struct TrustedWriteAssemblyStateIdentity {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string assemblyID;
    std::string recoveryIdentityHash;
    std::string scopeBindingHash;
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
    std::uint64_t startOffset = 0;
    std::int64_t totalBytes = 0;
    std::int64_t nextChunkIndex = 0;  // the number of chunks accepted
    std::int64_t coveredBytes = 0;
    std::vector<std::string> chunkDigests;  // of each accepted chunk, in index order

    Json toJson() const;
    static TrustedWriteAssemblyStateIdentity fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedWriteAssemblyStateIdentity& record);
    friend bool operator==(const TrustedWriteAssemblyStateIdentity&,
                           const TrustedWriteAssemblyStateIdentity&) = default;

    std::string digest() const;

    // The state a new assembly starts with, its per-write fields copied from
    // its first chunk, which must be chunk 0 (conflict "write chunk gap").
    static TrustedWriteAssemblyStateIdentity initial(const std::string& checkoutID, const std::string& assemblyID,
                                                     const TrustedProjectionWriteAssemblyChunk& first);

    // A chunk that differs from the state in what binds it (checkout,
    // assembly, recovery identity, scope, owner mount and lease, view,
    // mutation, file, handle, open, inode, base version or total size; not
    // its times or offset) throws requestReplayMismatch.
    void requireBinding(const std::string& checkoutID, const std::string& assemblyID,
                        const TrustedProjectionWriteAssemblyChunk& chunk) const;

    // Where `chunk` goes in this assembly: its binding first (above), then
    // an index beyond the next one is conflict "write chunk gap". The next
    // chunk must start where the covered bytes end (limitExceeded "write
    // offset", conflict "write chunk offset"), stay within the total
    // (limitExceeded "write assembly bytes") and be final exactly when it
    // completes the range, and a complete assembly takes none (conflict
    // "write chunk completion"); the state after it must fit the state file
    // read bound, as encoded (limitExceeded "write assembly chunks").
    TrustedWriteAssemblyChunkPlacement placement(const std::string& checkoutID, const std::string& assemblyID,
                                                 const TrustedProjectionWriteAssemblyChunk& chunk) const;

    // The state after the next chunk, persisted as `chunk`, was accepted.
    TrustedWriteAssemblyStateIdentity appending(const TrustedWriteAssemblyPersistedChunk& chunk) const;
};

// "state.json" of an assembly directory, replaced as a mutable record.
struct TrustedWriteAssemblyState {
    static constexpr const char* fileName = "state.json";
    static constexpr std::int64_t fileReadBound = 131072;

    TrustedWriteAssemblyStateIdentity identity;
    std::string stateHash;

    Json toJson() const;
    static TrustedWriteAssemblyState fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedWriteAssemblyState& record);
    friend bool operator==(const TrustedWriteAssemblyState&, const TrustedWriteAssemblyState&) = default;

    // The state of `identity` with its hash.
    static TrustedWriteAssemblyState sealing(TrustedWriteAssemblyStateIdentity identity);

    // The length of the canonical JSON of the state of `identity` with
    // `stateHash`, without encoding it.
    static std::uint64_t encodedSize(const TrustedWriteAssemblyStateIdentity& identity, std::string_view stateHash);

    // The checks of a state file read from the store of `checkoutID`.
    // Throws TrustedViewStoreError corruptStore "write assembly state",
    // "write assembly owner" or "write assembly lifetime".
    void validate(const std::string& checkoutID, const TrustedViewStoreLimits& limits) const;

    TrustedProjectionWriteAssemblyReceipt receipt() const;
};

// One "chunk-<index>.json" of an assembly directory, published once as an
// immutable file.
struct TrustedWriteAssemblyPersistedChunk {
    static constexpr std::int64_t schemaVersion = 1;
    // Bytes a chunk file is read with beyond the store's `maximumReadBytes`.
    static constexpr std::int64_t fileReadAllowance = 8192;

    std::int64_t version = schemaVersion;
    std::int64_t chunkIndex = 0;
    std::uint64_t offset = 0;
    std::int64_t totalBytes = 0;
    Bytes bytes;  // written in standard Base64 with padding
    bool finalChunk = false;
    std::string chunkDigest;  // SHA-256 of the raw bytes

    Json toJson() const;
    static TrustedWriteAssemblyPersistedChunk fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp):
    // a store opening reads every live chunk file, and staging writes one.
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedWriteAssemblyPersistedChunk& record);
    friend bool operator==(const TrustedWriteAssemblyPersistedChunk&,
                           const TrustedWriteAssemblyPersistedChunk&) = default;

    // The chunk file of an accepted chunk: its index, offset, total, bytes
    // and finality, and the digest of its bytes. For the next chunk of an
    // assembly these are the state's next index and the end of its covered
    // bytes; for a replayed one, what the stored file of that index holds.
    static TrustedWriteAssemblyPersistedChunk of(const TrustedProjectionWriteAssemblyChunk& chunk);

    // "chunk-" and the index as sixteen lowercase hexadecimal digits, ".json".
    static std::string fileName(std::int64_t chunkIndex);

    // The most bytes a chunk file is read with.
    static std::int64_t fileReadBound(const TrustedViewStoreLimits& limits);

    // The length of the canonical JSON of a chunk file with these fields and
    // `byteCount` bytes, without encoding it.
    static std::uint64_t encodedSize(std::int64_t version, std::int64_t chunkIndex, std::uint64_t offset,
                                     std::int64_t totalBytes, std::uint64_t byteCount, bool finalChunk);

    // The checks of chunk file `expectedIndex` read from the store. Throws
    // TrustedViewStoreError corruptStore "write assembly chunk".
    void validate(std::int64_t expectedIndex, const TrustedViewStoreLimits& limits) const;

    // A replayed chunk is the stored one again, else requestReplayMismatch.
    void requireReplayOf(const TrustedProjectionWriteAssemblyChunk& chunk) const;
};

// The checks of the assembly directory named `directoryName` in the store of
// `checkoutID`: its state, as read from "state.json", its entry names, as
// listed with a bound of the state's `nextChunkIndex` plus 3 entries, and its
// chunk files, each read by `readChunk` with the chunk file read bound. The
// state's own checks come first, then (all corruptStore) "write assembly
// identity" for a state of another assembly, the chunk file checks of each
// recorded chunk, "write assembly sequence" for chunks that do not follow
// each other and the state, "write assembly orphan" for unrecorded entries
// other than the next chunk's file alone (which, as a chunk published before
// its state was updated, must read valid too), and "write assembly inventory"
// for names that still differ from the recorded ones or recorded lengths that
// do not add up to the covered bytes. A running offset at or beyond 2^63 is limitExceeded "write offset",
// a running byte total beyond the signed 64-bit range "write assembly bytes".
using TrustedWriteAssemblyChunkReader = std::function<TrustedWriteAssemblyPersistedChunk(std::int64_t chunkIndex)>;
void validateWriteAssemblyDirectory(const std::string& directoryName, const TrustedWriteAssemblyState& state,
                                    const std::vector<std::string>& entryNames,
                                    const TrustedWriteAssemblyChunkReader& readChunk, const std::string& checkoutID,
                                    const TrustedViewStoreLimits& limits);

// The checks of an assembly directory from its state and its entry names
// alone, without reading a chunk file: the state's own checks, "write
// assembly identity", "write assembly orphan" and "write assembly inventory"
// as above, the next chunk's file accepted by its name. Staging and reaping
// judge the area this way; chunk contents are proven in full where they are
// consumed and when the store opens.
void validateWriteAssemblyInventory(const std::string& directoryName, const TrustedWriteAssemblyState& state,
                                    const std::vector<std::string>& entryNames, const std::string& checkoutID,
                                    const TrustedViewStoreLimits& limits);

// The names an assembly directory holds: "state.json", the recorded chunk
// files and at most the next chunk's file, which `readExtraChunk`, when
// given, must read as a valid chunk; corruptStore "write assembly orphan" or
// "write assembly inventory" otherwise.
void requireWriteAssemblyNames(const TrustedWriteAssemblyState& state, const std::vector<std::string>& entryNames,
                               const TrustedWriteAssemblyChunkReader* readExtraChunk,
                               const TrustedViewStoreLimits& limits);
// The same for an assembly that has accepted `nextChunkIndex` chunks. Each
// name is judged by parsing it, so the check costs one pass over the names.
void requireWriteAssemblyNames(std::int64_t nextChunkIndex, const std::vector<std::string>& entryNames,
                               const TrustedWriteAssemblyChunkReader* readExtraChunk,
                               const TrustedViewStoreLimits& limits);

// What reaping and the area's budgets judge a live assembly by, as its
// checked state records it: owner, lifetime, size and progress. It holds no
// chunk digest, so a summary of every live assembly stays small.
struct TrustedWriteAssemblySummary {
    std::string assemblyID;
    std::optional<std::string> ownerMountID;
    std::optional<std::string> ownerLeaseID;
    std::optional<std::int64_t> createdAtMilliseconds;
    std::optional<std::int64_t> expiresAtMilliseconds;
    std::int64_t totalBytes = 0;
    std::int64_t nextChunkIndex = 0;

    static TrustedWriteAssemblySummary of(const TrustedWriteAssemblyState& state);
};

// The preimage of the request hash of a truncate or an assembled write.
struct ChunkedContentMutationRequestIdentity {
    static constexpr std::int64_t schemaVersion = 2;
    static constexpr const char* truncateOperation = "truncate";
    static constexpr const char* assembledWriteOperation = "assembled-write";

    std::int64_t version = schemaVersion;
    std::string requestID;
    TrustedProjectionViewCoordinate view;  // the authoritative base
    std::string logicalID;
    std::string expectedItemVersion;
    std::string operation;
    // The new length for a truncate; for an assembled write the larger of the
    // file's size and the end of the assembly's range.
    std::int64_t targetLength = 0;
    std::optional<std::string> assemblyID;         // assembled write only
    std::optional<std::string> assemblyStateHash;  // assembled write only
    TrustedNodeMetadata metadata;

    Json toJson() const;
    static ChunkedContentMutationRequestIdentity fromJson(const JsonView& view);
    friend bool operator==(const ChunkedContentMutationRequestIdentity&,
                           const ChunkedContentMutationRequestIdentity&) = default;

    // The request hash.
    std::string digest() const;
};

}  // namespace orvel::trusted_core::internal
