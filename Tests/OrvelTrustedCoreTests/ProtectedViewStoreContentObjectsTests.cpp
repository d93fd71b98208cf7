/*
 * Drives streamed import, verification and migration through Internals against real directories in
 * a temporary tree, and compares results as rendered strings with "ok" for success. A test sets
 * the fixture's hooks, opens a store whose configuration forwards to them, feeds it from a
 * RecordingReader, and then checks the reader's calls, the files on disk and what the hooks
 * recorded. The configuration's lambdas look a hook up when they are called, so a hook changed
 * after opening takes effect too. Tables of rows give a store root to each case where one row's
 * object would change the next row's result. The crash tests at the end combine import and
 * migration, and rely on one fixed order of failpoints.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "TestSupport/TableSample.hpp"

// The object area: streamed publication of an object through a chunk reader,
// its verification, its migration into chunked content, the import's gate,
// and a crash at every durable step of an import followed by its migration.

namespace orvel::trusted_core::protected_view_store_content_objects_tests {

using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::snapshot;
using protected_view_store_test_support::temporariesBelow;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Failpoint = TrustedViewStoreFailpoint;
using Call = std::pair<std::int64_t, std::int64_t>;
using Calls = std::vector<Call>;

const std::string kObjectsCheckout = "checkout-objects";
const std::string kDigestOfNoBytes = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Also the largest count the stream asks of a reader in one call, so the expected call lists below
// are built from it.
constexpr std::int64_t kMiB = 1048576;
// The largest size an import accepts: this value still reaches the reader, and one more byte is
// refused before any call.
constexpr std::int64_t kLargestObject = TrustedViewStoreLimits::fixedD3MaximumObjectBytes;

// Fills the bytes so that a piece that is lost, repeated or swapped changes the digest. The
// pattern repeats after 251 bytes, which does not divide 1 MiB: with seed 7 the object starts with
// 7, and the byte at offset 1 MiB is 108. The size must not be negative, because the cast would
// turn it into a huge one.
Bytes patterned(std::int64_t size, std::uint8_t seed = 7) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return bytes;
}

std::string digestOf(const Bytes& bytes) { return TrustedCanonical::hash(ByteView(bytes)); }

// The text of the error that names this digest, for comparison with outcomeOf. The digest is the
// one the caller asked for, also when the file holds other bytes or does not exist.
std::string damagedObject(const std::string& digest) {
    return TrustedViewStoreError::corruptObject(digest).rendered();
}

// The bytes of `content` a faithful reader returns for (offset, count).
Bytes slice(const Bytes& content, std::int64_t offset, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(content.size());
    // The stream's last request starts exactly at the size, and an honest reader answers it with
    // no bytes.
    if (offset >= size) return {};
    // Taking the minimum before adding keeps the end within the content and cannot overflow for a
    // large count. With 10 bytes, offset 6 and count 7 the end is 6 + min(7, 4) = 10.
    const auto end = offset + std::min(count, size - offset);
    return Bytes(content.begin() + offset, content.begin() + end);
}

// How a reader answers its n-th call (from 0) for (offset, count).
using Answer = std::function<Bytes(const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t n)>;

Bytes faithfulAnswer(const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
    return slice(content, offset, count);
}

// A chunk reader that serves `content` as `answer` says and records every
// call it gets.
struct RecordingReader {
    // The digest and the expected bytes are usually taken from `content` after it was moved in
    // here, so an answer that alters bytes must work on its own copy.
    explicit RecordingReader(Bytes served, Answer answered = faithfulAnswer)
        : content(std::move(served)), answer(std::move(answered)) {}

    Bytes content;
    Answer answer;
    // Filled before the answer is computed, so a call whose answer throws or is refused is listed
    // as well.
    Calls calls;

    // The returned function holds a pointer to this object, so the RecordingReader must stay in
    // place and alive until the import returns. The call is recorded first, which is why the index
    // passed on is size() - 1: the first call gets 0.
    Store::ReadChunk reader() {
        return [this](std::int64_t offset, std::int64_t count) {
            calls.emplace_back(offset, count);
            return answer(content, offset, count, calls.size() - 1);
        };
    }
};

// The defaults describe a path that cannot be examined. Size -1 keeps that case apart from an
// empty file, whose size is 0.
struct ObjectsStatus {
    mode_t mode = 0;
    nlink_t links = 0;
    off_t size = -1;
};

ObjectsStatus statusOf(const fs::path& path) {
    struct stat record {};
    // lstat describes a symbolic link itself and does not follow it, so a link in an object's
    // place cannot pass for the object.
    if (::lstat(path.c_str(), &record) != 0) return {};
    // The mask drops the file type bits, so a mode compares directly with a value such as 0400.
    return {record.st_mode & 07777, record.st_nlink, record.st_size};
}

// googletest builds a new fixture for each test, so hooks and records start from these defaults.
// Within one test they carry over from row to row, and a test that counts or compares them has to
// reset them itself.
class ContentObjectsTest : public ::testing::Test {
protected:
    // The machine of every store a test opens; a test changes these before
    // it opens its store.
    std::function<std::int32_t(std::int32_t)> fullSync = [](std::int32_t descriptor) {
        return ::fsync(descriptor) == 0 ? 0 : errno;
    };
    std::function<std::int32_t(std::int32_t)> fallbackSync = [](std::int32_t descriptor) {
        return ::fdatasync(descriptor) == 0 ? 0 : errno;
    };
    std::function<void()> beforeLink = [] {};
    std::function<void(Failpoint)> injector = [](Failpoint) {};
    // The failpoints reached, in order, from any store built on this configuration. A test that
    // expects an exact list clears it after opening, so that nothing from the opening counts.
    std::vector<Failpoint> passed;
    // Device and inode identify a file where a descriptor has no path. A temporary and the object
    // linked from it are the same inode, so a flush made under the temporary's name counts for the
    // object's final name too.
    std::set<std::pair<dev_t, ino_t>> synced;
    int fallbackCalls = 0;

    // The lambdas capture the fixture, so a store must not be used after the test's fixture is
    // gone. They go through the members instead of copying them, which lets a test replace a hook
    // while its store is open.
    Store::Configuration configuration(const fs::path& root) {
        Store::Configuration value;
        value.root = root;
        value.checkoutID = kObjectsCheckout;
        value.limits = TrustedViewStoreLimits::canonicalVector();
        // A fixed clock keeps the time from varying between runs and between stores.
        value.now = [] { return Store::canonicalVectorMilliseconds; };
        value.faultInjector = [this](Failpoint point) {
            // Recording comes before the injector, so a point whose injector throws is still in
            // the list.
            passed.push_back(point);
            injector(point);
        };
        value.streamingFullSync = [this](std::int32_t descriptor) {
            struct stat record {};
            // The file is noted before the flush runs, so the record says that a flush was asked
            // for, not that it succeeded.
            if (::fstat(descriptor, &record) == 0) synced.emplace(record.st_dev, record.st_ino);
            return fullSync(descriptor);
        };
        value.streamingFallbackSync = [this](std::int32_t descriptor) {
            ++fallbackCalls;
            return fallbackSync(descriptor);
        };
        value.streamingBeforeLink = [this] { beforeLink(); };
        return value;
    }

    // Creates the root and then opens the store. Tests that open the same root again construct the
    // store from configuration() directly.
    Store open(const fs::path& root) {
        makeDirectory(root);
        return Store(configuration(root));
    }

    // Objects are spread over shard directories named by the first two characters of the digest: a
    // digest starting "ab12" lies at objects/ab/ab12...
    static fs::path objectPath(const fs::path& root, const std::string& digest) {
        return root / "objects" / digest.substr(0, 2) / digest;
    }
    // The temporaries of the object area, shards included.
    static std::vector<std::string> objectTemporaries(const fs::path& root) {
        return temporariesBelow(root / "objects");
    }

    // A path that does not exist counts as not synced.
    bool wasSynced(const fs::path& path) const {
        struct stat record {};
        return ::lstat(path.c_str(), &record) == 0 && synced.contains({record.st_dev, record.st_ino});
    }

    TempTree tree;
};

// --- Publication ----------------------------------------------------------------------

TEST_F(ContentObjectsTest, TheEmptyObjectIsNamedByTheDigestOfNoBytesAndReadOnlyAtItsEnd) {
    ASSERT_EQ(hashOf(""), kDigestOfNoBytes);
    const Store store = open(tree / "store");
    RecordingReader reader{Bytes{}};
    ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, kDigestOfNoBytes, 0, reader.reader()); }), "ok");
    // There is no piece to fetch, so the only request is the one for a single byte at the end. Its
    // empty answer shows that the source holds no more than was declared.
    EXPECT_EQ(reader.calls, (Calls{{0, 1}}));
    const fs::path object = objectPath(tree / "store", kDigestOfNoBytes);
    const ObjectsStatus status = statusOf(object);
    EXPECT_EQ(status.mode, 0400u);
    EXPECT_EQ(status.links, 1u);
    EXPECT_EQ(status.size, 0);
    // The file's own flush covers its content, and the shard directory's flush covers the name.
    // Without the second one a crash could lose the link to a file whose bytes are already
    // durable.
    EXPECT_TRUE(wasSynced(object));
    EXPECT_TRUE(wasSynced(object.parent_path()));
    EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, kDigestOfNoBytes, 0, false); }), "ok");
    EXPECT_EQ(objectTemporaries(tree / "store"), std::vector<std::string>{});
}

// The reader's answers: whole, short, long, empty before the end, bytes after
// it, other bytes, an error. A refused stream leaves no object and no
// temporary in its shard.
TEST_F(ContentObjectsTest, ReaderAnswersAreTakenPieceByPieceAndRefusedWhenTheyBreakTheContract) {
    enum class Expect { stored, damaged, readerError };
    // Builds an answer that gives at most `most` bytes. The value is captured by copy because the
    // answer outlives this call.
    const auto atMost = [](std::int64_t most) {
        return [most](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
            return slice(content, offset, std::min(count, most));
        };
    };
    // `calls` is the exact list of requests, including the last one for a byte past the end, so a
    // row also fixes how far the stream goes before it refuses.
    struct Row {
        const char* name;
        std::int64_t size;
        Answer answer;
        Expect expect;
        Calls calls;
    };
    // The next request starts after the bytes received and asks for min(1 MiB, bytes left). For
    // 2.5 MiB that is two full pieces, a half piece and then one byte at the end. For 10 bytes
    // answered by threes the requests are 10, 7, 4 and 1 bytes, and again one byte at offset 10.
    const std::vector<Row> rows{
        {"whole pieces", 2 * kMiB + kMiB / 2, faithfulAnswer, Expect::stored,
         {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}, {2 * kMiB + kMiB / 2, 1}}},
        {"short answers", 10, atMost(3), Expect::stored, {{0, 10}, {3, 7}, {6, 4}, {9, 1}, {10, 1}}},
        {"a short answer, then a whole piece asked again", 2 * kMiB + 10,
         [](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t n) {
             // Just 100 bytes come back first, and the following request is a full piece from
             // offset 100. Pieces are therefore not aligned to multiples of 1 MiB: the third
             // request starts at 1 MiB + 100, where 1 MiB - 90 bytes are left.
             return slice(content, offset, n == 0 ? 100 : count);
         },
         Expect::stored,
         {{0, kMiB}, {100, kMiB}, {kMiB + 100, kMiB - 90}, {2 * kMiB + 10, 1}}},
        {"more bytes than asked", 10,
         [](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
             Bytes bytes = slice(content, offset, count);
             // Eleven bytes answer a request for ten. The stream refuses at once, so no request at
             // the end follows.
             bytes.push_back(0);
             return bytes;
         },
         Expect::damaged, {{0, 10}}},
        {"empty before the end", 10,
         [](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
             // After five bytes the reader claims to have ended while five are still missing. An
             // empty answer before the declared size is final; the stream does not ask again.
             return offset >= 5 ? Bytes{} : slice(content, offset, std::min<std::int64_t>(count, 5));
         },
         Expect::damaged, {{0, 10}, {5, 5}}},
        {"bytes after the end", 10,
         [](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
             // The ten declared bytes are right, and only the extra request at offset 10 reveals
             // that the source is longer than declared.
             return offset >= 10 ? Bytes{1} : slice(content, offset, count);
         },
         Expect::damaged, {{0, 10}, {10, 1}}},
        {"other bytes of the declared size", 10,
         [](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
             Bytes bytes = slice(content, offset, count);
             // One flipped bit leaves the size right, so the digest is what refuses the object,
             // after the end was checked. The request at the end gets an empty answer, which has
             // no first byte to change.
             if (!bytes.empty()) bytes[0] ^= 1;
             return bytes;
         },
         Expect::damaged, {{0, 10}, {10, 1}}},
        {"a failing reader", 10,
         [](const Bytes&, std::int64_t offset, std::int64_t, std::size_t) -> Bytes {
             // The error comes after three bytes were accepted, so a started temporary has to be
             // removed. The reader's own error reaches the caller unchanged and is not turned into
             // a damaged object.
             if (offset > 0) throw TrustedViewStoreError::invalidInput("source gone");
             return {1, 2, 3};
         },
         Expect::readerError, {{0, 10}, {3, 7}}},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Most rows use the same ten bytes and so the same digest. In a shared store a later row
        // could find the object already there, and then its reader would not be asked at all.
        const fs::path root = tree / ("reader-" + std::to_string(++index));
        const Store store = open(root);
        RecordingReader reader(patterned(row.size), row.answer);
        // Taken from the reader's true content, not from what its answers return, so an altering
        // answer cannot match it.
        const std::string digest = digestOf(reader.content);
        const std::string outcome =
            outcomeOf([&] { Internals::storeObjectStream(store, digest, row.size, reader.reader()); });
        EXPECT_EQ(reader.calls, row.calls);
        EXPECT_EQ(objectTemporaries(root), std::vector<std::string>{});
        switch (row.expect) {
            case Expect::stored:
                EXPECT_EQ(outcome, "ok");
                EXPECT_EQ(test_support::readFile(objectPath(root, digest)),
                          std::string(reader.content.begin(), reader.content.end()));
                EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, row.size, true); }),
                          "ok");
                break;
            case Expect::damaged:
                EXPECT_EQ(outcome, damagedObject(digest));
                EXPECT_FALSE(isPresent(objectPath(root, digest)));
                break;
            case Expect::readerError:
                EXPECT_EQ(outcome, R"(invalidInput("source gone"))");
                EXPECT_FALSE(isPresent(objectPath(root, digest)));
                break;
        }
    }
}

TEST_F(ContentObjectsTest, DigestAndSizeAreCheckedBeforeAnythingIsCreated) {
    const std::string good = digestOf(patterned(10));
    std::string upper = good;
    // Upper-casing just the letter 'a' is enough to break the form of the digest, but it needs a
    // digest that contains one. The assertion below stops the test if a change of the pattern
    // takes that letter away.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'a' ? 'A' : c; });
    ASSERT_NE(upper, good);
    struct Row {
        const char* name;
        std::string digest;
        std::int64_t size;
        std::string outcome;
    };
    // A row breaks a single rule. The digest starting with "g" still has 64 characters, so its
    // length cannot be the reason for the refusal.
    const std::vector<Row> rows{
        {"negative size", good, -1, R"(limitExceeded("object bytes"))"},
        {"one byte over the limit", good, kLargestObject + 1, R"(limitExceeded("object bytes"))"},
        {"upper case digest", upper, 10, R"(invalidInput("object digest"))"},
        {"63 characters", good.substr(1), 10, R"(invalidInput("object digest"))"},
        {"not hexadecimal", "g" + good.substr(1), 10, R"(invalidInput("object digest"))"},
        {"empty digest", "", 10, R"(invalidInput("object digest"))"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = tree / ("refused-" + std::to_string(++index));
        const Store store = open(root);
        RecordingReader reader{patterned(10)};
        EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, row.digest, row.size, reader.reader()); }),
                  row.outcome);
        EXPECT_TRUE(reader.calls.empty());
        // Not even a shard directory was made for the refused request.
        EXPECT_EQ(test_support::namesIn(root / "objects"), std::vector<std::string>{});
        // No object exists in this store, and still the answer is the request's own error and not
        // a damaged object: the request is checked before the file is looked for.
        EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, row.digest, row.size, false); }),
                  row.outcome);
    }

    // The limit itself is a size the stream accepts: the reader is asked for
    // the first piece, and its empty answer is what refuses the object.
    const fs::path root = tree / "at-the-limit";
    const Store store = open(root);
    RecordingReader empty{Bytes{}};
    EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, good, kLargestObject, empty.reader()); }),
              damagedObject(good));
    // One piece was asked for, and there was no second try after the empty answer.
    EXPECT_EQ(empty.calls, (Calls{{0, kMiB}}));
    EXPECT_EQ(objectTemporaries(root), std::vector<std::string>{});
}

TEST_F(ContentObjectsTest, AStoredObjectIsVerifiedAndMadeDurableWithoutReadingAndAnOtherFileThereFails) {
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    const std::string digest = digestOf(hello);
    {
        const fs::path root = tree / "stored";
        const Store store = open(root);
        RecordingReader first{hello};
        ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, first.reader()); }), "ok");
        // Both records are cleared so that what follows shows the second import alone.
        synced.clear();
        passed.clear();
        RecordingReader again{hello};
        EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, again.reader()); }), "ok");
        EXPECT_TRUE(again.calls.empty());
        // No failpoint is passed because nothing is published. The file and its shard are flushed
        // nevertheless, since the object that was found may come from an import that ended before
        // its own flushes.
        EXPECT_TRUE(passed.empty());
        EXPECT_TRUE(wasSynced(objectPath(root, digest)));
        EXPECT_TRUE(wasSynced(objectPath(root, digest).parent_path()));
    }
    struct Row {
        const char* name;
        std::string content;
        mode_t mode;
    };
    // An occupant has one flaw. The last one holds the right bytes, so its mode alone makes it
    // fail: immutability is part of being the object.
    const std::vector<Row> occupants{
        {"other content of the size", "jello", 0400},
        {"other size", "hello!", 0400},
        {"the content, mode 0440", "hello", 0440},
    };
    int index = 0;
    for (const Row& row : occupants) {
        SCOPED_TRACE(row.name);
        const fs::path root = tree / ("occupied-" + std::to_string(++index));
        const Store store = open(root);
        // A newly opened store has no shards yet, so the directory must exist before the file can
        // be planted.
        makeDirectory(objectPath(root, digest).parent_path());
        test_support::writeFile(objectPath(root, digest), row.content, row.mode);
        RecordingReader reader{hello};
        EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, reader.reader()); }),
                  damagedObject(digest));
        EXPECT_TRUE(reader.calls.empty());
        // The refused file is left as it was found; the import neither replaces nor removes it.
        EXPECT_EQ(test_support::readFile(objectPath(root, digest)), row.content);
    }
}

// Just before the link the object is whole in one temporary: read-only,
// single-link, every byte in.
TEST_F(ContentObjectsTest, TheTemporaryIsCompleteAndReadOnlyBeforeItIsLinked) {
    const fs::path root = tree / "store";
    RecordingReader reader{patterned(3000)};
    const std::string digest = digestOf(reader.content);
    const fs::path shard = objectPath(root, digest).parent_path();
    std::vector<std::string> seen;
    ObjectsStatus status;
    std::string bytes;
    // Runs inside the import, so it just collects what it sees, and the assertions follow once the
    // import has returned. A fatal assertion in here would leave the lambda but not the test.
    beforeLink = [&] {
        seen = test_support::namesIn(shard);
        // front() needs at least one name. With any other count the hook gives up, and the size
        // assertion after the import reports it.
        if (seen.size() != 1) return;
        status = statusOf(shard / seen.front());
        bytes = test_support::readFile(shard / seen.front());
    };
    const Store store = open(root);
    ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 3000, reader.reader()); }), "ok");
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 matches at the start alone, so this tests for the prefix.
    EXPECT_EQ(seen.front().rfind(".tmp-", 0), 0u);
    EXPECT_EQ(status.mode, 0400u);
    EXPECT_EQ(status.links, 1u);
    EXPECT_EQ(bytes, std::string(reader.content.begin(), reader.content.end()));
    // The temporary's name is gone, and the digest is the one name left for the file.
    EXPECT_EQ(test_support::namesIn(shard), std::vector<std::string>{digest});
}

// Answers of random short lengths: every request starts where the last
// answer ended and asks for at most one piece, and the object is the bytes.
TEST_F(ContentObjectsTest, RandomShortAnswersStreamTheObjectExactly) {
    const std::int64_t size = kMiB + kMiB / 2 + 7;
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<std::int64_t> answered;
        // Captures by reference, so the copy of this function kept in the reader goes on using the
        // same generator and the same `answered` list.
        const Answer answer = [&](const Bytes& content, std::int64_t offset, std::int64_t count, std::size_t) {
            // The length is at least 1, because an empty answer before the end would rightly be
            // refused. The request at the end has count 1, and slice still returns nothing there.
            std::uniform_int_distribution<std::int64_t> length(1, std::max<std::int64_t>(1, count));
            Bytes bytes = slice(content, offset, length(random));
            answered.push_back(static_cast<std::int64_t>(bytes.size()));
            return bytes;
        };
        const fs::path root = tree / ("random-" + std::to_string(seed));
        const Store store = open(root);
        RecordingReader reader(patterned(size, static_cast<std::uint8_t>(seed)), answer);
        const std::string digest = digestOf(reader.content);
        ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, size, reader.reader()); }), "ok");
        // A reader that always answers in full needs three calls for this size: 1 MiB, the
        // remaining half MiB and 7 bytes, and the end. More than three shows that short answers
        // really occurred.
        ASSERT_GT(reader.calls.size(), 3u);
        std::int64_t expectedOffset = 0;
        // Stops before the last call, which is the request at the end and does not follow the rule
        // for pieces. It is checked after the loop.
        for (std::size_t n = 0; n + 1 < reader.calls.size(); ++n) {
            const auto [offset, count] = reader.calls[n];
            ASSERT_EQ(offset, expectedOffset);
            ASSERT_EQ(count, std::min(kMiB, size - offset));
            expectedOffset += answered[n];
        }
        EXPECT_EQ(reader.calls.back(), (Call{size, 1}));
        EXPECT_EQ(test_support::readFile(objectPath(root, digest)),
                  std::string(reader.content.begin(), reader.content.end()));
    }
}

TEST_F(ContentObjectsTest, AHookBeforeTheLinkThatThrowsLeavesNoNameAndNoTemporary) {
    // By this time the temporary is whole and read-only, so the throw tests that such a finished
    // file is removed as well.
    beforeLink = [] { throw TrustedViewStoreError::conflict("stop before the link"); };
    const fs::path root = tree / "store";
    const Store store = open(root);
    RecordingReader reader{patterned(100)};
    const std::string digest = digestOf(reader.content);
    EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 100, reader.reader()); }),
              R"(conflict("stop before the link"))");
    EXPECT_FALSE(isPresent(objectPath(root, digest)));
    EXPECT_EQ(test_support::namesIn(objectPath(root, digest).parent_path()), std::vector<std::string>{});
}

// Another writer binds the name between the lookup and the link: the import
// takes that file only when it is the very object, and the failpoint after a
// publication of its own is not passed. A refusal is the damaged object
// itself, not the clean-up's view of a temporary already removed.
TEST_F(ContentObjectsTest, ANameBoundBeforeTheLinkIsAcceptedOnlyWhenItIsTheObject) {
    const std::string hello = "hello";
    const std::string digest = hashOf(hello);
    struct Row {
        const char* name;
        std::string occupant;
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"the same object", hello, "ok"},
        {"other content", "jello", damagedObject(digest)},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = tree / ("raced-" + std::to_string(++index));
        // The import has already looked for the object and found nothing when this runs, so its
        // link meets a name that is taken. The hook is set anew for each row and refers to that
        // row's root and occupant.
        beforeLink = [&] { test_support::writeFile(objectPath(root, digest), row.occupant, 0400); };
        const Store store = open(root);
        passed.clear();
        RecordingReader reader{Bytes(hello.begin(), hello.end())};
        EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, reader.reader()); }), row.outcome);
        // The same list holds for both rows: the temporary was made durable, but the name was
        // bound by someone else, so afterObjectDurable is not reached.
        EXPECT_EQ(passed, std::vector<Failpoint>{Failpoint::afterStreamingObjectTemporaryDurable});
        EXPECT_EQ(test_support::namesIn(objectPath(root, digest).parent_path()), std::vector<std::string>{digest});
        EXPECT_EQ(test_support::readFile(objectPath(root, digest)), row.occupant);
    }
}

// An error at a failpoint ends the import with that error, whether it comes
// before the link (nothing published) or after it (the object stays, whole).
TEST_F(ContentObjectsTest, AnErrorAtAFailpointEndsTheImportWithThatErrorAndNoTemporary) {
    // The flag says whether the object exists after the error. The first point lies before the
    // link and the second behind it.
    const std::vector<std::pair<Failpoint, bool>> rows{
        {Failpoint::afterStreamingObjectTemporaryDurable, false},
        {Failpoint::afterObjectDurable, true},
    };
    int index = 0;
    for (const auto& [point, published] : rows) {
        SCOPED_TRACE(std::string(rawValue(point)));
        const fs::path root = tree / ("fault-" + std::to_string(++index));
        // Copies the point into the lambda, because the injector is kept in the fixture beyond
        // this turn of the loop.
        injector = [point = point](Failpoint reached) {
            if (reached == point) throw TrustedViewStoreError::injectedFault(reached);
        };
        const Store store = open(root);
        RecordingReader reader{patterned(64)};
        const std::string digest = digestOf(reader.content);
        EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 64, reader.reader()); }),
                  TrustedViewStoreError::injectedFault(point).rendered());
        EXPECT_EQ(objectTemporaries(root), std::vector<std::string>{});
        EXPECT_EQ(isPresent(objectPath(root, digest)), published);
        if (published) {
            // An error after the link does not undo the publication, so what remains must pass as
            // a complete object.
            EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, 64, true); }), "ok");
        }
    }
}

// --- Durability hooks ---------------------------------------------------------------------

TEST_F(ContentObjectsTest, TheFallbackSyncRunsOnlyWhereTheFileSystemHasNoFullSync) {
    // `full` and `fallback` are what the two hooks return, and `fallbackCalls` is how often the
    // second one may run.
    struct Row {
        const char* name;
        std::int32_t full;
        std::int32_t fallback;
        std::string outcome;
        int fallbackCalls;
    };
    // EINVAL, ENOTSUP and ENOSYS are taken to mean that the operation is not available here, and
    // lead to the fallback. EIO is a real failure that a weaker flush must not hide, so it ends
    // the sync directly. In the first row the fallback would fail, so calling it by mistake would
    // show in the outcome too.
    const std::vector<Row> rows{
        {"full sync", 0, EIO, "ok", 0},
        {"EINVAL", EINVAL, 0, "ok", 1},
        {"ENOTSUP", ENOTSUP, 0, "ok", 1},
        {"ENOSYS", ENOSYS, 0, "ok", 1},
        {"EIO", EIO, 0, R"(corruptStore("streaming object sync"))", 0},
        {"ENOTSUP, then the fallback fails", ENOTSUP, EIO, R"(corruptStore("streaming object sync"))", 1},
    };
    const Store store = open(tree / "store");
    // The hooks set below ignore their descriptor, so an open directory serves as well as an
    // object would.
    const test_support::OpenDir file(tree.root());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fullSync = [&row](std::int32_t) { return row.full; };
        fallbackSync = [&row](std::int32_t) { return row.fallback; };
        // The store and the fixture are shared by the rows, so the count starts again for each.
        fallbackCalls = 0;
        EXPECT_EQ(outcomeOf([&] { Internals::syncStreamingDescriptor(store, file.get()); }), row.outcome);
        EXPECT_EQ(fallbackCalls, row.fallbackCalls);
    }

    // A failing flush of the temporary ends the import with nothing left.
    fullSync = [](std::int32_t) { return EIO; };
    RecordingReader reader{patterned(10)};
    const std::string digest = digestOf(reader.content);
    EXPECT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 10, reader.reader()); }),
              R"(corruptStore("streaming object sync"))");
    fullSync = [](std::int32_t) { return 0; };
    EXPECT_FALSE(isPresent(objectPath(tree / "store", digest)));
    EXPECT_EQ(objectTemporaries(tree / "store"), std::vector<std::string>{});
}

// --- Verification ------------------------------------------------------------------------------

TEST_F(ContentObjectsTest, VerificationComparesTypeLinksOwnerModeSizeAndDigestButNotTheGroup) {
    const std::string hello = "hello";
    const std::string digest = hashOf(hello);
    // `change` alters a correctly stored object in place before it is verified. `needsRoot` marks
    // changes of owner or group, which an ordinary user may not make freely.
    struct Row {
        const char* name;
        std::function<void(const fs::path& object)> change;
        bool verifies;
        bool needsRoot;
    };
    // For lchown the value -1 leaves that id alone, so one row changes just the group and another
    // just the owner. The group is the one difference that verification accepts.
    const std::vector<Row> rows{
        {"untouched", [](const fs::path&) {}, true, false},
        {"another group",
         [](const fs::path& object) { ASSERT_EQ(::lchown(object.c_str(), static_cast<uid_t>(-1), 4242), 0); }, true,
         true},
        {"mode 0440", [](const fs::path& object) { ::chmod(object.c_str(), 0440); }, false, false},
        {"another owner",
         [](const fs::path& object) { ASSERT_EQ(::lchown(object.c_str(), 4242, static_cast<gid_t>(-1)), 0); }, false,
         true},
        {"a second link", [](const fs::path& object) { fs::create_hard_link(object, object.string() + "-twin"); },
         false, false},
        {"missing", [](const fs::path& object) { fs::remove(object); }, false, false},
        {"other content of the size",
         [](const fs::path& object) { test_support::writeFile(object, "jello", 0400); }, false, false},
        {"a directory", [](const fs::path& object) {
             // The path is still occupied, but not by a regular file.
             fs::remove(object);
             makeDirectory(object);
         },
         false, false},
        {"a link to the object", [](const fs::path& object) {
             // A rename adds no link, so the target keeps its bytes, mode, owner and single link.
             // The one thing wrong is that the digest's name is now a symbolic link, which
             // verification must notice without following it.
             fs::rename(object, object.string() + "-real");
             fs::create_symlink(object.string() + "-real", object);
         },
         false, false},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !test_support::runningAsRoot()) {
            std::cout << "skipped row \"" << row.name << "\": changing a file's owner or group needs root\n";
            continue;
        }
        const fs::path root = tree / ("verified-" + std::to_string(++index));
        const Store store = open(root);
        RecordingReader reader{Bytes(hello.begin(), hello.end())};
        ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, reader.reader()); }), "ok");
        // A failed assertion inside a change leaves the lambda only. It marks the test as failed,
        // and the row still runs on.
        row.change(objectPath(root, digest));
        const std::string expected = row.verifies ? "ok" : damagedObject(digest);
        // Verification runs with both values of its last argument, and neither may accept a file
        // that the other refuses.
        EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, 5, false); }), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, 5, true); }), expected);
    }

    const fs::path root = tree / "sized";
    const Store store = open(root);
    RecordingReader reader{Bytes(hello.begin(), hello.end())};
    ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, reader.reader()); }), "ok");
    // The file is intact and has five bytes; the size that the caller declares is wrong. The
    // stored size has to equal it exactly, even though the digest matches.
    EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, 4, false); }), damagedObject(digest));
    EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, hashOf("absent"), 5, false); }),
              damagedObject(hashOf("absent")));
}

// --- Migration ---------------------------------------------------------------------------------

TEST_F(ContentObjectsTest, MigrationCopiesAnObjectIntoChunkedContentAndLeavesItInPlace) {
    const fs::path root = tree / "store";
    const Store store = open(root);
    // Covers content without any bytes and content that needs more than one chunk, with a short
    // last one.
    for (const std::int64_t size : {std::int64_t{0}, 2 * kMiB + 3}) {
        SCOPED_TRACE(size);
        RecordingReader reader{patterned(size)};
        const std::string digest = digestOf(reader.content);
        ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, size, reader.reader()); }), "ok");
        const TrustedContentReference reference = Internals::migrateStoredRawV1(store, digest, size);
        EXPECT_EQ(reference.contentDigest, digest);
        EXPECT_EQ(reference.logicalLength, size);
        const auto& content = store.governedContentAuthorityHandle();
        EXPECT_EQ(outcomeOf([&] { content->verifyComplete(reference); }), "ok");
        EXPECT_EQ(content->readRange(reference, 0, size), reader.content);
        // Migration copies and does not move, so the original must still verify afterwards.
        EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, size, false); }), "ok");
        // Migrating again gives the same reference.
        EXPECT_EQ(Internals::migrateStoredRawV1(store, digest, size), reference);
    }
}

TEST_F(ContentObjectsTest, MigrationRefusesMalformedRequestsAndObjectsOutsideTheImmutableRules) {
    const std::string hello = "hello";
    const std::string digest = hashOf(hello);
    // `digest` and `size` are what the migration is asked for. The stored object is "hello" in
    // every row, so a row may describe it wrongly or change the file.
    struct Row {
        const char* name;
        std::string digest;
        std::int64_t size;
        std::function<void(const fs::path& object)> change;
        std::string outcome;
    };
    const auto keep = [](const fs::path&) {};
    // The outcomes come in three groups. A malformed request is refused as input or limit, a file
    // with the wrong mode or link count as an invalid immutable descriptor, and a missing file or
    // one with another size or content as a damaged object.
    const std::vector<Row> rows{
        {"upper case digest", std::string(64, 'A'), 5, keep, R"(invalidInput("raw v1 object digest"))"},
        {"negative size", digest, -1, keep, R"(limitExceeded("object bytes"))"},
        {"over the limit", digest, kLargestObject + 1, keep, R"(limitExceeded("object bytes"))"},
        {"missing", hashOf("absent"), 5, keep, damagedObject(hashOf("absent"))},
        {"mode 0440", digest, 5, [](const fs::path& object) { ::chmod(object.c_str(), 0440); },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"a second link", digest, 5,
         [](const fs::path& object) { fs::create_hard_link(object, object.string() + "-twin"); },
         R"(corruptStore("invalid immutable descriptor"))"},
        {"another size declared", digest, 4, keep, damagedObject(digest)},
        {"other content of the size", digest, 5,
         [](const fs::path& object) { test_support::writeFile(object, "jello", 0400); }, damagedObject(digest)},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = tree / ("migration-" + std::to_string(++index));
        const Store store = open(root);
        RecordingReader reader{Bytes(hello.begin(), hello.end())};
        ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, 5, reader.reader()); }), "ok");
        row.change(objectPath(root, digest));
        EXPECT_EQ(outcomeOf([&] { Internals::migrateStoredRawV1(store, row.digest, row.size); }), row.outcome);
    }
}

// A change of the object while its bytes are copied, even one that keeps
// its content, refuses the copy: its times are compared to the nanosecond.
TEST_F(ContentObjectsTest, AnObjectTouchedWhileItIsMigratedIsRefused) {
    const fs::path root = tree / "store";
    // One byte over 1 MiB makes two chunks, so after the first chunk is durable the copy is still
    // under way.
    const Bytes content = patterned(kMiB + 1);
    const std::string digest = digestOf(content);
    bool touched = false;
    injector = [&](Failpoint point) {
        // Acts after the first chunk only; later chunks pass without another change.
        if (point != Failpoint::afterContentChunkDurable || touched) return;
        touched = true;
        struct stat record {};
        ASSERT_EQ(::stat(objectPath(root, digest).c_str(), &record), 0);
        // Starts from the file's present times and moves the modification time by one nanosecond.
        // The remainder keeps the field in its valid range: 999999999 becomes 0, which is still a
        // different time. The owner may set explicit times even though the file is read-only.
        struct timespec times[2] = {record.st_atim, record.st_mtim};
        times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
        ASSERT_EQ(::utimensat(AT_FDCWD, objectPath(root, digest).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const Store store = open(root);
    RecordingReader reader{content};
    ASSERT_EQ(outcomeOf([&] { Internals::storeObjectStream(store, digest, kMiB + 1, reader.reader()); }), "ok");
    EXPECT_EQ(outcomeOf([&] { Internals::migrateStoredRawV1(store, digest, kMiB + 1); }), damagedObject(digest));
    // Without this the refusal could have another cause, with the failpoint never reached.
    EXPECT_TRUE(touched);
}

// --- The public import -----------------------------------------------------------------------

TEST_F(ContentObjectsTest, AnImportWithoutAPendingGenesisImportIsRefusedBeforeAnythingElse) {
    const fs::path root = tree / "store";
    const Store store = open(root);
    RecordingReader reader{Bytes{'h', 'i'}};
    struct Row {
        const char* name;
        std::string claim;
        std::string digest;
        std::int64_t size;
    };
    // The first row is right in everything but the missing genesis import. The others are
    // malformed too and still get the same conflict, which shows that the pending import is
    // checked before the arguments.
    const std::vector<Row> rows{
        {"a well-formed request", hashOf("claim"), hashOf("hi"), 2},
        {"a malformed claim", "claim", hashOf("hi"), 2},
        {"a malformed object", hashOf("claim"), "object", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeOf([&] { store.importGenerationObject(row.claim, row.digest, row.size, reader.reader()); }),
                  R"(conflict("genesis import is not pending"))");
    }
    EXPECT_TRUE(reader.calls.empty());
    EXPECT_EQ(test_support::namesIn(root / "objects"), std::vector<std::string>{});
}

// --- Crashes -------------------------------------------------------------------------------------

// An object streamed in and then migrated, as the genesis import does. A
// forked child _exits at one failpoint; the parent opens the store twice: the
// object is absent or whole, no temporary is left, the second opening
// changes nothing, and the import and migration then go through to the
// reference a run without a crash gives.
class ContentObjectsCrashTest : public ContentObjectsTest {
protected:
    // One full chunk of 1 MiB and a second one of 17 bytes, which is why steps() lists two content
    // chunks.
    const Bytes content = patterned(kMiB + 17, 3);
    // Must stay below `content`: members are initialised in the order of their declaration, and
    // this one reads the other.
    const std::string digest = digestOf(content);

    // Every failpoint a whole run passes, in order, with what it stands for.
    static std::vector<std::pair<Failpoint, const char*>> steps() {
        // beforeImmutableWrite occurs three times, so a step is identified by its position and not
        // by its point alone. The crash test also relies on position 1 being the first one where
        // the object has its final name. A change in what an import or a migration passes has to
        // be entered here.
        return {
            {Failpoint::afterStreamingObjectTemporaryDurable, "object temporary"},
            {Failpoint::afterObjectDurable, "object"},
            {Failpoint::beforeImmutableWrite, "first content chunk"},
            {Failpoint::afterContentChunkDurable, "first content chunk"},
            {Failpoint::beforeImmutableWrite, "second content chunk"},
            {Failpoint::afterContentChunkDurable, "second content chunk"},
            {Failpoint::beforeImmutableWrite, "content manifest"},
            {Failpoint::afterContentManifestDurable, "content manifest"},
        };
    }

    // Errors are not caught here, so callers that expect a particular outcome wrap the call in
    // outcomeOf. If the object is already stored, the reader is not asked and the migration works
    // from the stored file.
    TrustedContentReference importAndMigrate(const Store& store) {
        RecordingReader reader{content};
        Internals::storeObjectStream(store, digest, static_cast<std::int64_t>(content.size()), reader.reader());
        return Internals::migrateStoredRawV1(store, digest, static_cast<std::int64_t>(content.size()));
    }
};

TEST_F(ContentObjectsCrashTest, AWholeImportAndMigrationPassTheListedFailpointsInOrder) {
    const fs::path root = tree / "clean";
    { const Store opened = open(root); }
    // The root was opened once before, and the list is cleared before the second opening. The
    // child in the crash test starts counting at the same place, so the positions in both tests
    // agree.
    passed.clear();
    const Store store(configuration(root));
    ASSERT_EQ(outcomeOf([&] { importAndMigrate(store); }), "ok");
    std::vector<Failpoint> listed;
    for (const auto& step : steps()) listed.push_back(step.first);
    EXPECT_EQ(passed, listed);
    EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
}

TEST_F(ContentObjectsCrashTest, ACrashAtEveryFailpointLeavesNoObjectOrAWholeOneAndReopeningSettlesIt) {
    TrustedContentReference expected;
    {
        const fs::path clean = tree / "clean";
        const Store store = open(clean);
        // The reference is compared with those from other roots after a crash, so it must depend
        // on the content and not on the store's location or history.
        expected = importAndMigrate(store);
    }
    const auto all = steps();
    std::vector<std::size_t> indexes(all.size());
    for (std::size_t crashAt = 0; crashAt < all.size(); ++crashAt) indexes[crashAt] = crashAt;
    // The sampled values are positions in steps(), so `crashAt` keeps its meaning even if some are
    // left out.
    for (const std::size_t crashAt : test_support::sampledRows(indexes)) {
        // The position is added because the name of the point is not unique: positions 2, 4 and 6
        // share one.
        const std::string where = std::string(rawValue(all[crashAt].first)) + "#" + std::to_string(crashAt);
        SCOPED_TRACE(where + " at " + all[crashAt].second);
        const fs::path root = tree / ("crash-" + std::to_string(crashAt));
        // Lies beside the store's root and not inside it, so it appears neither in the snapshots
        // nor among the temporaries.
        const fs::path marker = tree / ("reached-" + std::to_string(crashAt));
        { const Store opened = open(root); }

        const int status = test_support::runInCrashingChild([&] {
            std::size_t count = 0;
            // Assigned in the child process, so the parent keeps its own injector, which does
            // nothing, for the openings that follow.
            injector = [&](Failpoint point) {
                // Compares the count before it is raised, so `crashAt` 0 stops at the first
                // failpoint passed.
                if (count++ != crashAt) return;
                // The marker is written first because _exit runs no destructors. That also leaves
                // the store's temporaries behind, as a real crash would.
                test_support::writeFile(marker, std::string(rawValue(point)) + "#" + std::to_string(crashAt));
                ::_exit(test_support::kCrashedStatus);
            };
            const Store store(configuration(root));
            importAndMigrate(store);
        });
        ASSERT_EQ(status, test_support::kCrashedStatus);
        // Shows that the child stopped at the intended step, and not at another one with the same
        // exit status.
        EXPECT_EQ(test_support::readFile(marker), where);

        ASSERT_EQ(outcomeOf([&] { const Store reopened(configuration(root)); }), "ok");
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
        // Taken after the first reopening, which may remove what the crash left. The second one
        // must then find nothing more to do.
        const auto afterFirst = snapshot(root);
        ASSERT_EQ(outcomeOf([&] { const Store reopened(configuration(root)); }), "ok");
        EXPECT_EQ(snapshot(root), afterFirst);

        const Store store(configuration(root));
        const auto size = static_cast<std::int64_t>(content.size());
        // Position 0 comes after the temporary is durable but before the link, so the object is
        // absent. From position 1 on it is published, and reopening must not take it away.
        EXPECT_EQ(isPresent(objectPath(root, digest)), crashAt >= 1);
        if (crashAt >= 1) {
            EXPECT_EQ(outcomeOf([&] { Internals::verifyStoredObjectStream(store, digest, size, false); }), "ok");
        }
        TrustedContentReference again;
        // Depending on the crash this import streams the object anew or finds it stored, and the
        // migration may meet a chunk written earlier. Both ways have to end in the same reference.
        EXPECT_EQ(outcomeOf([&] { again = importAndMigrate(store); }), "ok");
        EXPECT_EQ(again, expected);
        EXPECT_EQ(outcomeOf([&] { store.governedContentAuthorityHandle()->verifyComplete(again); }), "ok");
        EXPECT_EQ(temporariesBelow(root), std::vector<std::string>{});
    }
}

}  // namespace orvel::trusted_core::protected_view_store_content_objects_tests
