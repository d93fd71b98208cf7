/*
 * Exercises an on-disk content store that cuts bytes into 1 MiB chunks, keeps each chunk and each
 * manifest in a file named by its SHA-256, and binds the chunk list with a Merkle root. Stores go
 * in through storeBytes, storeStream, storeManifest or copyOnWrite, and the returned reference is
 * the handle for reading and verifying again. Failures are compared as text through outcomeOf, so
 * both the error kind and the object it names are fixed. Fault injectors cut a store short or
 * alter a file midway, and later checks work on the files left in the same temporary tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core {
namespace {

using platform::crypto::Sha256;
using test_support::TempTree;
using testing::outcomeOf;
namespace fs = std::filesystem;
using Authority = TrustedChunkedContentAuthority;
// Equals the store's chunk size. It is signed like the store's lengths and offsets, hence the
// casts where it serves as a container size.
constexpr std::int64_t kAuthorityMiB = 1048576;

// Deterministic filler, so an expected digest can be computed apart from the store. The i * 131
// term repeats every 256 bytes and i >> 12 shifts it every 4096, so the whole pattern repeats
// after exactly 1 MiB: full chunks of one content are equal and share a digest. A shorter result
// is a prefix of a longer one with the same seed, and different seeds differ from the first byte
// on (seed 1 starts with 7, seed 3 with 21).
Bytes authorityPatterned(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
    }
    return bytes;
}

// Rebuilds a leaf independently of merkleRoot. The decimal index is hashed in, so equal chunks at
// different positions still give different leaves: index 0 hashes "quillbank-content-v2-leaf:0:"
// before the digest data, index 1 the same text with a 1.
std::string leafHex(std::size_t index, const std::string& chunkDigest) {
    Sha256 leaf;
    leaf.update("quillbank-content-v2-leaf:" + std::to_string(index) + ":");
    leaf.update(platform::crypto::ByteView(Authority::hexData(chunkDigest)));
    return leaf.finalize().hex();
}

// Left and right are hashed in order, so swapping two different children changes the node. The
// prefix differs from the leaf and root prefixes, which keeps a value made for one role from
// passing for another.
std::string nodeHex(const std::string& left, const std::string& right) {
    Sha256 node;
    node.update(std::string_view("quillbank-content-v2-node:"));
    node.update(platform::crypto::ByteView(Authority::hexData(left)));
    node.update(platform::crypto::ByteView(Authority::hexData(right)));
    return node.finalize().hex();
}

// Ties the tree to the logical length and the chunk size, so the same chunk list under another
// length has another root. For a one-byte content the text part is
// "quillbank-content-v2-root:1:1048576:".
std::string rootHex(std::int64_t length, const std::string& top) {
    Sha256 root;
    root.update("quillbank-content-v2-root:" + std::to_string(length) + ":1048576:");
    root.update(platform::crypto::ByteView(Authority::hexData(top)));
    return root.finalize().hex();
}

// Gives each test its own store directory inside a temporary tree. The directory is shared by all
// authorities that a test makes through authority(), so one of them can find what another has
// stored, or left half done.
class ChunkStoreTest : public ::testing::Test {
protected:
    ChunkStoreTest() {
        // The mode is set explicitly afterwards, because create_directory applies the process
        // umask and the result would depend on the environment.
        fs::create_directory(base());
        ::chmod(base().c_str(), 0700);
    }
    fs::path base() const { return tree / "store"; }
    // Builds a new authority over the same two directories on each call, with a limit of 536870912
    // bytes, or 512 chunks. Without arguments it has neither fault injector nor observer, which is
    // how the crash tests get an undisturbed store for recovery.
    Authority authority(Authority::FaultInjector injector = {}, Authority::BufferObserver observer = {}) const {
        return Authority(base() / "content-chunks-v2", base() / "content-manifests-v2", 536870912,
                         std::move(injector), std::move(observer));
    }
    // A chunk lies in a shard directory named by the first two hex digits of its digest, with the
    // full digest as file name: "ab12..." is found at ab/ab12....
    fs::path chunkPath(const std::string& digest) const {
        return base() / "content-chunks-v2" / digest.substr(0, 2) / digest;
    }
    fs::path manifestPath(const std::string& digest) const {
        return base() / "content-manifests-v2" / digest.substr(0, 2) / digest;
    }
    TempTree tree;
};

TEST_F(ChunkStoreTest, ChunkBoundariesAndTheMerkleConstruction) {
    const auto store = authority();
    // Content without chunks has no leaf to start from, so its root is the hash of a fixed text
    // and does not go through rootHex.
    const std::string emptyRoot = Sha256::hex(std::string_view("quillbank-content-v2-empty:0"));
    struct Case {
        std::size_t size;
        std::size_t chunks;
    };
    // The sizes sit on and around chunk borders: 1048576 bytes fill one chunk exactly, 1048577 put
    // a single byte into a second, and 5 MiB - 3 leaves a fifth chunk of 1048573 bytes.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{kAuthorityMiB, 1}, Case{kAuthorityMiB + 1, 2}, Case{3 * kAuthorityMiB, 3},
                          Case{5 * kAuthorityMiB - 3, 5}}) {
        const Bytes bytes = authorityPatterned(c.size);
        const TrustedContentReference reference = store.storeBytes(bytes);
        const TrustedContentManifest manifest = store.readAndValidateManifest(reference);
        ASSERT_EQ(manifest.chunkDigests.size(), c.chunks) << c.size;
        EXPECT_EQ(reference.contentDigest, Sha256::hash(platform::crypto::ByteView(bytes)).hex());
        EXPECT_EQ(reference.logicalLength, static_cast<std::int64_t>(c.size));
        std::string expectedRoot;
        const auto& d = manifest.chunkDigests;
        // Neighbours pair up from the left, and an entry without a partner moves up a level
        // unchanged; it is neither doubled nor hashed again. With three chunks, leaf 2 therefore
        // joins the node of leaves 0 and 1 directly, and with one chunk the leaf itself is the
        // top.
        switch (c.chunks) {
            case 0: expectedRoot = emptyRoot; break;
            case 1: expectedRoot = rootHex(reference.logicalLength, leafHex(0, d[0])); break;
            case 2: expectedRoot = rootHex(reference.logicalLength, nodeHex(leafHex(0, d[0]), leafHex(1, d[1]))); break;
            case 3:
                expectedRoot = rootHex(reference.logicalLength,
                                       nodeHex(nodeHex(leafHex(0, d[0]), leafHex(1, d[1])), leafHex(2, d[2])));
                break;
            // Five leaves shrink to three entries and then to two; leaf 4 has no partner on either
            // level and is hashed into a node only at the last step.
            case 5: {
                const std::string left = nodeHex(nodeHex(leafHex(0, d[0]), leafHex(1, d[1])),
                                                 nodeHex(leafHex(2, d[2]), leafHex(3, d[3])));
                expectedRoot = rootHex(reference.logicalLength, nodeHex(left, leafHex(4, d[4])));
                break;
            }
        }
        EXPECT_EQ(reference.merkleRootDigest, expectedRoot) << c.size;
        EXPECT_EQ(outcomeOf([&] { store.verifyComplete(reference); }), "ok");
        // Empty content has no d[0] to look up. Its manifest is a file all the same, so the check
        // of the manifest's mode stays outside this condition.
        if (c.chunks > 0) {
            EXPECT_EQ(test_support::permissionsOf(chunkPath(d[0])), 0400u);
            EXPECT_EQ(test_support::permissionsOf(chunkPath(d[0]).parent_path()), 0700u);
        }
        EXPECT_EQ(test_support::permissionsOf(manifestPath(reference.manifestDigest)), 0400u);
    }
}

TEST_F(ChunkStoreTest, ManifestBytesAreCanonicalWithSortedKeys) {
    const auto store = authority();
    const auto reference = store.storeBytes(authorityPatterned(10));
    const std::string text = test_support::readFile(manifestPath(reference.manifestDigest));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test:
    // nothing, not even white space, may come before the first key.
    EXPECT_EQ(text.rfind("{\"algorithm\":\"sha256\",\"chunkDigests\":[\"", 0), 0u) << text;
    EXPECT_NE(text.find("\"chunkSize\":1048576,\"contentDigest\":\""), std::string::npos);
    EXPECT_NE(text.find(",\"version\":2}"), std::string::npos);
    // The manifest's name is the hash of its exact text. A change in key order, spacing or number
    // format would give the same content another manifest digest, and with it another reference.
    EXPECT_EQ(Sha256::hex(text), reference.manifestDigest);
}

TEST_F(ChunkStoreTest, StoringTheSameBytesTwiceIsIdempotent) {
    const auto store = authority();
    const Bytes bytes = authorityPatterned(2 * kAuthorityMiB + 5);
    const auto first = store.storeBytes(bytes);
    struct stat before {};
    ::stat(manifestPath(first.manifestDigest).c_str(), &before);
    const auto second = store.storeBytes(bytes);
    EXPECT_EQ(first, second);
    struct stat after {};
    ::stat(manifestPath(first.manifestDigest).c_str(), &after);
    // An unchanged inode shows that the second store kept the existing manifest file. A
    // replacement written beside it and renamed over it would bring a different inode number.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Pins down how storeStream drives its callback: it asks for a count at an offset, repeats after
// short answers, and ends with a one-byte request just past the declared length, which must come
// back empty.
TEST_F(ChunkStoreTest, StreamCallbackContract) {
    const auto store = authority();
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    const Bytes source = authorityPatterned(kAuthorityMiB + 100);
    const auto reference = store.storeStream(static_cast<std::int64_t>(source.size()), [&](std::int64_t at,
                                                                                            std::int64_t count) {
        asked.emplace_back(at, count);
        EXPECT_LE(count, Authority::streamPiece);
        // Needed for that last request: at equals the source size there, and an empty answer tells
        // the store that the source really ends where it was declared to.
        if (at >= static_cast<std::int64_t>(source.size())) {
            return Bytes{};
        }
        const std::int64_t give = std::min<std::int64_t>(count, 1000);  // short answers are asked again
        return Bytes(source.begin() + at, source.begin() + at + give);
    });
    EXPECT_EQ(reference.contentDigest, Sha256::hash(platform::crypto::ByteView(source)).hex());
    // For a source of 1048676 bytes the last request is (1048676, 1).
    EXPECT_EQ(asked.back(), std::make_pair(static_cast<std::int64_t>(source.size()), std::int64_t{1}));

    asked.clear();
    store.storeStream(0, [&](std::int64_t at, std::int64_t count) {
        asked.emplace_back(at, count);
        return Bytes{};
    });
    // A declared length of zero still costs one call, the request for a byte past the end at
    // offset 0.
    EXPECT_EQ(asked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}}));

    struct Case {
        const char* label;
        Authority::ReadCallback read;
        std::string expected;
    };
    // With 10 bytes declared, "empty" stops before they are complete and "tooMuch" answers with
    // one byte more than asked, both a length error. "overflow" answers each request exactly, so
    // the 10 bytes fill up, and it fails only because the request at offset 10 also yields a byte.
    const std::vector<Case> cases = {
        {"empty", [](std::int64_t, std::int64_t) { return Bytes{}; }, "corruptStore(\"content stream length\")"},
        {"tooMuch", [](std::int64_t, std::int64_t count) { return Bytes(static_cast<std::size_t>(count) + 1, 1); },
         "corruptStore(\"content stream length\")"},
        {"overflow", [](std::int64_t, std::int64_t count) { return Bytes(static_cast<std::size_t>(count), 1); },
         "corruptStore(\"content stream overflow\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { store.storeStream(10, c.read); }), c.expected) << c.label;
    }
    // One byte above the limit and a negative length give the same error. These callbacks return
    // nothing, so had the stream been read first, the outcome would have been the length error of
    // the "empty" case.
    EXPECT_EQ(outcomeOf([&] { store.storeStream(536870913, [](std::int64_t, std::int64_t) { return Bytes{}; }); }),
              "limitExceeded(\"object bytes\")");
    EXPECT_EQ(outcomeOf([&] { store.storeStream(-1, [](std::int64_t, std::int64_t) { return Bytes{}; }); }),
              "limitExceeded(\"object bytes\")");
}

// Each case changes one property of a stored chunk file. Right bytes are not enough: mode, link
// count, file type, attributes, access list and inode flags must also be as the store left them,
// and the error names the chunk, not the manifest.
TEST_F(ChunkStoreTest, TamperedChunksAreRefusedWithTheirDigest) {
    const auto store = authority();
    const auto reference = store.storeBytes(authorityPatterned(1000));
    const std::string digest = store.readAndValidateManifest(reference).chunkDigests[0];
    const fs::path chunk = chunkPath(digest);
    const std::string original = test_support::readFile(chunk);
    struct Case {
        const char* label;
        std::function<void()> tamper;
    };
    const std::vector<Case> cases = {
        {"bytesChanged", [&] { test_support::writeFile(chunk, std::string(1000, 'x'), 0400); }},
        {"mode0444", [&] { ::chmod(chunk.c_str(), 0444); }},
        {"secondLink", [&] { fs::create_hard_link(chunk, tree / "twin"); }},
        {"symlink",
         [&] {
             // The target holds the right bytes with the right mode, so the link itself is the
             // only thing left to refuse.
             test_support::writeFile(tree / "elsewhere", original, 0400);
             fs::remove(chunk);
             fs::create_symlink(tree / "elsewhere", chunk);
         }},
        {"truncated", [&] { test_support::writeFile(chunk, original.substr(0, 999), 0400); }},
        {"missing", [&] { fs::remove(chunk); }},
        // A user attribute needs write permission: tamper first, then restore the mode.
        {"attribute",
         [&] {
             ::chmod(chunk.c_str(), 0600);
             // With the mode back at 0400 after this, the extra attribute is the only difference
             // from a good chunk.
             ASSERT_EQ(test_support::setAttribute(chunk, "user.x", "1"), 0);
             ::chmod(chunk.c_str(), 0400);
         }},
        {"acl",
         [&] {
             // Adding an access list can alter the group bits that stat reports, so the mode is
             // set again afterwards; otherwise the refusal might come from the mode alone.
             ASSERT_EQ(test_support::addExtendedAcl(chunk), 0);
             ::chmod(chunk.c_str(), 0400);
         }},
        {"inodeFlag",
         [&] {
             const int fd = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
             int flags = 0;
             ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
             // The flag is added to those just read, so flags that the file system had already set
             // on the file are kept. It affects neither the bytes nor the mode.
             flags |= FS_NODUMP_FL;
             ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        // The file is removed, not overwritten, so each case starts on a new inode without the
        // attributes, access list or flags of the case before. Removing the twin is harmless when
        // it does not exist, since fs::remove then just returns false.
        fs::remove(chunk);
        fs::remove(tree / "twin");
        test_support::writeFile(chunk, original, 0400);
        // Proves that the restored chunk is accepted, so the refusals below can come only from
        // this case's change.
        ASSERT_EQ(outcomeOf([&] { store.verifyComplete(reference); }), "ok") << c.label;
        c.tamper();
        EXPECT_EQ(outcomeOf([&] { store.verifyComplete(reference); }), "corruptObject(\"" + digest + "\")") << c.label;
        // Only the first 10 bytes are asked for, and the 999-byte file still holds them intact.
        // The read must fail nevertheless, because a chunk is checked as a whole before a part of
        // it is handed out.
        EXPECT_EQ(outcomeOf([&] { store.readRange(reference, 0, 10); }), "corruptObject(\"" + digest + "\")") << c.label;
    }
}

TEST_F(ChunkStoreTest, InexactManifestsAndReferencesAreRefusedWithTheManifestDigest) {
    const auto store = authority();
    const auto reference = store.storeBytes(authorityPatterned(10));
    const fs::path manifest = manifestPath(reference.manifestDigest);
    const std::string original = test_support::readFile(manifest);
    const std::string refused = "corruptObject(\"" + reference.manifestDigest + "\")";
    std::string upper = original;
    // Points just past the opening quote of the first entry in chunkDigests; the 64 characters
    // from there are that chunk's digest. The cast to unsigned char below is needed because
    // toupper is undefined for negative values.
    const auto at = upper.find("[\"") + 2;
    for (std::size_t i = at; i < at + 64; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    // The added space and the upper-case digits leave the JSON well formed and its digests
    // numerically equal, yet both are refused: a manifest must match byte for byte.
    for (const std::string& bytes : {original + " ", upper, std::string("{}")}) {
        fs::remove(manifest);
        test_support::writeFile(manifest, bytes, 0400);
        EXPECT_EQ(outcomeOf([&] { store.readAndValidateManifest(reference); }), refused);
    }
    fs::remove(manifest);
    test_support::writeFile(manifest, original, 0400);
    ASSERT_EQ(outcomeOf([&] { store.readAndValidateManifest(reference); }), "ok");
    struct Case {
        const char* label;
        std::function<void(TrustedContentReference&)> change;
    };
    // Here the file on disk is intact and the reference is at fault, by one field per case:
    // 1048575 is one below the chunk size, and length 11 contradicts the 10 bytes stored.
    // manifestDigest is never changed, so all cases share the same expected error.
    const std::vector<Case> cases = {
        {"chunkSize", [](auto& r) { r.chunkSize = 1048575; }},
        {"version", [](auto& r) { r.version = 1; }},
        {"format", [](auto& r) { r.format = "other"; }},
        {"uppercaseDigest", [](auto& r) { r.contentDigest[0] = 'A'; }},
        {"length", [](auto& r) { r.logicalLength = 11; }},
        {"contentDigest", [](auto& r) { r.contentDigest = std::string(64, '0'); }},
    };
    for (const auto& c : cases) {
        auto changed = reference;
        c.change(changed);
        EXPECT_EQ(outcomeOf([&] { store.readAndValidateManifest(changed); }), refused) << c.label;
    }
}

// A manifest sealed over intact chunks but naming another content digest
// passes its own checks and is refused by the complete verification, whose
// content digest is of the chunks' bytes as read: with one chunk as with
// several, with the digest of other bytes or of a chunk of its own.
TEST_F(ChunkStoreTest, AContentDigestThatIsNotOfTheChunksReadIsRefusedWithTheManifestDigest) {
    const auto store = authority();
    const Bytes one = authorityPatterned(1000);
    const Bytes two = authorityPatterned(kAuthorityMiB + 10, 3);
    const TrustedContentReference small = store.storeBytes(one);
    const TrustedContentReference large = store.storeBytes(two);
    // Takes the chunk list from the stored manifest, so the forged one names chunks that exist and
    // are whole.
    const auto chunksOf = [&](const TrustedContentReference& reference) {
        return store.readAndValidateManifest(reference).chunkDigests;
    };
    struct Case {
        const char* label;
        const TrustedContentReference& stored;
        std::string contentDigest;
    };
    const std::vector<Case> cases = {
        {"one chunk, another content's digest", small, large.contentDigest},
        {"one chunk, its bytes with one more", small,
         Sha256::hash(platform::crypto::ByteView(authorityPatterned(1001))).hex()},
        {"two chunks, another content's digest", large, small.contentDigest},
        {"two chunks, the first chunk's digest", large, chunksOf(large).front()},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(outcomeOf([&] { store.verifyComplete(c.stored); }), "ok") << c.label;
        // Length and chunks are the stored ones and only the content digest differs. storeManifest
        // accepts this without comparing the digest with the chunks; that comparison is left to
        // verifyComplete.
        const TrustedContentReference forged =
            store.storeManifest(c.stored.logicalLength, chunksOf(c.stored), c.contentDigest);
        // A different manifest digest means a separate manifest file, so the forgery does not
        // overwrite the good object, which later cases verify again.
        ASSERT_NE(forged.manifestDigest, c.stored.manifestDigest) << c.label;
        ASSERT_EQ(outcomeOf([&] { store.readAndValidateManifest(forged); }), "ok") << c.label;
        EXPECT_EQ(outcomeOf([&] { store.verifyComplete(forged); }), "corruptObject(\"" + forged.manifestDigest + "\")")
            << c.label;
    }
}

TEST_F(ChunkStoreTest, CountingAndLimitRules) {
    const auto store = authority();
    // The four values fit 8192 + 96 per chunk with a floor of 16384: 85 chunks give 16352 and are
    // raised to the floor, 86 give 16448, and 512 give 57344.
    EXPECT_EQ(Authority::maximumManifestBytes(1), 16384);
    EXPECT_EQ(Authority::maximumManifestBytes(85 * kAuthorityMiB), 16384);
    EXPECT_EQ(Authority::maximumManifestBytes(86 * kAuthorityMiB), 16448);
    EXPECT_EQ(Authority::maximumManifestBytes(536870912), 57344);
    // Zero is outside the accepted range here, although empty content can be stored.
    EXPECT_EQ(outcomeOf([] { Authority::maximumManifestBytes(0); }),
              "invalidInput(\"D3 maximum manifest object bytes\")");
    EXPECT_EQ(outcomeOf([] { Authority::maximumManifestBytes(536870913); }),
              "invalidInput(\"D3 maximum manifest object bytes\")");
    EXPECT_EQ(store.chunkCount(536870912), 512);
    EXPECT_EQ(outcomeOf([&] { store.chunkCount(536870913); }), "limitExceeded(\"content chunk inventory\")");
    TrustedContentManifest manifest;
    manifest.logicalLength = kAuthorityMiB + 1;
    manifest.chunkDigests = {std::string(64, 'a'), std::string(64, 'b')};
    // 1048577 bytes fill chunk 0 and leave one byte for chunk 1. Index 2 is past the end of the
    // two-entry list.
    EXPECT_EQ(store.expectedChunkLength(1, manifest), 1);
    EXPECT_EQ(outcomeOf([&] { store.expectedChunkLength(2, manifest); }), "corruptStore(\"content chunk index\")");
    manifest.chunkDigests.push_back(std::string(64, 'c'));
    // The same index now exists in the list, but three digests contradict a length that needs two
    // chunks, so the error changes from index to inventory.
    EXPECT_EQ(outcomeOf([&] { store.expectedChunkLength(2, manifest); }), "corruptStore(\"content chunk inventory\")");
    EXPECT_EQ(outcomeOf([&] { store.merkleRoot(10, {}); }), "corruptStore(\"content Merkle inventory\")");
    // A malformed digest counts as bad input from the caller. A well-formed one passes that check,
    // and the failure is then reported against the object it names.
    EXPECT_EQ(outcomeOf([&] { store.readVerifiedChunk("ABC", 1); }), "invalidInput(\"content chunk digest\")");
    EXPECT_EQ(outcomeOf([&] { store.readVerifiedChunk(std::string(64, 'a'), 0); }),
              "corruptObject(\"" + std::string(64, 'a') + "\")");
}

// Fixes the labels, sizes and order of the buffers reported for one store call. 300000 bytes are a
// single chunk, which is passed on in pieces of at most 262144 bytes, here 262144 and 37856, and
// then reported once more as a verified chunk of full size.
TEST_F(ChunkStoreTest, ObserverSeesEveryBuffer) {
    std::vector<std::pair<std::string, std::int64_t>> seen;
    const auto store = authority({}, [&](const std::string& label, std::int64_t count) {
        seen.emplace_back(label, count);
    });
    store.storeBytes(authorityPatterned(300000));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("source-bytes"), std::int64_t{300000}));
    EXPECT_EQ(seen[1], std::make_pair(std::string("content-chunk"), std::int64_t{300000}));
    EXPECT_EQ(seen[2], std::make_pair(std::string("stream-piece"), std::int64_t{262144}));
    EXPECT_EQ(seen[3], std::make_pair(std::string("stream-piece"), std::int64_t{300000 - 262144}));
    EXPECT_EQ(seen[4], std::make_pair(std::string("verified-chunk"), std::int64_t{300000}));
}

// A crash at every failpoint of a store operation, in a child that dies on the
// spot: afterwards the object is either absent or complete, never partial, and
// storing it again yields the same reference.
struct CrashCase {
    const char* name;
    TrustedViewStoreFailpoint point;
    int occurrence;  // crash at the n-th time the point fires
};

// Joins the store fixture with the crash parameter, so each case gets a temporary tree of its own.
class ChunkStoreCrashTest : public ChunkStoreTest, public ::testing::WithParamInterface<CrashCase> {};

// The content has three chunks, two full and one of 17 bytes. The child is killed at the chosen
// point, then the parent examines the files left behind, stores the same bytes without an injector
// and reads them back.
TEST_P(ChunkStoreCrashTest, RecoveryFinishesTheSameObject) {
    const CrashCase c = GetParam();
    const Bytes bytes = authorityPatterned(2 * kAuthorityMiB + 17, 3);
    const auto expected = authority().storeBytes(authorityPatterned(5, 9));  // unrelated object already present
    const int status = test_support::runInCrashingChild([&] {
        // Counts only firings of the chosen point, inside the child. _exit ends the process
        // without running destructors or exit handlers, so no cleanup code can tidy up what the
        // crash left.
        int seen = 0;
        authority([&](TrustedViewStoreFailpoint point) {
            if (point == c.point && ++seen == c.occurrence) {
                ::_exit(test_support::kCrashedStatus);
            }
        }).storeBytes(bytes);
    });
    // If the chosen occurrence never came, the child would finish normally and the rest of the
    // test would say nothing about recovery; this stops it there.
    ASSERT_EQ(status, test_support::kCrashedStatus) << c.name;
    // Whatever was published is whole: every shard passes the store's preflight.
    for (const auto& root : {base() / "content-chunks-v2", base() / "content-manifests-v2"}) {
        // Depending on where the crash fell, a directory may not have been made yet, which is a
        // valid state.
        if (!fs::exists(root)) {
            continue;
        }
        for (const auto& shard : test_support::namesIn(root)) {
            EXPECT_EQ(outcomeOf([&] {
                          TrustedStoreDisk::preflightImmutableCASShard(root / shard, shard, "content", 1000, 255000,
                                                                       kAuthorityMiB, true, true);
                          TrustedStoreDisk::cleanupAtomicTemporaries(root / shard, 1000, 255000, {});
                      }),
                      "ok")
                << c.name << " " << shard;
            EXPECT_TRUE(test_support::temporariesIn(root / shard).empty());
        }
    }
    const auto store = authority();
    const auto again = store.storeBytes(bytes);
    EXPECT_EQ(outcomeOf([&] { store.verifyComplete(again); }), "ok");
    // Reads the whole length in one range, so the result is put together across both chunk
    // borders.
    EXPECT_EQ(store.readRange(again, 0, static_cast<std::int64_t>(bytes.size())), bytes);
    EXPECT_EQ(store.storeBytes(bytes), again) << "repeating is idempotent";
    // The object stored before the crash must have survived the crash, the cleanup and the second
    // store.
    EXPECT_EQ(outcomeOf([&] { store.verifyComplete(expected); }), "ok");
}

// Three chunk writes come before the manifest, so the fourth beforeImmutableWrite is the
// manifest's. That count includes the second full chunk, although its bytes equal the first's. The
// names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    EveryFailpoint, ChunkStoreCrashTest,
    ::testing::Values(CrashCase{"beforeFirstChunk", TrustedViewStoreFailpoint::beforeImmutableWrite, 1},
                      CrashCase{"beforeManifest", TrustedViewStoreFailpoint::beforeImmutableWrite, 4},
                      CrashCase{"afterFirstChunk", TrustedViewStoreFailpoint::afterContentChunkDurable, 1},
                      CrashCase{"afterLastChunk", TrustedViewStoreFailpoint::afterContentChunkDurable, 3},
                      CrashCase{"afterManifest", TrustedViewStoreFailpoint::afterContentManifestDurable, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkStoreTest, ALeftoverPublicationTemporaryIsSweptAndTheChunkReused) {
    const auto store = authority();
    const Bytes bytes = authorityPatterned(4096, 5);
    // 4096 bytes make one chunk, so the content digest is also the chunk's digest and tells which
    // shard the store will use.
    const std::string digest = Sha256::hash(platform::crypto::ByteView(bytes)).hex();
    // What a crash between the temporary's flush and the rename leaves behind.
    const fs::path shard = base() / "content-chunks-v2" / digest.substr(0, 2);
    TrustedStoreDisk::createDirectory(shard, 0700, TrustedDurabilityBarrier::system());
    test_support::writeFile(shard / ".tmp-11111111-2222-4333-8444-555555555555",
                            std::string(bytes.begin(), bytes.end()), 0400);
    const auto reference = store.storeBytes(bytes);
    EXPECT_EQ(outcomeOf([&] { TrustedStoreDisk::cleanupAtomicTemporaries(shard, 100, 25500, {}); }), "ok");
    // After the store and the sweep exactly one name may remain: the temporary is gone although
    // its bytes were complete, and the published chunk is untouched.
    EXPECT_EQ(test_support::namesIn(shard), std::vector<std::string>{digest});
    EXPECT_EQ(outcomeOf([&] { store.verifyComplete(reference); }), "ok");
}

}  // namespace
}  // namespace orvel::trusted_core

namespace orvel::trusted_core {
namespace {

// A 1 MiB chunk and a two-byte tail whose digests share their shard.
Bytes objectWithTwoChunksInOneShard() {
    Bytes bytes(static_cast<std::size_t>(kAuthorityMiB), 0x5a);
    const std::string first = Sha256::hash(platform::crypto::ByteView(bytes)).hex();
    // Tries two-byte tails until the first two hex digits agree. One in 256 digests is expected to
    // match, so 65536 candidates leave plenty of room. The tail is split high byte first: 258
    // becomes {1, 2}. The result is 1048578 bytes long.
    for (unsigned tail = 0; tail < 65536; ++tail) {
        const std::uint8_t pair[2] = {static_cast<std::uint8_t>(tail >> 8), static_cast<std::uint8_t>(tail & 0xFF)};
        if (Sha256::hash(platform::crypto::ByteView(pair, 2)).hex().substr(0, 2) == first.substr(0, 2)) {
            bytes.insert(bytes.end(), pair, pair + 2);
            return bytes;
        }
    }
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and the single-chunk bytes are returned.
    ADD_FAILURE() << "no tail shares the shard";
    return bytes;
}

// Computes the expected chunk list without the store. For 1048578 bytes the loop hashes 1048576
// bytes at offset 0 and 2 at offset 1048576; the minimum keeps the last step inside the buffer,
// and empty input gives an empty list.
std::vector<std::string> chunkDigestsOf(const Bytes& bytes) {
    std::vector<std::string> digests;
    for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(kAuthorityMiB)) {
        const std::size_t n = std::min(bytes.size() - at, static_cast<std::size_t>(kAuthorityMiB));
        digests.push_back(Sha256::hash(platform::crypto::ByteView(bytes.data() + at, n)).hex());
    }
    return digests;
}

// Chunks that land in a shard made earlier in the same store, or by an
// earlier store, reuse it without error, and every chunk is whole.
TEST_F(ChunkStoreTest, ShardsAreReusedWithinAndAcrossStores) {
    struct Case {
        const char* name;
        Bytes earlier;  // stored first (may be empty: nothing stored)
        Bytes bytes;
    };
    const Bytes shared = objectWithTwoChunksInOneShard();
    // In the second case three list entries name one and the same file. In the last, the two tail
    // bytes stored alone form a chunk with the same digest as the tail of the larger object, so
    // that file is already there when the larger one is stored.
    const std::vector<Case> cases = {
        {"two chunks of one object in one shard", {}, shared},
        {"the same chunk three times", {}, Bytes(static_cast<std::size_t>(3 * kAuthorityMiB), 0)},
        {"a shard made by an earlier store", Bytes(shared.begin(), shared.begin() + kAuthorityMiB), shared},
        {"an earlier object with the same tail chunk", Bytes(shared.end() - 2, shared.end()), shared},
    };
    for (const Case& c : cases) {
        // A tree per case, so a shard or chunk left by one case cannot be mistaken for one made by
        // the next.
        TempTree caseTree;
        fs::create_directory(caseTree / "store");
        ::chmod((caseTree / "store").c_str(), 0700);
        const Authority store(caseTree / "store" / "content-chunks-v2", caseTree / "store" / "content-manifests-v2",
                              536870912);
        if (!c.earlier.empty()) {
            store.storeBytes(c.earlier);
        }
        TrustedContentReference reference;
        ASSERT_EQ(outcomeOf([&] { reference = store.storeBytes(c.bytes); }), "ok") << c.name;
        EXPECT_EQ(outcomeOf([&] { store.verifyComplete(reference); }), "ok") << c.name;
        EXPECT_EQ(store.readRange(reference, 0, static_cast<std::int64_t>(c.bytes.size())), c.bytes) << c.name;
        const auto digests = chunkDigestsOf(c.bytes);
        // The list keeps order and repetition: three equal chunks appear three times, although
        // they share one file.
        EXPECT_EQ(store.readAndValidateManifest(reference).chunkDigests, digests) << c.name;
        for (const auto& digest : digests) {
            const fs::path shard = caseTree / "store" / "content-chunks-v2" / digest.substr(0, 2);
            EXPECT_EQ(test_support::permissionsOf(shard / digest), 0400u) << c.name;
            EXPECT_EQ(test_support::permissionsOf(shard), 0700u) << c.name;
            EXPECT_TRUE(test_support::temporariesIn(shard).empty()) << c.name;
        }
        EXPECT_EQ(store.storeBytes(c.bytes), reference) << c.name;
    }
}

// A crash between two chunks that share a shard: the second store finds the
// shard and the first chunk in place and finishes the same object.
class SharedShardCrashTest : public ChunkStoreTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(SharedShardCrashTest, RecoveryFinishesTheSameObject) {
    const CrashCase c = GetParam();
    const Bytes bytes = objectWithTwoChunksInOneShard();
    const int status = test_support::runInCrashingChild([&] {
        int seen = 0;
        authority([&](TrustedViewStoreFailpoint point) {
            if (point == c.point && ++seen == c.occurrence) {
                ::_exit(test_support::kCrashedStatus);
            }
        }).storeBytes(bytes);
    });
    ASSERT_EQ(status, test_support::kCrashedStatus) << c.name;
    const auto digests = chunkDigestsOf(bytes);
    // Confirms the layout the crash cases rely on: two chunks, one shard. Otherwise the occurrence
    // numbers would point at other steps.
    ASSERT_EQ(digests.size(), 2u);
    ASSERT_EQ(digests[0].substr(0, 2), digests[1].substr(0, 2));
    const fs::path shard = base() / "content-chunks-v2" / digests[0].substr(0, 2);
    if (fs::exists(shard)) {
        EXPECT_EQ(outcomeOf([&] {
                      TrustedStoreDisk::preflightImmutableCASShard(shard, digests[0].substr(0, 2), "content", 1000,
                                                                   255000, kAuthorityMiB, true, true);
                      TrustedStoreDisk::cleanupAtomicTemporaries(shard, 1000, 255000, {});
                  }),
                  "ok")
            << c.name;
    }
    const auto store = authority();
    TrustedContentReference again;
    ASSERT_EQ(outcomeOf([&] { again = store.storeBytes(bytes); }), "ok") << c.name;
    EXPECT_EQ(outcomeOf([&] { store.verifyComplete(again); }), "ok") << c.name;
    EXPECT_EQ(store.readRange(again, 0, static_cast<std::int64_t>(bytes.size())), bytes) << c.name;
    // Exactly the two chunk files may remain, in ascending order of name, so a leftover temporary
    // would also show up here. The digests differ because the chunks have different contents.
    EXPECT_EQ(test_support::namesIn(shard), (std::vector<std::string>{std::min(digests[0], digests[1]),
                                                                       std::max(digests[0], digests[1])}))
        << c.name;
}

// With two chunks the third beforeImmutableWrite belongs to the manifest. The first two cases both
// crash with chunk one in place and chunk two not yet written, but at different points of the
// store's sequence.
INSTANTIATE_TEST_SUITE_P(
    BetweenChunks, SharedShardCrashTest,
    ::testing::Values(CrashCase{"beforeSecondChunk", TrustedViewStoreFailpoint::beforeImmutableWrite, 2},
                      CrashCase{"afterFirstChunk", TrustedViewStoreFailpoint::afterContentChunkDurable, 1},
                      CrashCase{"afterSecondChunk", TrustedViewStoreFailpoint::afterContentChunkDurable, 2},
                      CrashCase{"beforeManifest", TrustedViewStoreFailpoint::beforeImmutableWrite, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The read-back after each publication still refuses a chunk file that is
// not exactly the chunk, whether stored whole or derived.
TEST_F(ChunkStoreTest, TheReadBackRefusesAChunkChangedAfterPublication) {
    struct Tamper {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    // Makes the file writable for the change and then sets 0400 again, so the changed content is
    // the only thing left for the store to notice.
    const auto rewrite = [](const fs::path& path, const std::function<void(std::string&)>& change) {
        std::string content = test_support::readFile(path);
        change(content);
        ::chmod(path.c_str(), 0600);
        test_support::writeFile(path, content, 0600);
        ::chmod(path.c_str(), 0400);
    };
    // The two byte changes keep the length and flip a single bit, so only the digest can reveal
    // them; the next two change the length by one. The last leaves the content alone and changes
    // only the mode.
    const std::vector<Tamper> tampers = {
        {"one byte changed", [&](const fs::path& p) { rewrite(p, [](std::string& s) { s[s.size() / 2] ^= 0x01; }); }},
        {"last byte changed", [&](const fs::path& p) { rewrite(p, [](std::string& s) { s.back() ^= 0x80; }); }},
        {"one byte shorter", [&](const fs::path& p) { rewrite(p, [](std::string& s) { s.pop_back(); }); }},
        {"one byte longer", [&](const fs::path& p) { rewrite(p, [](std::string& s) { s.push_back('x'); }); }},
        {"mode 0444", [](const fs::path& p) { ::chmod(p.c_str(), 0444); }},
    };
    std::uint8_t seed = 40;
    for (const Tamper& t : tampers) {
        for (const bool derived : {false, true}) {
            // A new seed per round, 41 to 50, gives a new digest, so a damaged chunk from an
            // earlier round is never met again.
            ++seed;
            // Hides the fixture's base() within this loop; chunkPath still uses the member
            // function.
            const Bytes base = authorityPatterned(5000, seed);
            Bytes expected = base;
            if (derived) {
                // The derived content is the 5000 base bytes followed by 100 zeros, which is what
                // copyOnWrite has to produce when only the length grows to 5100.
                expected.resize(base.size() + 100, 0);
            }
            const std::string digest = Sha256::hash(platform::crypto::ByteView(expected)).hex();
            // Strikes after the chunk is in place and before the store call returns, so the error
            // can come only from the store reading its own file back. The existence check limits
            // the change to the chunk expected in this round.
            const auto tampering = authority([&](TrustedViewStoreFailpoint point) {
                if (point == TrustedViewStoreFailpoint::afterContentChunkDurable && fs::exists(chunkPath(digest))) {
                    t.apply(chunkPath(digest));
                }
            });
            std::string outcome;
            if (derived) {
                // The base is stored through an authority without injector, so it is sound and the
                // tampering hits only the chunk that copyOnWrite publishes.
                const auto reference = authority().storeBytes(base);
                outcome = outcomeOf([&] {
                    tampering.copyOnWrite(reference, static_cast<std::int64_t>(expected.size()), std::nullopt, 0, {});
                });
            } else {
                outcome = outcomeOf([&] { tampering.storeBytes(expected); });
            }
            EXPECT_EQ(outcome, "corruptObject(\"" + digest + "\")") << t.name << (derived ? " (derived)" : "");
        }
    }
}

}  // namespace
}  // namespace orvel::trusted_core
