#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "OrvelTrustedCore/TrustedContentManifest.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedPreflightedContentFiles.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "OrvelTrustedCore/TrustedVerifiedContentMemo.hpp"
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

namespace orvel::trusted_core {

// The content store of one protected view store: immutable chunk files of at
// most 1 MiB named by their SHA-256, and one canonical manifest per object
// with the whole-content digest and a domain-separated Merkle root. Every
// read re-proves the file's metadata and digest (of a file the store's
// opening checked, unchanged since, its ACL and attributes are not checked
// again). Holds no mutable state; its
// owner serialises writers under the store lock.
class TrustedChunkedContentAuthority {
public:
    using FaultInjector = std::function<void(TrustedViewStoreFailpoint)>;
    using BufferObserver = std::function<void(const std::string&, std::int64_t)>;
    // (offset, count) -> at most `count` bytes, never asked for more than 256 KiB.
    using ReadCallback = std::function<Bytes(std::int64_t, std::int64_t)>;

    static constexpr std::int64_t chunkSize = 1048576;
    static constexpr std::int64_t streamPiece = 262144;
    static constexpr std::int64_t largestMaximumObjectBytes = 536870912;
    // Chunk indexes stay below 2^43, so an index times the chunk size fits 63 bits.
    static constexpr std::int64_t maximumChunkIndex = std::int64_t{1} << 43;

    // Throws invalidInput "D3 maximum manifest object bytes" for a maximum
    // outside 1 ... 512 MiB. Every chunk, manifest and shard directory is
    // made durable through `durabilityBarrier`.
    TrustedChunkedContentAuthority(
        std::filesystem::path chunksRoot, std::filesystem::path manifestsRoot, std::int64_t maximumObjectBytes,
        FaultInjector faultInjector = {}, BufferObserver bufferObserver = {},
        trusted_durability::TrustedDurabilityBarrier durabilityBarrier =
            trusted_durability::TrustedDurabilityBarrier::system());

    TrustedContentReference storeBytes(ByteView bytes) const;
    TrustedContentReference storeStream(std::int64_t logicalLength, const ReadCallback& read) const;
    TrustedContentManifest readAndValidateManifest(const TrustedContentReference& reference) const;
    void verifyComplete(const TrustedContentReference& reference) const;

    // What one caller's run of reads and verifications shares: the manifest
    // store's directory, walked to and proven once, and each shard directory
    // opened (and proven, for manifests) the first time it is met. Lives for
    // one call of the store that owns it, under its lock, never longer.
    class VerificationSession {
    public:
        VerificationSession() = default;
        VerificationSession(VerificationSession&&) = default;
        VerificationSession& operator=(VerificationSession&&) = default;

        // Completeness proofs of the session are taken from and kept in
        // `memo` while it has a span open (TrustedVerifiedContentMemo.hpp).
        void rememberProofsIn(std::shared_ptr<TrustedVerifiedContentMemo> memo) { proofs = std::move(memo); }
        // A chunk or manifest file `files` holds, found with the identity
        // it had when the store's opening checked its ACL and extended
        // attributes, is not checked for them again
        // (TrustedPreflightedContentFiles.hpp).
        void takeOpeningChecksFrom(std::shared_ptr<TrustedPreflightedContentFiles> files) {
            preflighted = std::move(files);
        }

    private:
        friend class TrustedChunkedContentAuthority;
        platform::files::UniqueFd manifests;
        std::map<std::string, platform::files::UniqueFd, std::less<>> manifestShards;
        std::map<std::string, platform::files::UniqueFd, std::less<>> chunkShards;
        std::shared_ptr<TrustedVerifiedContentMemo> proofs;
        std::shared_ptr<TrustedPreflightedContentFiles> preflighted;
    };
    // The same within a session.
    TrustedContentManifest readAndValidateManifest(const TrustedContentReference& reference,
                                                   VerificationSession& session) const;
    void verifyComplete(const TrustedContentReference& reference, VerificationSession& session) const;
    static std::int64_t maximumManifestBytes(std::int64_t maximumObjectBytes);

    // The bytes of [offset, offset + length) clipped at the object's end, from
    // whole verified chunks.
    Bytes readRange(const TrustedContentReference& reference, std::int64_t offset, std::int64_t length) const;
    // A new object from `base`: resized to `targetLength`, optionally with
    // [patchOffset, patchOffset + patchLength) overwritten from `readPatch`.
    // Untouched chunks are shared with the base.
    TrustedContentReference copyOnWrite(const TrustedContentReference& base, std::int64_t targetLength,
                                        std::optional<std::int64_t> patchOffset, std::int64_t patchLength,
                                        const ReadCallback& readPatch) const;

    // Building blocks, public so that their rules can be checked directly.
    std::int64_t chunkCount(std::int64_t length) const;
    std::int64_t expectedChunkLength(std::int64_t index, const TrustedContentManifest& manifest) const;
    void validate(const TrustedContentReference& reference) const;
    std::string merkleRoot(std::int64_t logicalLength, const std::vector<std::string>& chunkDigests) const;
    Bytes readVerifiedChunk(const std::string& digest, std::int64_t expectedLength) const;
    void storeChunk(ByteView chunk, const std::string& digest) const;
    TrustedContentReference storeManifest(std::int64_t logicalLength, const std::vector<std::string>& chunkDigests,
                                          const std::string& contentDigest) const;
    static std::string digestHex(ByteView digest);
    static Bytes hexData(const std::string& text);
    static bool isDigestText(const std::string& text);

    const std::filesystem::path& chunksRoot() const { return chunksRoot_; }
    const std::filesystem::path& manifestsRoot() const { return manifestsRoot_; }
    std::int64_t maximumObjectBytes() const { return maximumObjectBytes_; }

private:
    class StoreSession;
    class HashedChunk;

    void fire(TrustedViewStoreFailpoint failpoint) const;
    void observe(const char* label, std::int64_t count) const;
    void publish(const std::filesystem::path& shard, const std::string& name, ByteView bytes,
                 StoreSession& session) const;
    void storeChunk(const HashedChunk& chunk, StoreSession& session) const;
    TrustedContentReference storeManifest(std::int64_t logicalLength, const std::vector<std::string>& chunkDigests,
                                          const std::string& contentDigest, StoreSession& session) const;
    // Steps of readVerifiedChunk into `buffer`; the last step compares the
    // bytes with `expected` when given (bytes whose digest is `digest`), and
    // hashes them otherwise.
    void readVerifiedChunkInto(const std::string& digest, std::int64_t expectedLength, Bytes& buffer,
                               const ByteView* expected) const;
    // The same with the chunk's shard directory kept in `session`, and the
    // chunk file's identity before its bytes were read in `identity`.
    void readVerifiedChunkInto(const std::string& digest, std::int64_t expectedLength, Bytes& buffer,
                               const ByteView* expected, VerificationSession* session,
                               std::optional<TrustedStoredFileIdentity>* identity = nullptr) const;
    // readAndValidateManifest with the manifest file's identity before it
    // was read in `identity`.
    TrustedContentManifest readAndValidateManifest(const TrustedContentReference& reference,
                                                   VerificationSession& session,
                                                   std::optional<TrustedStoredFileIdentity>* identity) const;
    // The shard directories of a session, opened on first use.
    int manifestShardOf(const std::string& digest, VerificationSession& session) const;
    int chunkShardOf(const std::string& digest, VerificationSession& session) const;
    // Whether every file `proof` read still has the identity it had then.
    bool stillProved(const TrustedVerifiedContentMemo::Proof& proof, VerificationSession& session) const;

    std::filesystem::path chunksRoot_;
    std::filesystem::path manifestsRoot_;
    std::int64_t maximumObjectBytes_;
    FaultInjector faultInjector_;
    BufferObserver bufferObserver_;
    trusted_durability::TrustedDurabilityBarrier durabilityBarrier_;
};

}  // namespace orvel::trusted_core
