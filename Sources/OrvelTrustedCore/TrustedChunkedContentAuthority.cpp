/*
 * Stores content as chunk files plus one manifest file, each named by a SHA-256 hex digest and
 * placed in a subdirectory named by the digest's first two characters. storeStream cuts the source
 * into chunks, publishes each and reads it back, and only then publishes the manifest listing
 * their digests, so a reference is returned only after its manifest has been read again and
 * checked. verifyComplete goes the other way: from reference to manifest, from manifest to every
 * chunk, and from the chunk bytes back to the content digest. Sessions carry what calls can share,
 * such as open shard directories and a read-back buffer. A failed check throws, so no method hands
 * back partly checked content.
 */
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentStoreSession.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::crypto::bytesOf;
using platform::crypto::Sha256;
using platform::files::FileStat;
using platform::files::UniqueFd;

namespace {


// Uppercase is refused, which leaves each digest exactly one spelling and so one possible file
// name.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The body runs after the fields are set and calls maximumManifestBytes only for its range check.
// The result is dropped, but a limit below 1 or above largestMaximumObjectBytes throws, so no
// object exists with a limit that later size calculations would refuse.
TrustedChunkedContentAuthority::TrustedChunkedContentAuthority(std::filesystem::path chunksRoot,
                                                               std::filesystem::path manifestsRoot,
                                                               std::int64_t maximumObjectBytes,
                                                               FaultInjector faultInjector,
                                                               BufferObserver bufferObserver,
                                                               trusted_durability::TrustedDurabilityBarrier durabilityBarrier)
    : chunksRoot_(std::move(chunksRoot)),
      manifestsRoot_(std::move(manifestsRoot)),
      maximumObjectBytes_(maximumObjectBytes),
      faultInjector_(std::move(faultInjector)),
      bufferObserver_(std::move(bufferObserver)),
      durabilityBarrier_(std::move(durabilityBarrier)) {
    maximumManifestBytes(maximumObjectBytes);
}

// Does nothing when no injector was given. An exception thrown by the injector passes through to
// the caller of fire, which stops the store operation at exactly that step.
void TrustedChunkedContentAuthority::fire(TrustedViewStoreFailpoint failpoint) const {
    if (faultInjector_) {
        faultInjector_(failpoint);
    }
}

// Reports a label and a byte count to the optional observer; without one it does nothing.
void TrustedChunkedContentAuthority::observe(const char* label, std::int64_t count) const {
    if (bufferObserver_) {
        bufferObserver_(label, count);
    }
}

// Writes the high half of each byte first, so 0xA7 becomes "a7" and the text is twice as long as
// the digest. The lowercase digits match what isDigestText accepts.
std::string TrustedChunkedContentAuthority::digestHex(ByteView digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const auto byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Turns pairs of hex digits into bytes: "a7" gives 10 * 16 + 7 = 167. It doesn't report malformed
// text: a pair with a non-hex character yields 0 and an unpaired last character is ignored.
// readAndValidateManifest therefore runs isDigestText over the chunk digests before merkleRoot
// converts them.
Bytes TrustedChunkedContentAuthority::hexData(const std::string& text) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        bytes.push_back(high < 0 || low < 0 ? 0 : static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Accepts exactly 64 lowercase hex characters, the text form of a 32-byte SHA-256 digest. Such a
// text has no slash or dot, so it can only name an entry directly inside the directory it is
// looked up in.
bool TrustedChunkedContentAuthority::isDigestText(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHex);
}

// Upper limit for an encoded manifest, used both when writing and when reading so that the two
// agree. It grants 8192 bytes plus 96 per chunk, with the chunk part never below 8192: up to 85
// chunks gives 16384, while 100 chunks gives 8192 + 9600 = 17792.
std::int64_t TrustedChunkedContentAuthority::maximumManifestBytes(std::int64_t maximumObjectBytes) {
    if (maximumObjectBytes < 1 || maximumObjectBytes > largestMaximumObjectBytes) {
        throw TrustedViewStoreError::invalidInput("D3 maximum manifest object bytes");
    }
    // Rounds up, so a last partial chunk counts as a whole one. The range check above has to come
    // first, since it bounds the sum in this line.
    const std::int64_t chunks = (maximumObjectBytes + chunkSize - 1) / chunkSize;
    return 8192 + std::max<std::int64_t>(8192, 96 * chunks);
}

// Number of chunks a content of this length must have: 0 for an empty content, 1 for chunkSize
// bytes, 2 for chunkSize + 1. A length outside 0 to maximumObjectBytes_ throws rather than being
// clamped.
std::int64_t TrustedChunkedContentAuthority::chunkCount(std::int64_t length) const {
    if (length < 0 || length > maximumObjectBytes_) {
        throw TrustedViewStoreError::limitExceeded("content chunk inventory");
    }
    return length == 0 ? 0 : (length + chunkSize - 1) / chunkSize;
}

// Every chunk is chunkSize long except possibly the last, which holds the remainder. For a
// logicalLength of 2 * chunkSize + 5, index 1 gives chunkSize and index 2 gives 5.
std::int64_t TrustedChunkedContentAuthority::expectedChunkLength(std::int64_t index,
                                                                 const TrustedContentManifest& manifest) const {
    if (index < 0 || index >= static_cast<std::int64_t>(manifest.chunkDigests.size())) {
        throw TrustedViewStoreError::corruptStore("content chunk index");
    }
    // The index is bounded before it is multiplied by chunkSize in the next step.
    if (index >= TrustedChunkedContentAuthority::maximumChunkIndex) {
        throw TrustedViewStoreError::limitExceeded("content chunk offset");
    }
    const std::int64_t start = index * chunkSize;
    // A chunk starting at or past the end of the content would have no bytes, which means the
    // manifest lists more digests than its length allows. Throwing here also keeps the returned
    // length at 1 or more, as readVerifiedChunkInto requires.
    if (start >= manifest.logicalLength) {
        throw TrustedViewStoreError::corruptStore("content chunk inventory");
    }
    return std::min(manifest.logicalLength - start, chunkSize);
}

// Builds one digest over the ordered chunk digests, separate from the digest of the content bytes.
// Leaves, inner nodes and the root each get their own label, so a hash made for one role is not
// the input of another. These labels, and the decimal numbers in them, are part of the stored
// result: changing one makes existing manifests fail validation.
std::string TrustedChunkedContentAuthority::merkleRoot(std::int64_t logicalLength,
                                                       const std::vector<std::string>& chunkDigests) const {
    const std::int64_t count = chunkCount(logicalLength);
    if (static_cast<std::int64_t>(chunkDigests.size()) != count) {
        throw TrustedViewStoreError::corruptStore("content Merkle inventory");
    }
    // With no chunks there is no level to reduce, and level.front() below would have no element,
    // so the empty content gets a labelled digest of its own.
    if (count == 0) {
        return Sha256::hex("quillbank-content-v2-empty:" + std::to_string(logicalLength));
    }
    // Many small hashes in a row: hashParts reuses one digest context for all.
    std::vector<platform::crypto::Sha256Digest> level;
    level.reserve(chunkDigests.size());
    for (std::size_t i = 0; i < chunkDigests.size(); ++i) {
        // The position goes into the leaf, so swapping two chunks, or repeating one at another
        // index, changes the root.
        const std::string label = "quillbank-content-v2-leaf:" + std::to_string(i) + ":";
        const Bytes digest = hexData(chunkDigests[i]);
        level.push_back(Sha256::hashParts({bytesOf(label), ByteView(digest)}));
    }
    const ByteView nodeLabel = bytesOf("quillbank-content-v2-node:");
    // Halves the level until one digest is left. An odd last digest moves up unchanged instead of
    // being paired with itself: leaves a, b, c become node(a, b), c and then node(node(a, b), c).
    while (level.size() > 1) {
        std::vector<platform::crypto::Sha256Digest> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t j = 0; j < level.size(); j += 2) {
            if (j + 1 < level.size()) {
                next.push_back(Sha256::hashParts({nodeLabel, level[j].view(), level[j + 1].view()}));
            } else {
                next.push_back(level[j]);
            }
        }
        level = std::move(next);
    }
    // Binds the length and the chunk size into the root, so the same leaves under another length
    // give another root. A single-chunk content skips the loop and its leaf goes straight into
    // this step.
    const std::string rootLabel =
        "quillbank-content-v2-root:" + std::to_string(logicalLength) + ":" + std::to_string(chunkSize) + ":";
    return Sha256::hashParts({bytesOf(rootLabel), level.front().view()}).hex();
}

// Checks the form of a reference without touching the disk: schema, length range, chunk size and
// the three digest texts. Later code relies on it, because the manifest digest is then used as a
// directory and file name and the length is compared with the manifest's.
void TrustedChunkedContentAuthority::validate(const TrustedContentReference& reference) const {
    const bool ok = reference.version == TrustedContentReference::schemaVersion &&
                    reference.format == TrustedContentReference::schemaFormat && reference.logicalLength >= 0 &&
                    reference.logicalLength <= maximumObjectBytes_ && reference.chunkSize == chunkSize &&
                    isDigestText(reference.manifestDigest) && isDigestText(reference.contentDigest) &&
                    isDigestText(reference.merkleRootDigest);
    if (!ok) {
        throw TrustedViewStoreError::corruptObject(reference.manifestDigest);
    }
}

// Common write path for chunks and manifests. The shard directory is created first, because the
// file is then published by name relative to its open descriptor. The session's durable state is
// passed along so that calls sharing a session share it too.
void TrustedChunkedContentAuthority::publish(const std::filesystem::path& shard, const std::string& name,
                                             ByteView bytes, StoreSession& session) const {
    const auto& barrier = durabilityBarrier_;
    fire(TrustedViewStoreFailpoint::beforeImmutableWrite);
    TrustedStoreDisk::createDirectory(shard, 0700, barrier, {}, session.durable);
    UniqueFd fd(TrustedStoreDisk::openDirectory(shard));
    try {
        trusted_durability::TrustedImmutableFilePublication::renameNewOrRepairExact(bytes, fd.get(), name, barrier,
                                                                                   [] {});
    } catch (const trusted_durability::TrustedImmutableFilePublicationError&) {
        throw TrustedViewStoreError::corruptStore("immutable identity collision");
    }
}

// Stores one chunk with a session that lasts for this call. The digest comes from the caller, and
// the read-back hashes the stored file, so a digest that doesn't belong to these bytes ends in an
// exception.
void TrustedChunkedContentAuthority::storeChunk(ByteView chunk, const std::string& digest) const {
    if (chunk.empty() || static_cast<std::int64_t>(chunk.size()) > chunkSize) {
        throw TrustedViewStoreError::corruptStore("content chunk length");
    }
    StoreSession session;
    publish(chunksRoot_ / digest.substr(0, 2), digest, chunk, session);
    fire(TrustedViewStoreFailpoint::afterContentChunkDurable);
    readVerifiedChunk(digest, static_cast<std::int64_t>(chunk.size()));
}

// Variant for chunks that carry their own digest. The read-back compares the file with the bytes
// still in memory instead of hashing again, and reuses the session's readBack buffer from chunk to
// chunk.
void TrustedChunkedContentAuthority::storeChunk(const HashedChunk& chunk, StoreSession& session) const {
    const ByteView bytes = chunk.bytes();
    if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > chunkSize) {
        throw TrustedViewStoreError::corruptStore("content chunk length");
    }
    publish(chunksRoot_ / chunk.digest().substr(0, 2), chunk.digest(), bytes, session);
    fire(TrustedViewStoreFailpoint::afterContentChunkDurable);
    readVerifiedChunkInto(chunk.digest(), static_cast<std::int64_t>(bytes.size()), session.readBack, &bytes);
}

TrustedContentReference TrustedChunkedContentAuthority::storeManifest(std::int64_t logicalLength,
                                                                      const std::vector<std::string>& chunkDigests,
                                                                      const std::string& contentDigest) const {
    StoreSession session;
    return storeManifest(logicalLength, chunkDigests, contentDigest, session);
}

// Computes the root, publishes the canonical encoding under its own digest, and returns a
// reference that has passed a full manifest read. The chunk files aren't opened here; storeStream
// has stored them before it calls this.
TrustedContentReference TrustedChunkedContentAuthority::storeManifest(std::int64_t logicalLength,
                                                                      const std::vector<std::string>& chunkDigests,
                                                                      const std::string& contentDigest,
                                                                      StoreSession& session) const {
    TrustedContentManifest manifest;
    manifest.logicalLength = logicalLength;
    manifest.chunkDigests = chunkDigests;
    manifest.contentDigest = contentDigest;
    manifest.merkleRootDigest = merkleRoot(logicalLength, chunkDigests);
    const std::string bytes = TrustedCanonical::encode(manifest);
    // Checked before publishing, with the same limit the reader applies, so no manifest is written
    // that could not be read back.
    if (static_cast<std::int64_t>(bytes.size()) > maximumManifestBytes(maximumObjectBytes_)) {
        throw TrustedViewStoreError::limitExceeded("content manifest bytes");
    }
    const std::string digest = Sha256::hex(bytes);
    publish(manifestsRoot_ / digest.substr(0, 2), digest, platform::crypto::bytesOf(bytes), session);
    fire(TrustedViewStoreFailpoint::afterContentManifestDurable);
    // Version, format and chunk size are not assigned here and come from the type's defaults;
    // validate checks them during the read below.
    TrustedContentReference reference;
    reference.manifestDigest = digest;
    reference.contentDigest = contentDigest;
    reference.merkleRootDigest = manifest.merkleRootDigest;
    reference.logicalLength = logicalLength;
    // The returned manifest is dropped; the call is made for its checks, and an exception from it
    // keeps the reference from being returned.
    readAndValidateManifest(reference);
    return reference;
}

// Adapts a buffer in memory to the callback storeStream expects. The callback copies the requested
// range, and the view must stay valid until the call returns.
TrustedContentReference TrustedChunkedContentAuthority::storeBytes(ByteView bytes) const {
    const auto total = static_cast<std::int64_t>(bytes.size());
    observe("source-bytes", total);
    return storeStream(total, [&](std::int64_t offset, std::int64_t count) -> Bytes {
        // storeStream ends with a probe at offset total. This answers it with an empty piece; the
        // end > total check below would otherwise turn the probe into an error.
        if (offset >= total) {
            return {};
        }
        if (offset < 0 || count < 0) {
            throw TrustedViewStoreError::invalidInput("source byte range");
        }
        std::int64_t end = 0;
        if (__builtin_add_overflow(offset, count, &end)) {
            throw TrustedViewStoreError::limitExceeded("source byte range");
        }
        if (end > total) {
            throw TrustedViewStoreError::corruptStore("source byte range");
        }
        return Bytes(bytes.begin() + offset, bytes.begin() + end);
    });
}

// Stores a source of declared length while holding one chunk at a time. The callback receives an
// absolute offset and a maximum count, and may return fewer bytes than asked, but not none before
// the declared end. If a later step throws, chunks already published stay in the store, but no
// reference is returned.
TrustedContentReference TrustedChunkedContentAuthority::storeStream(std::int64_t logicalLength,
                                                                    const ReadCallback& read) const {
    if (logicalLength < 0 || logicalLength > maximumObjectBytes_) {
        throw TrustedViewStoreError::limitExceeded("object bytes");
    }
    Sha256 content;
    const std::int64_t count = chunkCount(logicalLength);
    std::vector<std::string> digests;
    digests.reserve(static_cast<std::size_t>(count));
    StoreSession session;
    Bytes chunk;
    std::int64_t position = 0;
    while (position < logicalLength) {
        // A length of chunkSize + 3 makes two rounds, wanting chunkSize and then 3 bytes. A length
        // of 0 makes none and goes directly to the probe below.
        const std::int64_t want = std::min(logicalLength - position, chunkSize);
        chunk.clear();
        chunk.reserve(static_cast<std::size_t>(want));
        observe("content-chunk", want);
        while (static_cast<std::int64_t>(chunk.size()) < want) {
            const std::int64_t held = static_cast<std::int64_t>(chunk.size());
            // Asks only for what the chunk still lacks, capped at streamPiece. If 10 bytes are
            // wanted and the first piece brings 4, the next request is for at most 6, at position
            // + 4.
            const std::int64_t ask = std::min(want - held, streamPiece);
            std::int64_t at = 0;
            if (__builtin_add_overflow(position, held, &at)) {
                throw TrustedViewStoreError::limitExceeded("content stream offset");
            }
            const Bytes piece = read(at, ask);
            // An empty piece means the source ended before its declared length, and would also
            // keep this loop from ever finishing. A piece longer than asked would push the chunk
            // past its size.
            if (piece.empty() || static_cast<std::int64_t>(piece.size()) > ask) {
                throw TrustedViewStoreError::corruptStore("content stream length");
            }
            observe("stream-piece", static_cast<std::int64_t>(piece.size()));
            chunk.insert(chunk.end(), piece.begin(), piece.end());
        }
        // The running hash is handed in with every chunk, in order, and finalised once after the
        // loop to give the digest of the whole content.
        const HashedChunk hashed = HashedChunk::of(ByteView(chunk), content);
        storeChunk(hashed, session);
        digests.push_back(hashed.digest());
        position += static_cast<std::int64_t>(chunk.size());
    }
    // Asks for one byte past the declared end. Any answer means the source is longer than stated,
    // and the manifest is then not written.
    if (!read(logicalLength, 1).empty()) {
        throw TrustedViewStoreError::corruptStore("content stream overflow");
    }
    return storeManifest(logicalLength, digests, content.finalize().hex(), session);
}

TrustedContentManifest TrustedChunkedContentAuthority::readAndValidateManifest(
    const TrustedContentReference& reference) const {
    VerificationSession session;
    return readAndValidateManifest(reference, session);
}

// Returns a descriptor owned by the session, so callers must not close it or use it after the
// session ends. Each shard is opened once and then found by its two-character name.
int TrustedChunkedContentAuthority::manifestShardOf(const std::string& digest, VerificationSession& session) const {
    // The shard is opened below the manifest store's directory, which the
    // session walked to and proved once.
    if (!session.manifests.valid()) {
        session.manifests.reset(TrustedStoreDisk::openDirectory(manifestsRoot_));
    }
    const std::string shardName = digest.substr(0, 2);
    auto shard = session.manifestShards.find(shardName);
    if (shard == session.manifestShards.end()) {
        shard = session.manifestShards
                    .emplace(shardName, TrustedStoreDisk::openChildDirectory(session.manifests.get(), shardName))
                    .first;
    }
    return shard->second.get();
}

TrustedContentManifest TrustedChunkedContentAuthority::readAndValidateManifest(const TrustedContentReference& reference,
                                                                              VerificationSession& session) const {
    return readAndValidateManifest(reference, session, nullptr);
}

// Reads the manifest a reference names and accepts it only if bytes, digest, fields and chunk list
// all agree. Failures after validate has passed surface as corruptObject carrying the manifest
// digest, whatever their cause. When identity is given, it is filled before the content is
// checked, so it has meaning only if the call returns.
TrustedContentManifest TrustedChunkedContentAuthority::readAndValidateManifest(
    const TrustedContentReference& reference, VerificationSession& session,
    std::optional<TrustedStoredFileIdentity>* identity) const {
    validate(reference);
    const std::string& digest = reference.manifestDigest;
    const auto corruptManifest = [&] { return TrustedViewStoreError::corruptObject(digest); };
    Bytes bytes;
    std::optional<TrustedContentManifest> decoded;
    try {
        const std::int64_t limit = maximumManifestBytes(maximumObjectBytes_);
        const int shard = manifestShardOf(digest, session);
        // The identity of a proof is the very file read, as its descriptor
        // stats before the read.
        platform::files::FileStat opened;
        // Tells the read whether the session's preflight already covers this digest for exactly
        // this file identity. Without preflight data the answer is no.
        const auto checkedAtOpening = [&](const platform::files::FileStat& status) {
            return session.preflighted != nullptr &&
                   session.preflighted->take(TrustedPreflightedContentFiles::Kind::manifest, digest,
                                             TrustedStoredFileIdentity::of(status));
        };
        bytes = TrustedStoreDisk::readRegularSingleLink(shard, digest, limit, 0400, opened, checkedAtOpening);
        if (identity != nullptr) {
            *identity = TrustedStoredFileIdentity::of(opened);
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The exact decoder is tried first. If it gives no result, the general decoder runs and
        // its value must encode back to the same text, so a manifest with equal meaning but
        // different bytes is refused.
        decoded = TrustedCanonical::decodeExact<TrustedContentManifest>(text);
        if (!decoded) {
            decoded.emplace(TrustedCanonical::decode<TrustedContentManifest>(text));
            if (TrustedCanonical::encode(*decoded) != text) {
                throw corruptManifest();
            }
        }
    } catch (const std::exception&) {
        throw corruptManifest();
    }
    const TrustedContentManifest& manifest = *decoded;
    // The digest ties the bytes to the file name, and the field comparisons tie them to the
    // reference, so a sound manifest of another content is refused as well.
    if (Sha256::hex(ByteView(bytes)) != digest || manifest.version != 2 ||
        manifest.algorithm != "sha256" || manifest.logicalLength != reference.logicalLength ||
        manifest.chunkSize != chunkSize || manifest.contentDigest != reference.contentDigest ||
        manifest.merkleRootDigest != reference.merkleRootDigest) {
        throw corruptManifest();
    }
    // The length now equals the one validate has bounded, so chunkCount won't throw its limit
    // error here. The digest texts must be checked before merkleRoot, whose hex conversion doesn't
    // reject bad characters.
    if (static_cast<std::int64_t>(manifest.chunkDigests.size()) != chunkCount(manifest.logicalLength) ||
        !std::all_of(manifest.chunkDigests.begin(), manifest.chunkDigests.end(), isDigestText)) {
        throw corruptManifest();
    }
    if (merkleRoot(manifest.logicalLength, manifest.chunkDigests) != manifest.merkleRootDigest) {
        throw corruptManifest();
    }
    return manifest;
}

Bytes TrustedChunkedContentAuthority::readVerifiedChunk(const std::string& digest, std::int64_t expectedLength) const {
    Bytes bytes;
    readVerifiedChunkInto(digest, expectedLength, bytes, nullptr);
    return bytes;
}

void TrustedChunkedContentAuthority::readVerifiedChunkInto(const std::string& digest, std::int64_t expectedLength,
                                                           Bytes& bytes, const ByteView* expected) const {
    readVerifiedChunkInto(digest, expectedLength, bytes, expected, nullptr);
}

namespace {

// The chunk store's shard directory of `digest`, opened by path.
UniqueFd openChunkShard(const std::filesystem::path& chunksRoot, const std::string& digest) {
    const std::filesystem::path shardPath = chunksRoot / digest.substr(0, 2);
    // O_NOFOLLOW covers only the last path component, and O_DIRECTORY demands a directory. A
    // failure of any kind, a missing shard included, is reported as corruption of the requested
    // object.
    UniqueFd opened(::open(shardPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) {
        throw TrustedViewStoreError::corruptObject(digest);
    }
    return opened;
}

}  // namespace

// Chunk counterpart of manifestShardOf: the session owns the descriptor, and chunks sharing their
// first two digits reuse one opening.
int TrustedChunkedContentAuthority::chunkShardOf(const std::string& digest, VerificationSession& session) const {
    const std::string shardName = digest.substr(0, 2);
    auto kept = session.chunkShards.find(shardName);
    if (kept == session.chunkShards.end()) {
        kept = session.chunkShards.emplace(shardName, openChunkShard(chunksRoot_, digest)).first;
    }
    return kept->second.get();
}

// Opens the chunk, checks its metadata, reads it whole, checks that the file did not change
// meanwhile, and finally proves the bytes. With expected set, the proof is a comparison with those
// bytes; otherwise it is the digest. The buffer and identity are written before the last checks,
// so neither may be used after an exception.
void TrustedChunkedContentAuthority::readVerifiedChunkInto(const std::string& digest, std::int64_t expectedLength,
                                                           Bytes& bytes, const ByteView* expected,
                                                           VerificationSession* session,
                                                           std::optional<TrustedStoredFileIdentity>* identity) const {
    if (!isDigestText(digest)) {
        throw TrustedViewStoreError::invalidInput("content chunk digest");
    }
    if (expectedLength < 1 || expectedLength > chunkSize) {
        throw TrustedViewStoreError::corruptObject(digest);
    }
    const auto corruptChunk = [&] { return TrustedViewStoreError::corruptObject(digest); };
    // Declared outside the branch because shard is only a number: the descriptor behind it has to
    // stay open until openat has used it.
    UniqueFd ownShard;
    int shard = -1;
    if (session != nullptr) {
        shard = chunkShardOf(digest, *session);
    } else {
        ownShard = openChunkShard(chunksRoot_, digest);
        shard = ownShard.get();
    }
    // O_NONBLOCK keeps the open from waiting if the name turns out to be a FIFO, which the
    // regular-file check then refuses. O_NOFOLLOW refuses a symbolic link.
    UniqueFd file(::openat(shard, digest.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        throw corruptChunk();
    }
    // Its flags are checked and compared; its generation is never read.
    FileStat first;
    // A chunk must be a regular file with one link, owned by the effective user, with mode 0400
    // and no file flags. Where the platform reports no flags, the missing value counts as 0.
    if (platform::files::statDescriptorWithFlags(file.get(), first) != 0 || !first.isRegular() ||
        first.linkCount != 1 ||
        first.owner != ::geteuid() || first.permissions() != 0400 || first.flags.value_or(0) != 0 ||
        first.size > chunkSize) {
        throw corruptChunk();
    }
    // The opening's checks of the very file, unchanged since, stand for
    // these.
    const bool checkedAtOpening = session != nullptr && session->preflighted != nullptr &&
                                  session->preflighted->take(TrustedPreflightedContentFiles::Kind::chunk, digest,
                                                             TrustedStoredFileIdentity::of(first));
    if (!checkedAtOpening) {
        try {
            TrustedStoreDisk::rejectExtendedACLOfRegularFile(file.get());
            trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(file.get());
        } catch (const std::exception&) {
            throw corruptChunk();
        }
    }
    // Compared before the buffer is sized and read, so a file of the wrong length costs no read.
    if (first.size != expectedLength) {
        throw corruptChunk();
    }
    if (identity != nullptr) {
        *identity = TrustedStoredFileIdentity::of(first);
    }
    observe("verified-chunk", expectedLength);
    bytes.resize(static_cast<std::size_t>(expectedLength));
    FileStat second;
    // The second stat must match the first, so a file that was modified, relinked or given other
    // metadata during the read is refused. A short read fails in the same condition.
    if (TrustedStoreDisk::preadExact(file.get(), bytes.data(), expectedLength, 0) != expectedLength ||
        platform::files::statDescriptorWithFlags(file.get(), second) != 0 || second.device != first.device ||
        second.inode != first.inode || second.owner != first.owner || second.group != first.group ||
        second.mode != first.mode || second.linkCount != first.linkCount || second.size != expectedLength ||
        second.flags != first.flags || second.modificationTime != first.modificationTime ||
        second.statusChangeTime != first.statusChangeTime) {
        throw corruptChunk();
    }
    // The four-iterator form of std::equal also compares lengths, so a shorter expected view can't
    // match as a prefix.
    const bool intact = expected != nullptr
                            ? std::equal(bytes.begin(), bytes.end(), expected->begin(), expected->end())
                            : Sha256::hash(ByteView(bytes)).hex() == digest;
    if (!intact) {
        throw corruptChunk();
    }
}

void TrustedChunkedContentAuthority::verifyComplete(const TrustedContentReference& reference) const {
    VerificationSession session;
    verifyComplete(reference, session);
}

// Proves a whole content, or accepts an earlier proof whose files still have the same identities.
// The session keeps shard descriptors open across the manifest and all chunks, and across several
// calls if the caller reuses it.
void TrustedChunkedContentAuthority::verifyComplete(const TrustedContentReference& reference,
                                                    VerificationSession& session) const {
    // Null when there is no memo or it isn't remembering; then no identities are collected and the
    // full check runs every time.
    TrustedVerifiedContentMemo* const proofs =
        session.proofs && session.proofs->remembering() ? session.proofs.get() : nullptr;
    if (proofs != nullptr) {
        if (const auto proof = proofs->proofOf(reference); proof && stillProved(*proof, session)) {
            return;
        }
    }
    // The moment before any identity of the proof is taken.
    const platform::files::FileTime observedAt =
        proofs != nullptr ? TrustedStoredFileIdentity::fileClockNow() : platform::files::FileTime{};
    std::optional<TrustedStoredFileIdentity> manifestIdentity;
    const TrustedContentManifest manifest =
        readAndValidateManifest(reference, session, proofs != nullptr ? &manifestIdentity : nullptr);
    std::vector<TrustedStoredFileIdentity> chunkIdentities;
    // A content of one chunk is that chunk's bytes, whose digest the read
    // has just proved to be the chunk's: its content digest is that digest,
    // and its bytes are not hashed a second time.
    const bool oneChunk = manifest.chunkDigests.size() == 1;
    std::optional<Sha256> content;
    if (!oneChunk) {
        content.emplace();
    }
    Bytes chunk;
    for (std::size_t i = 0; i < manifest.chunkDigests.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        std::optional<TrustedStoredFileIdentity> chunkIdentity;
        // One buffer serves all chunks. The length is derived from the manifest, so a chunk that
        // is intact but has the wrong size for its position is refused.
        readVerifiedChunkInto(manifest.chunkDigests[i], expectedChunkLength(index, manifest), chunk, nullptr,
                              &session, proofs != nullptr ? &chunkIdentity : nullptr);
        if (chunkIdentity) {
            chunkIdentities.push_back(*chunkIdentity);
        }
        if (content) {
            content->update(ByteView(chunk));
        }
    }
    // front() is reached only when there is exactly one chunk. An empty content does have a
    // hasher, which finalises over no bytes, so the empty list is never accessed.
    if ((content ? content->finalize().hex() : manifest.chunkDigests.front()) != manifest.contentDigest) {
        throw TrustedViewStoreError::corruptObject(reference.manifestDigest);
    }
    // Reached only after every check has passed, so a failed verification leaves no proof.
    // Identities were added in chunk order, one per digest even for repeated digests, which lets
    // stillProved pair them by index.
    if (proofs != nullptr && manifestIdentity) {
        proofs->remember({reference, *manifestIdentity, manifest.chunkDigests, std::move(chunkIdentities)},
                         observedAt);
    }
}

// Looks up the current identity of the manifest and of each chunk by name, without reading
// contents, and compares it with the recorded one. A missing, replaced or altered file gives
// false, as does any standard exception, and verifyComplete then does the full check, so this
// method itself never reports corruption.
bool TrustedChunkedContentAuthority::stillProved(const TrustedVerifiedContentMemo::Proof& proof,
                                                 VerificationSession& session) const {
    // A file that cannot be looked at now is read again, and refused as the
    // read refuses it.
    try {
        const std::string& manifestDigest = proof.reference.manifestDigest;
        if (TrustedStoredFileIdentity::ofName(manifestShardOf(manifestDigest, session), manifestDigest.c_str()) !=
            std::optional<TrustedStoredFileIdentity>(proof.manifest)) {
            return false;
        }
        for (std::size_t i = 0; i < proof.chunkDigests.size(); ++i) {
            const std::string& digest = proof.chunkDigests[i];
            if (TrustedStoredFileIdentity::ofName(chunkShardOf(digest, session), digest.c_str()) !=
                std::optional<TrustedStoredFileIdentity>(proof.chunks[i])) {
                return false;
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace orvel::trusted_core
