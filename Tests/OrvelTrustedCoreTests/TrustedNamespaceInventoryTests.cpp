/*
 * Pins down the digests of namespace and metadata inventories and the exact error with which a bad
 * record, list or JSON text is refused. Small builders make a valid record, a test changes one
 * thing in it, and outcomeOf turns the result into text that a table can compare. Digests are
 * checked against preimages assembled here from length-prefixed items, so the expected bytes don't
 * come from the hashers under test. Both hashers are driven in two ways, through summarize over a
 * whole list and through update calls closed by one finalize. Records must arrive in ascending
 * path order with a directory ahead of its contents, so the sample lists are built or sorted that
 * way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core::namespace_inventory_tests {
namespace {

using Hasher = TrustedSupportedNamespaceInventoryHasher;
using MetadataHasher = TrustedSupportedNamespaceMetadataInventoryHasher;
using Record = TrustedSupportedNamespaceRecord;
using Metadata = TrustedSupportedNamespaceMetadataRecord;

// "item:" and the number as 64 hexadecimal digits.
std::string itemID(unsigned number) {
    // Room for 64 digits and the terminating zero. The format pads with zeros and writes
    // lowercase, the one case isLogicalID accepts: 10 becomes 62 zeros followed by "0a".
    char digits[65];
    std::snprintf(digits, sizeof digits, "%064x", number);
    return std::string("item:") + digits;
}

// Validation looks at the form of a digest, 64 lowercase hexadecimal digits, so this filler passes
// without being the hash of some content.
const std::string fileDigest(64, 'a');

// A directory must have byte count 0 and no digest at all, or validation refuses it for its
// payload. The default parent "root" fits top-level paths; for a nested path the caller passes the
// identity of the enclosing directory, except where validate alone is tested.
Record directory(std::string path, unsigned id, std::string parent = "root") {
    return Record{1, std::move(path), itemID(id), std::move(parent), TrustedNodeKind::directory, 0, std::nullopt};
}

// Unlike a directory, a file must carry a digest. The size is a parameter so that tests can reach
// the 512 MiB limit and vary the decimal item in the preimage.
Record file(std::string path, unsigned id, std::string parent = "root", std::uint64_t size = 3) {
    return Record{1, std::move(path), itemID(id), std::move(parent), TrustedNodeKind::file, size, fileDigest};
}

// Copies path, identity and kind from the record, because metadata that disagrees with its record
// in one of them is refused as a coverage mismatch. The mode comes from the caller, since the
// permitted values depend on the kind; the last two numbers are the created and modified times.
Metadata metadataOf(const Record& record, std::uint32_t mode) {
    return Metadata{1, record.path, record.logicalID, record.kind, mode, 1000, 2000};
}

// "ok", "namespace:<rendered error>" or "metadata:<rendered error>".
std::string outcomeOf(const std::function<void()>& call) {
    // The prefix tells which of the two error types was thrown, which matters because the metadata
    // hasher can raise both. An exception of another type is not caught here and fails the test
    // that made the call.
    try {
        call();
        return "ok";
    } catch (const TrustedSupportedNamespaceInventoryError& error) {
        return "namespace:" + error.rendered();
    } catch (const TrustedSupportedNamespaceMetadataInventoryError& error) {
        return "metadata:" + error.rendered();
    }
}

// Bytes written as hexadecimal pairs, spaces ignored.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    // A pair is consumed by two increments, one in the body and one in the loop header. In "00 2a"
    // the index goes from 0 to 1 to 2, skips the space there, and reads "2a" at 3 as 42. Spaces
    // may stand between pairs but not inside one.
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] == ' ') continue;
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        ++i;
    }
    return bytes;
}

// One preimage item: the length as 64-bit big-endian, then the bytes.
std::string lengthPrefixed(std::string_view text) {
    std::string bytes(8, '\0');
    std::uint64_t length = text.size();
    // Fills the prefix from its last byte to its first, taking the low eight bits and shifting
    // them out. A length of 300, which is 0x012C, puts 0x2C in byte 7 and 0x01 in byte 6, and the
    // other bytes stay zero.
    for (int i = 7; i >= 0; --i, length >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
    return bytes + std::string(text);
}

// Spells out the namespace preimage: the domain, then for the record the word "record", version,
// path, identity, parent, kind, byte count in decimal and content digest, and at the end the word
// "count" with the number of records. Changing the order or form of an item changes the digests,
// so this literal is the reference for the format.
TEST(NamespaceInventoryDigestTest, WorkedPreimageOfOneDirectoryIsHashedByteForByte) {
    const std::string identity = "item:" + std::string(63, '0') + "1";
    // Prefixes are written by hand rather than through lengthPrefixed, so that the helper isn't
    // checked against itself. The domain has 42 bytes, hence 2a; the identity has 5 + 64 = 69,
    // hence 45. The absent content digest still takes up eight zero bytes.
    const std::string preimage = fromHex("00 00 00 00 00 00 00 2a") + "quillbank-supported-namespace-inventory-v1" +
                                 fromHex("00 00 00 00 00 00 00 06") + "record" +
                                 fromHex("00 00 00 00 00 00 00 01") + "1" +
                                 fromHex("00 00 00 00 00 00 00 04") + "docs" +
                                 fromHex("00 00 00 00 00 00 00 45") + identity +
                                 fromHex("00 00 00 00 00 00 00 04") + "root" +
                                 fromHex("00 00 00 00 00 00 00 09") + "directory" +
                                 fromHex("00 00 00 00 00 00 00 01") + "0" +
                                 fromHex("00 00 00 00 00 00 00 00") +
                                 fromHex("00 00 00 00 00 00 00 05") + "count" +
                                 fromHex("00 00 00 00 00 00 00 01") + "1";
    const std::string expected = "15d94eb87127979fcc90b0b96475dcb2b1248af8e2ac0685c75b3059f83aa637";
    // Hashes the handwritten bytes first and stops the test on a mismatch. A failure here points
    // to the preimage or to Sha256, while one at the end of the test points to the hasher.
    ASSERT_EQ(platform::crypto::Sha256::hex(preimage), expected);

    const std::vector<Record> records = {
        Record{1, "docs", identity, "root", TrustedNodeKind::directory, 0, std::nullopt}};
    const auto summary = Hasher::summarize(records);
    EXPECT_EQ(summary.version, 1);
    EXPECT_EQ(summary.count, 1);
    EXPECT_EQ(summary.digest, expected);
}

// No records is valid input: the count is 0 and the digest is still a full hash. The two values
// differ because each hasher opens its preimage with a domain of its own.
TEST(NamespaceInventoryDigestTest, EmptyInventoriesHaveTheirFixedDigests) {
    const auto namespaceSummary = Hasher::summarize({});
    EXPECT_EQ(namespaceSummary.count, 0);
    EXPECT_EQ(namespaceSummary.digest, "e15cc6a60d5b34c8d9f0f6ca7d4cf2c2597c7ababc9bd52e24a9a376f8221082");
    const auto metadataSummary = MetadataHasher::summarize({}, {});
    EXPECT_EQ(metadataSummary.count, 0);
    EXPECT_EQ(metadataSummary.digest, "3303bd29554408970d630e1f7da1473ffe60e3ea0992d10ce48f4e85f7418430");
}

// Metadata items run in the order version, path, identity, kind, mode, created time, modified
// time. Parent, byte count and content digest are not among them, so a change in those shows in
// the namespace digest instead.
TEST(NamespaceInventoryDigestTest, MetadataPreimageFollowsItsItemsInOrder) {
    const Record docs = directory("docs", 1);
    const Metadata meta{1, "docs", docs.logicalID, TrustedNodeKind::directory, 0755, 12, 34};
    // Writes just the lowest byte of the length, which is enough for items below 256 bytes; the
    // longest one here is the identity with 69.
    auto item = [](std::string_view text) {
        std::string bytes(8, '\0');
        bytes[7] = static_cast<char>(text.size());
        return bytes + std::string(text);
    };
    // The mode enters as a decimal number, not in octal: 0755 is 7 * 64 + 5 * 8 + 5 = 493.
    const std::string preimage = item("quillbank-supported-namespace-metadata-v1") + item("record") + item("1") +
                                 item("docs") + item(docs.logicalID) + item("directory") + item("493") + item("12") +
                                 item("34") + item("count") + item("1");
    const std::vector<Record> records = {docs};
    const std::vector<Metadata> metadata = {meta};
    EXPECT_EQ(MetadataHasher::summarize(metadata, records).digest, platform::crypto::Sha256::hex(preimage));
}

TEST(NamespaceInventoryDigestTest, AbsentDigestIsAnEmptyItemAndEveryFieldCounts) {
    // A changed field, a present digest, or a field moved into its neighbour
    // gives another digest.
    const std::vector<std::vector<Record>> inventories = {
        {directory("a", 1)},
        {directory("b", 1)},
        {directory("a", 2)},
        {file("a", 1, "root", 0)},
        {file("a", 1, "root", 1)},
        {directory("a", 1), directory("a/b", 2, itemID(1))},
        {directory("a", 1), file("a/b", 2, itemID(1))},
    };
    // A set keeps equal digests once, so its size reaches the seven inventories only if no two of
    // them collide. The two lists starting with file "a" differ in nothing but the byte count, 0
    // against 1.
    std::set<std::string> digests;
    for (const auto& inventory : inventories) digests.insert(Hasher::summarize(inventory).digest);
    EXPECT_EQ(digests.size(), inventories.size());
}

// Compares both hashers with preimages far larger than the writer's buffer, so that data passes
// through it many times. The list has 8 directories with 40 files each, 328 records in all.
TEST(NamespaceInventoryDigestTest, ManyLongRecordsHashAsTheirWholePreimage) {
    // Directories with 255-byte names, each holding files with long names
    // and sizes of every digit count: a preimage of some hundreds of KiB,
    // built here item by item.
    std::vector<Record> records;
    std::vector<Metadata> metadata;
    unsigned next = 1;
    // A name of 255 bytes is the longest component that validation accepts. The records stay valid
    // while their items are as long as one component allows.
    for (char d = 'a'; d <= 'h'; ++d) {
        const std::string name(255, d);
        records.push_back(directory(name, next++));
        const std::string parent = records.back().logicalID;
        for (unsigned f = 0; f < 40; ++f) {
            // The longest child name comes at f = 39: 217 filler characters, a dash and two digits
            // make 220 bytes, still below the component limit. The number at the end keeps the
            // names distinct where the filler digit repeats.
            const std::string child = name + "/" + std::string(100 + 3 * f, static_cast<char>('0' + f % 10)) + "-" +
                                      std::to_string(f);
            // Gives 10 to the power f % 9, plus f. For f = 10 that is 10 + 10 = 20, and for f = 35
            // it is 100000035, so the decimals have one to nine digits and stay under the file
            // size limit.
            std::uint64_t size = 1;
            for (unsigned digits = 0; digits < f % 9; ++digits) size *= 10;
            records.push_back(file(child, next++, parent, size + f));
        }
    }
    // The hashers refuse paths that don't ascend, and the loop above doesn't produce them in
    // order: the name for f = 10 starts with '0' and belongs before the one for f = 1, which
    // starts with '1'. Sorting also leaves each directory ahead of its files, since a prefix comes
    // first.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
    std::string namespacePreimage = lengthPrefixed(Hasher::domain);
    std::string metadataPreimage = lengthPrefixed(MetadataHasher::domain);
    for (const auto& record : records) {
        // Same item order as in the worked example. A directory has no content digest and
        // contributes an empty string, which becomes a bare prefix rather than being left out.
        for (const std::string& item : {std::string("record"), std::string("1"), record.path, record.logicalID,
                                        record.parentLogicalID, std::string(rawValue(record.kind)),
                                        std::to_string(record.byteCount), record.contentSHA256.value_or("")}) {
            namespacePreimage += lengthPrefixed(item);
        }
        // Both modes are permitted for their kind. The modified time is then varied with the byte
        // count so that file records don't all carry the same decimal.
        metadata.push_back(metadataOf(record, record.kind == TrustedNodeKind::file ? 0600 : 0700));
        metadata.back().modifiedMilliseconds = 1700000000000 + static_cast<std::int64_t>(record.byteCount);
        const Metadata& m = metadata.back();
        for (const std::string& item : {std::string("record"), std::string("1"), m.path, m.logicalID,
                                        std::string(rawValue(m.kind)), std::to_string(m.mode),
                                        std::to_string(m.createdMilliseconds), std::to_string(m.modifiedMilliseconds)}) {
            metadataPreimage += lengthPrefixed(item);
        }
    }
    const std::string count = std::to_string(records.size());
    namespacePreimage += lengthPrefixed("count") + lengthPrefixed(count);
    metadataPreimage += lengthPrefixed("count") + lengthPrefixed(count);
    // Guards the purpose of the test: should the sample shrink to a size that fits the buffer,
    // this stops it instead of letting it pass without exercising the flushes.
    ASSERT_GT(namespacePreimage.size(), 200000u);

    EXPECT_EQ(Hasher::summarize(records).digest, platform::crypto::Sha256::hex(namespacePreimage));
    EXPECT_EQ(MetadataHasher::summarize(metadata, records).digest, platform::crypto::Sha256::hex(metadataPreimage));
    // Feeds the same pairs one at a time. The digest may not depend on whether the records came
    // through summarize or through single update calls.
    MetadataHasher incremental;
    for (std::size_t i = 0; i < records.size(); ++i) incremental.update(metadata[i], records[i]);
    EXPECT_EQ(incremental.finalize().digest, platform::crypto::Sha256::hex(metadataPreimage));
}

// Drives ItemWriter directly, without records, because validation would refuse paths of these
// sizes. The sequence of calls has to equal one plain hash over the concatenated items, wherever
// the buffer happens to be emptied.
TEST(NamespaceInventoryDigestTest, ItemsOfEverySizeAroundTheWriterBufferHashAsOneStream) {
    // A first item of each size near 64 KiB leaves every amount of room
    // after it, down to none and less than a length prefix, before the
    // decimal and the small and oversized items that follow.
    const std::string large(150000, 'z');
    // The domain item takes 8 + 6 = 14 bytes and the filler's prefix 8 more, so at 65514 the
    // filler ends exactly at byte 65536. Smaller values leave some room behind it, and larger ones
    // run past that point.
    for (std::size_t first = 65490; first <= 65545; ++first) {
        namespace_inventory_detail::ItemWriter writer("domain");
        const std::string filler(first, 'f');
        writer.append(filler);
        // The largest 64-bit value has 20 digits, the longest decimal the writer can be given. Its
        // item needs 28 bytes, so for some filler sizes it straddles the boundary.
        writer.appendDecimal(18446744073709551615u);
        writer.append("");
        writer.append("abc");
        // Between 5490 and 5545 bytes long, so its length changes together with the filler. The
        // item after it has 150000 bytes, more than the buffer holds at once.
        writer.append(std::string_view(large).substr(0, first - 60000));
        writer.append(large);
        // Zero must be written as the digit "0" with length 1, not as an empty item.
        writer.appendDecimal(0);
        const std::string preimage = lengthPrefixed("domain") + lengthPrefixed(filler) +
                                     lengthPrefixed("18446744073709551615") + lengthPrefixed("") +
                                     lengthPrefixed("abc") + lengthPrefixed(std::string_view(large).substr(0, first - 60000)) +
                                     lengthPrefixed(large) + lengthPrefixed("0");
        EXPECT_EQ(writer.finish(), platform::crypto::Sha256::hex(preimage)) << first;
    }
}

// Checks that identities are compared over their whole length. If one of the 64 digits were
// ignored, two of these identities would look equal and a valid list would be refused.
TEST(NamespaceInventoryHasherTest, IdentitiesDifferingInOneDigitAreAllDistinct) {
    // One nonzero digit in each of the 64 places: 960 identities, all
    // accepted, then any one of them again is a duplicate.
    std::vector<Record> records;
    for (std::size_t place = 0; place < 64; ++place) {
        for (const char digit : std::string_view("123456789abcdef")) {
            std::string identity = "item:" + std::string(64, '0');
            // The offset 5 skips "item:", so place 0 is the first digit and place 63 the last. The
            // other 63 digits remain zero.
            identity[5 + place] = digit;
            char name[16];
            // Zero padding keeps the names in ascending byte order, f0000 to f0959; without it
            // "f10" would follow "f9" and be refused as out of order.
            std::snprintf(name, sizeof name, "f%04zu", records.size());
            records.push_back(Record{1, name, identity, "root", TrustedNodeKind::file, 1, fileDigest});
        }
    }
    EXPECT_EQ(Hasher::summarize(records).count, 960);
    // Samples the first and last identity and two between them. With 15 digits for a place, index
    // 14 is the digit f in place 0, index 480 the digit 1 in place 32, and index 959 the digit f
    // in place 63.
    for (const std::size_t repeated : {std::size_t{0}, std::size_t{14}, std::size_t{480}, std::size_t{959}}) {
        auto longer = records;
        // The name "g" sorts after the names beginning with "f", so path order is satisfied and
        // the repeated identity is what gets refused.
        longer.push_back(Record{1, "g", records[repeated].logicalID, "root", TrustedNodeKind::file, 1, fileDigest});
        EXPECT_EQ(outcomeOf([&] { Hasher::summarize(longer); }), "namespace:duplicateLogicalID") << repeated;
        // With single updates the duplicate is reported by update itself; no finalize is needed to
        // bring it to light.
        Hasher incremental;
        EXPECT_EQ(outcomeOf([&] {
                      for (const auto& record : longer) incremental.update(record);
                  }),
                  "namespace:duplicateLogicalID")
            << repeated;
    }
}

// Fixes both the reason given for a bad field and which reason wins when several apply. The checks
// run from version and path text to path components, identities and finally the payload for the
// kind. A wrong schema version is reported under "path", in the first block.
TEST(NamespaceRecordValidationTest, ReasonsFollowTheBlocksInOrder) {
    struct Case {
        const char* name;
        // Receives a valid file record and alters it in place, or replaces it with a directory.
        std::function<void(Record&)> change;
        std::string expected;
    };
    const std::string component255(255, 'x');
    // Joins count single-letter components: 3 gives "d/d/d". The loop starts at 1 because the
    // first component is there already.
    auto pathOfComponents = [](int count) {
        std::string path = "d";
        for (int i = 1; i < count; ++i) path += "/d";
        return path;
    };
    const std::vector<Case> cases = {
        {"validFile", [](Record&) {}, "ok"},
        {"validDirectory", [](Record& r) { r = directory("docs", 1); }, "ok"},
        {"schemaVersion2", [](Record& r) { r.version = 2; }, "namespace:invalidRecord(path)"},
        {"schemaVersion2BeforeBadIdentity",
         [](Record& r) {
             // Two fields are wrong at once; the expected reason shows that the version is looked
             // at before the identity.
             r.version = 2;
             r.logicalID = "x";
         },
         "namespace:invalidRecord(path)"},
        {"emptyPath", [](Record& r) { r.path = ""; }, "namespace:invalidRecord(path)"},
        {"leadingSlash", [](Record& r) { r.path = "/a"; }, "namespace:invalidRecord(path)"},
        {"nul", [](Record& r) { r.path = std::string("a\0b", 3); }, "namespace:invalidRecord(path)"},
        {"decomposed", [](Record& r) { r.path = "caf" "e\xCC\x81"; }, "namespace:invalidRecord(path)"},
        {"composed", [](Record& r) { r.path = "caf\xC3\xA9"; }, "ok"},
        {"illFormedUtf8", [](Record& r) { r.path = "a\xFF"; }, "namespace:invalidRecord(path)"},
        {"trailingSlash", [](Record& r) { r.path = "a/"; }, "namespace:invalidRecord(path components)"},
        {"doubleSlash", [](Record& r) { r.path = "a//b"; }, "namespace:invalidRecord(path components)"},
        {"dot", [](Record& r) { r.path = "a/./b"; }, "namespace:invalidRecord(path components)"},
        {"dotDot", [](Record& r) { r.path = ".."; }, "namespace:invalidRecord(path components)"},
        {"dotsInName", [](Record& r) { r.path = "...a"; }, "ok"},
        {"component255", [&](Record& r) { r.path = "a/" + component255; }, "ok"},
        {"component256", [&](Record& r) { r.path = "a/" + component255 + "x"; },
         "namespace:invalidRecord(path components)"},
        {"components128", [&](Record& r) { r.path = pathOfComponents(128); }, "ok"},
        {"components129", [&](Record& r) { r.path = pathOfComponents(129); },
         "namespace:invalidRecord(path components)"},
        {"path32768ComponentsFail",
         [&](Record& r) {
             // 128 components of 255 bytes and 127 separators span 32767 bytes.
             r.path = component255;
             // Adds 127 times a slash and 255 bytes to the first component: 255 + 127 * 256 =
             // 32767.
             for (int i = 1; i < 128; ++i) r.path += "/" + component255;
             // One more byte brings the path to 32768 and its last component to 256. The path's
             // total length is still accepted there, so the reason is the component; at 32769
             // bytes the path itself is refused first.
             r.path += "y";
             // A failed assertion returns from this lambda and not from the test, so the loop
             // would go on with the case and record the failure.
             ASSERT_EQ(r.path.size(), 32768u);
         },
         "namespace:invalidRecord(path components)"},
        {"path32769BeforeComponents", [](Record& r) { r.path = std::string(32769, 'x'); },
         "namespace:invalidRecord(path)"},
        {"tab", [](Record& r) { r.path = "a\tb"; }, "namespace:invalidRecord(path components)"},
        {"delete", [](Record& r) { r.path = "a\x7F"; }, "namespace:invalidRecord(path components)"},
        {"nextLine", [](Record& r) { r.path = "a\xC2\x85"; }, "ok"},
        {"upperHexIdentity", [](Record& r) { r.logicalID = "item:" + std::string(64, 'A'); },
         "namespace:invalidRecord(logical identity)"},
        {"identity63", [](Record& r) { r.logicalID = "item:" + std::string(63, 'a'); },
         "namespace:invalidRecord(logical identity)"},
        {"identity65", [](Record& r) { r.logicalID = "item:" + std::string(65, 'a'); },
         "namespace:invalidRecord(logical identity)"},
        {"identityNoPrefix", [](Record& r) { r.logicalID = std::string(64, 'a'); },
         "namespace:invalidRecord(logical identity)"},
        {"parentMalformed", [](Record& r) { r.parentLogicalID = "Root"; },
         "namespace:invalidRecord(logical identity)"},
        {"parentItem", [](Record& r) { r.parentLogicalID = itemID(9); }, "ok"},
        {"ownParent", [](Record& r) { r.parentLogicalID = r.logicalID; },
         "namespace:invalidRecord(logical identity)"},
        {"file512MiB", [](Record& r) { r.byteCount = 536870912; }, "ok"},
        {"fileAbove512MiB", [](Record& r) { r.byteCount = 536870913; }, "namespace:invalidRecord(file digest)"},
        {"fileNoDigest", [](Record& r) { r.contentSHA256.reset(); }, "namespace:invalidRecord(file digest)"},
        {"fileEmptyDigest", [](Record& r) { r.contentSHA256 = ""; }, "namespace:invalidRecord(file digest)"},
        {"fileUpperDigest", [](Record& r) { r.contentSHA256 = std::string(64, 'A'); },
         "namespace:invalidRecord(file digest)"},
        {"directorySize1",
         [](Record& r) {
             // Starts again from a valid directory, so that the one field changed next is the sole
             // reason for the refusal.
             r = directory("docs", 1);
             r.byteCount = 1;
         },
         "namespace:invalidRecord(directory payload)"},
        {"directoryDigest",
         [](Record& r) {
             r = directory("docs", 1);
             r.contentSHA256 = fileDigest;
         },
         "namespace:invalidRecord(directory payload)"},
        {"directoryEmptyDigest",
         [](Record& r) {
             r = directory("docs", 1);
             // An empty string is still a digest that is present. A directory has to leave the
             // optional unset.
             r.contentSHA256 = "";
         },
         "namespace:invalidRecord(directory payload)"},
    };
    for (const auto& c : cases) {
        Record record = file("notes.txt", 1);
        c.change(record);
        // Validates one record on its own, without looking at others. That is why the case with
        // parent itemID(9) passes although no such directory is listed; parents are matched when
        // records go through summarize or update.
        EXPECT_EQ(outcomeOf([&] { Hasher::validate(record); }), c.expected) << c.name;
    }
}

TEST(NamespaceRecordValidationTest, PathFaultsAreFoundWhereverTheyLie) {
    // Each insertion at every place of a 24-byte name, so that it falls on
    // every byte of the words the path is read in.
    struct Case {
        const char* name;
        std::string inserted;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"tab", "\t", "namespace:invalidRecord(path components)"},
        {"unitSeparator", "\x1F", "namespace:invalidRecord(path components)"},
        {"delete", "\x7F", "namespace:invalidRecord(path components)"},
        {"nul", std::string(1, '\0'), "namespace:invalidRecord(path)"},
        {"space", " ", "ok"},
        {"tilde", "~", "ok"},
        {"slash", "/", "ok"},
        {"doubleSlash", "//", "namespace:invalidRecord(path components)"},
        {"dotComponent", "/./", "namespace:invalidRecord(path components)"},
        {"dotDotComponent", "/../", "namespace:invalidRecord(path components)"},
        {"dotsInAComponent", "/.../", "ok"},
        {"composed", "\xC3\xA9", "ok"},
        {"nextLine", "\xC2\x85", "ok"},
        {"decomposed", "e\xCC\x81", "namespace:invalidRecord(path)"},
        {"illFormed", "\xFF", "namespace:invalidRecord(path)"},
    };
    const std::string name = "abcdefghijklmnopqrstuvwx";
    for (const auto& c : cases) {
        // Places 1 to 23 keep the insertion inside the name. At place 0 a slash would become a
        // leading one, and at the end a trailing one, and the expected outcome would no longer be
        // the same for the whole row.
        for (std::size_t place = 1; place < name.size(); ++place) {
            // For place 3 and "/" the path is "abc/defghijklmnopqrstuvwx". Its parent remains
            // "root", which validate accepts because it doesn't compare the parent with the depth
            // of the path.
            const Record record = file(name.substr(0, place) + c.inserted + name.substr(place), 1);
            EXPECT_EQ(outcomeOf([&] { Hasher::validate(record); }), c.expected) << c.name << " at " << place;
        }
    }
    // Components of 255 and 256 bytes and 128 and 129 components, starting
    // at every place of a word.
    for (std::size_t lead = 1; lead <= 9; ++lead) {
        const std::string head(lead, 'h');
        // The long component begins at offset lead + 1, so its start moves from byte 2 to byte 10.
        // The final "/t" makes it end at a slash instead of at the end of the path.
        EXPECT_EQ(outcomeOf([&] { Hasher::validate(file(head + "/" + std::string(255, 'x') + "/t", 1)); }), "ok")
            << lead;
        EXPECT_EQ(outcomeOf([&] { Hasher::validate(file(head + "/" + std::string(256, 'x') + "/t", 1)); }),
                  "namespace:invalidRecord(path components)")
            << lead;
        // The head plus 127 times "/d" gives the permitted 128 components. One more, in the last
        // check, is refused.
        std::string deep = head;
        for (int i = 1; i < 128; ++i) deep += "/d";
        EXPECT_EQ(outcomeOf([&] { Hasher::validate(file(deep, 1)); }), "ok") << lead;
        EXPECT_EQ(outcomeOf([&] { Hasher::validate(file(deep + "/d", 1)); }), "namespace:invalidRecord(path components)")
            << lead;
    }
}

// In byte order '~' is 126 and the first byte of "\xC3\xA9" is 195, so the latter sorts later;
// read as signed, it would be negative and come first. In the pair "ab" and "ba" the earlier byte
// decides, although the bytes after it point the other way.
TEST(NamespaceInventoryHasherTest, OrderIsDecidedWherePathsFirstDiffer) {
    // Two top-level paths sharing a leading run of every length up to past
    // two words; the byte after it decides, as an unsigned value.
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"increasing", "b", "c", "ok"},
        {"decreasing", "c", "b", "namespace:outOfOrder"},
        {"longerAfter", "", "x", "ok"},
        {"shorterAfter", "x", "", "namespace:outOfOrder"},
        {"same", "x", "x", "namespace:duplicatePath"},
        {"nonAsciiAfterAscii", "~", "\xC3\xA9", "ok"},
        {"asciiAfterNonAscii", "\xC3\xA9", "~", "namespace:outOfOrder"},
        {"laterByteDecidesAfterASharedOne", "ab", "ba", "ok"},
    };
    const std::string shared = "0123456789abcdefghijklmn";
    for (const auto& c : cases) {
        // Starts at 1 because some suffixes are empty: with no shared text the path itself would
        // be empty and be refused by validation before order is considered.
        for (std::size_t length = 1; length <= shared.size(); ++length) {
            // The identities differ and neither path contains a slash, so identity and parent
            // checks can't interfere and the outcome depends on the paths alone.
            const std::vector<Record> records = {file(shared.substr(0, length) + c.first, 1),
                                                 file(shared.substr(0, length) + c.second, 2)};
            EXPECT_EQ(outcomeOf([&] { Hasher::summarize(records); }), c.expected) << c.name << " after " << length;
        }
    }
}

// A depth is valid from 0 to 128 inclusive, and childDepth returns the parent's depth plus one
// under the same limit. So 127 has a child at 128 while 128 has none. The largest 64-bit input
// must be refused as well, not wrapped around by the addition.
TEST(NamespaceDepthPolicyTest, DepthsStayWithinZeroTo128) {
    struct Case {
        const char* name;
        // The lambdas around validate hand back a number of their own so that they fit this
        // signature. Where a refusal is expected, the return of 0 is not reached, and if it were,
        // the "0" would fail the comparison.
        std::function<std::int64_t()> call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"validate0", [] { TrustedSupportedNamespaceDepthPolicy::validate(0); return 0; }, "0"},
        {"validate128", [] { TrustedSupportedNamespaceDepthPolicy::validate(128); return 128; }, "128"},
        {"validate129", [] { TrustedSupportedNamespaceDepthPolicy::validate(129); return 0; },
         "namespace:invalidRecord(path components)"},
        {"validateMinus1", [] { TrustedSupportedNamespaceDepthPolicy::validate(-1); return 0; },
         "namespace:invalidRecord(path components)"},
        {"childOf0", [] { return TrustedSupportedNamespaceDepthPolicy::childDepth(0); }, "1"},
        {"childOf127", [] { return TrustedSupportedNamespaceDepthPolicy::childDepth(127); }, "128"},
        {"childOf128", [] { return TrustedSupportedNamespaceDepthPolicy::childDepth(128); },
         "namespace:invalidRecord(path components)"},
        {"childOfMax", [] { return TrustedSupportedNamespaceDepthPolicy::childDepth(INT64_MAX); },
         "namespace:invalidRecord(path components)"},
        {"childOfMinus2", [] { return TrustedSupportedNamespaceDepthPolicy::childDepth(-2); },
         "namespace:invalidRecord(path components)"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        // The number is stored from inside the call, so it stays empty when the call throws. The
        // next line then compares the error text instead.
        const std::string thrown = outcomeOf([&] { outcome = std::to_string(c.call()); });
        EXPECT_EQ(thrown == "ok" ? outcome : thrown, c.expected) << c.name;
    }
}

// The order is strict: a path doesn't precede itself. Since '-' (0x2D) is below '/' (0x2F), "a-b"
// falls between "a" and "a/x", so a directory's contents need not follow it directly.
TEST(NamespaceCanonicalOrderTest, PathsCompareAsUnsignedBytesPrefixFirst) {
    struct Case {
        const char* first;
        const char* second;
        bool precedes;
    };
    const std::vector<Case> cases = {
        {"b", "a/z", false},   {"a/z", "b", true},     {"a", "a/b", true},   {"a/b", "a", false},
        {"a", "a", false},     {"a", "a-b", true},     {"a-b", "a/x", true}, {"a/x", "a-b", false},
        {"z", "\xC3\xA9", true},  // a byte above 0x7F sorts after ASCII
        {"\xC3\xA9", "z", false}, {"B", "a", true},
    };
    for (const auto& c : cases) {
        const Record first = directory(c.first, 1);
        const Record second = directory(c.second, 2);
        EXPECT_EQ(Hasher::canonicalPathOrder(first, second), c.precedes) << c.first << " / " << c.second;
    }
}

TEST(NamespaceCanonicalOrderTest, IdentityAndHashPredicates) {
    // The prefix is matched with its case, and the digits must lie in 0 to 9 or a to f. The letter
    // g, the first one past the range, is refused.
    EXPECT_TRUE(Hasher::isLogicalID("item:" + std::string(64, 'f')));
    EXPECT_FALSE(Hasher::isLogicalID("item:" + std::string(64, 'g')));
    EXPECT_FALSE(Hasher::isLogicalID("ITEM:" + std::string(64, 'f')));
    EXPECT_TRUE(Hasher::isHash(std::string(32, '0') + std::string(32, '9')));
    EXPECT_FALSE(Hasher::isHash(std::string(63, '0')));
    EXPECT_FALSE(Hasher::isHash(std::string(64, 'F')));
}

// Covers the rules between records. Paths must ascend strictly, identities must be unique, a
// top-level record has "root" as its parent, and a nested one names the identity of the directory
// at exactly its path up to the last slash. That directory must already have been listed, and a
// file can't take its place.
TEST(NamespaceInventoryHasherTest, InventoryRulesRefuseOrderDuplicatesAndParents) {
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::string expected;
    };
    // The identity of the directory "a" that opens most of these lists.
    const std::string a = itemID(1);
    const std::vector<Case> cases = {
        {"aThenAMinusBThenAX", {directory("a", 1), file("a-b", 2), file("a/x", 3, a)}, "ok"},
        {"aThenAXThenAMinusB", {directory("a", 1), file("a/x", 3, a), file("a-b", 2)}, "namespace:outOfOrder"},
        {"reversed", {directory("b", 1), directory("a", 2)}, "namespace:outOfOrder"},
        {"samePath", {directory("a", 1), directory("a", 2)}, "namespace:duplicatePath"},
        {"sameIdentity", {directory("a", 1), directory("b", 1)}, "namespace:duplicateLogicalID"},
        {"topLevelWithItemParent", {directory("a", 1), directory("b", 2, a)},
         "namespace:invalidRecord(top-level parent)"},
        {"insideAFile", {file("a", 1), file("a/x", 2, a)}, "namespace:invalidRecord(parent relationship)"},
        {"wrongParentIdentity", {directory("a", 1), directory("b", 2), file("b/x", 3, a)},
         "namespace:invalidRecord(parent relationship)"},
        {"parentNeverListed", {directory("a", 1), file("a/b/c", 3, itemID(2))},
         "namespace:invalidRecord(parent relationship)"},
        {"deepChain",
         {directory("a", 1), directory("a/b", 2, a), directory("a/b/c", 3, itemID(2)), file("a/b/c/d", 4, itemID(3))},
         "ok"},
        {"parentBeforeADeeperSibling",
         {directory("a", 1), directory("a-b", 2), file("a-b/c", 3, itemID(2)), file("a/x", 4, a)},
         "ok"},
        {"siblingIsNoParent", {directory("a", 1), directory("a/b", 2, a), file("a/c", 3, itemID(2))},
         "namespace:invalidRecord(parent relationship)"},
        {"namePrefixIsNoParent", {directory("a", 1), directory("ab", 2), file("ab/c", 3, a)},
         "namespace:invalidRecord(parent relationship)"},
        {"deeperRootParent", {directory("a", 1), file("a/x", 2, "root")},
         "namespace:invalidRecord(parent relationship)"},
        {"invalidRecordPassesThrough", {directory("a", 1), directory("/b", 2)}, "namespace:invalidRecord(path)"},
    };
    for (const auto& c : cases) {
        // Two rows show details that are easy to lose. In "parentBeforeADeeperSibling", "a/x"
        // still finds "a" after "a-b" and "a-b/c" have gone by, so remembering just the latest
        // directory isn't enough. In "invalidRecordPassesThrough", "/b" would also sort before
        // "a", yet the path reason is given, because a record is validated before its order is
        // checked.
        EXPECT_EQ(outcomeOf([&] { Hasher::summarize(c.records); }), c.expected) << c.name;
    }
}

// Uses far more records than the other parent tests, then appends one at the end to see that
// entries from the very beginning are still known.
TEST(NamespaceInventoryHasherTest, LargeInventoryKeepsEveryPathAndIdentity) {
    // 40 directories of 50 files each, fed one by one so that the tables
    // grow; then an identity and a parent from the first records again.
    std::vector<Record> records;
    for (unsigned d = 0; d < 40; ++d) {
        char name[8];
        std::snprintf(name, sizeof name, "d%02u", d);
        // Directories get identities 1000 to 1039 and files 2000 to 3999, so the ranges don't
        // overlap. The two-digit names keep the paths ascending as they are generated.
        records.push_back(directory(name, 1000 + d));
        for (unsigned f = 0; f < 50; ++f) {
            char child[16];
            std::snprintf(child, sizeof child, "%s/f%02u", name, f);
            records.push_back(file(child, 2000 + d * 50 + f, itemID(1000 + d)));
        }
    }
    Hasher hasher;
    for (const auto& record : records) hasher.update(record);
    const auto summary = hasher.finalize();
    EXPECT_EQ(summary.count, 2040);
    // 40 directories and 40 * 50 files make 2040 records. Comparing the whole summaries covers
    // version and digest along with the count.
    EXPECT_EQ(Hasher::summarize(records), summary);

    // Works on a copy, so the appended records don't affect one another. The names used sort after
    // the last path, "d39/f49", which leaves identity or parent as the point in question.
    auto withLast = [&](Record last) {
        auto longer = records;
        longer.push_back(std::move(last));
        return outcomeOf([&] { Hasher::summarize(longer); });
    };
    // Identity 2000 belongs to "d00/f00", the first file listed.
    EXPECT_EQ(withLast(file("e", 2000)), "namespace:duplicateLogicalID");
    // Identity 1000 is a listed directory, but it is "d00" and not "d39"; the next check passes
    // with 1039, the right one.
    EXPECT_EQ(withLast(file("d39/g", 9999, itemID(1000))), "namespace:invalidRecord(parent relationship)");
    EXPECT_EQ(withLast(file("d39/g", 9999, itemID(1039))), "ok");
    // The identity, 3999, is the one "d39/f49" really has. The refusal comes from that record
    // being a file.
    EXPECT_EQ(withLast(file("d39/f49/x", 9999, itemID(2000 + 39 * 50 + 49))),
              "namespace:invalidRecord(parent relationship)");
}

// A hasher can be finalized once, and afterwards both update and finalize throw. A new inventory
// needs a new hasher.
TEST(NamespaceInventoryHasherTest, FinalizedHasherRefusesEverything) {
    Hasher hasher;
    hasher.update(directory("a", 1));
    EXPECT_EQ(hasher.finalize().count, 1);
    EXPECT_EQ(outcomeOf([&] { hasher.finalize(); }), "namespace:alreadyFinalized");
    // Before validation: an invalid record still gives alreadyFinalized.
    EXPECT_EQ(outcomeOf([&] { hasher.update(directory("/bad", 2)); }), "namespace:alreadyFinalized");

    MetadataHasher metadata;
    // Finalizing without a single update is allowed and corresponds to the empty inventory; it is
    // the second call that is refused.
    metadata.finalize();
    EXPECT_EQ(outcomeOf([&] { metadata.finalize(); }), "metadata:alreadyFinalized");
    // The metadata is a default value and the path is invalid, yet the finalized state is
    // reported, so it is tested ahead of the arguments.
    EXPECT_EQ(outcomeOf([&] { metadata.update(Metadata{}, directory("/bad", 2)); }), "metadata:alreadyFinalized");
}

// Each hasher is a class of its own, closed to subclassing, and the depth
// policy has no values.
static_assert(std::is_final_v<Hasher> && std::is_final_v<MetadataHasher>);
static_assert(!std::is_default_constructible_v<TrustedSupportedNamespaceDepthPolicy>);

// Covers how metadata must match its records one to one and which refusal is reported. Modes are
// compared whole: 0644 is accepted for a file, but 0100644, with extra bits above it, is not. For
// a single record, a coverage mismatch comes before a mode error. Across a list, a namespace error
// wins even when it occurs in a later record than the metadata refusal.
TEST(NamespaceMetadataHasherTest, ModesCoverageAndNamespaceErrors) {
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::function<void(std::vector<Metadata>&)> change;
        std::string expected;
    };
    const std::vector<Record> pair = {directory("a", 1), file("a/x", 2, itemID(1))};
    // Three records leave two after the opening directory, so that two of them can carry different
    // refusals in one list.
    const std::vector<Record> triple = {directory("a", 1), file("a/x", 2, itemID(1)), file("b", 3)};
    const std::vector<Case> cases = {
        {"valid", pair, [](auto&) {}, "ok"},
        {"directory0700", pair, [](auto& m) { m[0].mode = 0700; }, "ok"},
        {"directory0644", pair, [](auto& m) { m[0].mode = 0644; }, "metadata:invalidRecord(directory mode)"},
        {"directoryWithTypeBits", pair, [](auto& m) { m[0].mode = 040755; },
         "metadata:invalidRecord(directory mode)"},
        {"file0755", pair, [](auto& m) { m[1].mode = 0755; }, "ok"},
        {"file0400", pair, [](auto& m) { m[1].mode = 0400; }, "ok"},
        {"file0444", pair, [](auto& m) { m[1].mode = 0444; }, "ok"},
        {"file0600", pair, [](auto& m) { m[1].mode = 0600; }, "ok"},
        {"file0700", pair, [](auto& m) { m[1].mode = 0700; }, "ok"},
        {"file0640", pair, [](auto& m) { m[1].mode = 0640; }, "metadata:invalidRecord(file mode)"},
        {"fileWithRegularTypeBits", pair, [](auto& m) { m[1].mode = 0100644; }, "metadata:invalidRecord(file mode)"},
        {"fileSticky", pair, [](auto& m) { m[1].mode = 01644; }, "metadata:invalidRecord(file mode)"},
        {"negativeCreated", pair, [](auto& m) { m[1].createdMilliseconds = -1; }, "metadata:coverageMismatch"},
        {"negativeModified", pair, [](auto& m) { m[1].modifiedMilliseconds = -1; }, "metadata:coverageMismatch"},
        {"negativeBeforeMode",
         pair,
         [](auto& m) {
             // Time and mode are both unacceptable; the expected mismatch shows that the negative
             // time is tested first.
             m[1].createdMilliseconds = -1;
             m[1].mode = 0640;
         },
         "metadata:coverageMismatch"},
        {"schemaVersion2", pair, [](auto& m) { m[0].version = 2; }, "metadata:coverageMismatch"},
        {"otherPath", pair, [](auto& m) { m[1].path = "a/y"; }, "metadata:coverageMismatch"},
        {"otherIdentity", pair, [](auto& m) { m[1].logicalID = itemID(7); }, "metadata:coverageMismatch"},
        {"otherKind", pair, [](auto& m) { m[1].kind = TrustedNodeKind::directory; }, "metadata:coverageMismatch"},
        {"swapped", pair, [](auto& m) { std::swap(m[0], m[1]); }, "metadata:coverageMismatch"},
        {"threeForTwo", pair, [](auto& m) { m.push_back(m[1]); }, "metadata:coverageMismatch"},
        {"oneForTwo", pair, [](auto& m) { m.pop_back(); }, "metadata:coverageMismatch"},
        {"namespaceErrorBeforeCount",
         {directory("b", 1), directory("a", 2)},
         [](auto& m) { m.push_back(m[1]); },
         "namespace:outOfOrder"},
        {"namespaceErrorAfterAMetadataRefusal",
         {directory("a", 1), file("a/x", 2, itemID(1)), file("b", 1)},
         [](auto& m) { m[0].mode = 0644; },
         "namespace:duplicateLogicalID"},
        {"namespaceValidationAfterACoverageRefusal",
         {directory("a", 1), file("a/x", 2, itemID(1)), directory("b/", 3)},
         [](auto& m) { m[1].path = "a/y"; },
         "namespace:invalidRecord(path components)"},
        {"firstOfTwoRefusalsModeThenCoverage",
         triple,
         [](auto& m) {
             // Record 1 has the bad mode and record 2 the bad time. The earlier record decides,
             // even though within one record the time would be tested first.
             m[1].mode = 0640;
             m[2].createdMilliseconds = -1;
         },
         "metadata:invalidRecord(file mode)"},
        {"firstOfTwoRefusalsCoverageThenMode",
         triple,
         [](auto& m) {
             // The mirror image: now the mismatch is in the earlier record, so the result can't be
             // explained by one kind of refusal outranking the other.
             m[1].logicalID = itemID(9);
             m[2].mode = 0640;
         },
         "metadata:coverageMismatch"},
        {"namespaceValidationPassesThrough",
         {directory("a", 1), file("a/x", 2, itemID(1), 536870913)},
         [](auto&) {},
         "namespace:invalidRecord(file digest)"},
    };
    for (const auto& c : cases) {
        std::vector<Metadata> metadata;
        for (const auto& record : c.records) {
            metadata.push_back(metadataOf(record, record.kind == TrustedNodeKind::file ? 0644 : 0755));
        }
        // Runs after the metadata has been built from the records, so a case may also add or
        // remove an entry and make the counts differ.
        c.change(metadata);
        EXPECT_EQ(outcomeOf([&] { MetadataHasher::summarize(metadata, c.records); }), c.expected) << c.name;
    }
}

// Three things are wrong together: the directory has a digest, its mode is 0644, and the metadata
// names another path. The namespace reason must come out, so update validates the record before it
// compares the metadata with it.
TEST(NamespaceMetadataHasherTest, UpdateValidatesTheNamespaceRecordFirst) {
    MetadataHasher hasher;
    Record record = directory("a", 1);
    record.contentSHA256 = fileDigest;
    Metadata metadata = metadataOf(record, 0644);
    metadata.path = "elsewhere";
    EXPECT_EQ(outcomeOf([&] { hasher.update(metadata, record); }), "namespace:invalidRecord(directory payload)");
}

// Canonical JSON has its keys in alphabetical order and no spaces, so decoding and encoding again
// must return the identical text. The version member appears under the key "schemaVersion".
TEST(NamespaceRecordJsonTest, RecordsEncodeCanonicallyAndDecodeBack) {
    struct Case {
        const char* name;
        std::string json;
        std::function<void(const std::string&)> check;
    };
    const std::string id = itemID(1);
    // An absent content digest is left out of the object rather than written as null.
    const std::string directoryJson = R"({"byteCount":0,"kind":"directory","logicalID":")" + id +
                                      R"(","parentLogicalID":"root","path":"docs","schemaVersion":1})";
    const std::string fileJson = R"({"byteCount":3,"contentSHA256":")" + fileDigest + R"(","kind":"file","logicalID":")" +
                                 id + R"(","parentLogicalID":"root","path":"a/b","schemaVersion":1})";
    // The mode is a plain decimal number in JSON: 420 is 6 * 64 + 4 * 8 + 4, octal 0644.
    const std::string metadataJson = R"({"createdMilliseconds":5,"kind":"file","logicalID":")" + id +
                                     R"(","mode":420,"modifiedMilliseconds":6,"path":"a","schemaVersion":1})";

    const Record decodedDirectory = TrustedCanonical::decode<Record>(directoryJson);
    EXPECT_EQ(decodedDirectory, directory("docs", 1));
    EXPECT_FALSE(decodedDirectory.contentSHA256.has_value());
    EXPECT_EQ(TrustedCanonical::encode(decodedDirectory), directoryJson);

    const Record decodedFile = TrustedCanonical::decode<Record>(fileJson);
    EXPECT_EQ(decodedFile, file("a/b", 1));
    EXPECT_EQ(TrustedCanonical::encode(decodedFile), fileJson);

    const Metadata decodedMetadata = TrustedCanonical::decode<Metadata>(metadataJson);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(decodedMetadata, (Metadata{1, "a", id, TrustedNodeKind::file, 0644, 5, 6}));
    EXPECT_EQ(TrustedCanonical::encode(decodedMetadata), metadataJson);

    // Decoding checks nothing beyond keys and types.
    const Record unchecked = TrustedCanonical::decode<Record>(
        R"({"byteCount":9,"kind":"directory","logicalID":"x","parentLogicalID":"x","path":"/","schemaVersion":7})");
    // Version 7, the path "/" and a directory with 9 bytes would all be refused by validate. Code
    // that reads records from JSON therefore still has to put them through validate or a hasher.
    EXPECT_EQ(unchecked.version, 7);
    EXPECT_EQ(unchecked.byteCount, 9u);

    const std::string summaryJson =
        R"({"count":2,"digest":"e15cc6a60d5b34c8d9f0f6ca7d4cf2c2597c7ababc9bd52e24a9a376f8221082","schemaVersion":1})";
    const auto summary = TrustedCanonical::decode<TrustedSupportedNamespaceInventorySummary>(summaryJson);
    EXPECT_EQ(summary.count, 2);
    EXPECT_EQ(TrustedCanonical::encode(summary), summaryJson);
    // Both summary types use the same three keys, so one text serves for the two round trips.
    // Decoding doesn't relate the count to the digest.
    EXPECT_EQ(TrustedCanonical::encode(TrustedCanonical::decode<TrustedSupportedNamespaceMetadataSummary>(summaryJson)),
              summaryJson);
}

// Separates the error cases: wrongType for a value of the wrong kind or an unknown name,
// outOfRange for a number its field can't hold, and missingKey for an absent member. A null digest
// is a wrong type, not another way to write an absent one.
TEST(NamespaceRecordJsonTest, MalformedJsonIsRefused) {
    const std::string id = itemID(1);
    // Builds a valid directory object with one member replaced or added. An empty replacement
    // removes the member, and with an empty key nothing matches, which yields the unchanged valid
    // object.
    auto recordJson = [&](const std::string& replaceKey, const std::string& replacement) {
        std::map<std::string, std::string> members = {
            {"byteCount", "0"},           {"kind", R"("directory")"},      {"logicalID", '"' + id + '"'},
            {"parentLogicalID", R"("root")"}, {"path", R"("docs")"},       {"schemaVersion", "1"},
        };
        if (replacement.empty()) members.erase(replaceKey);
        else members[replaceKey] = replacement;
        std::string json = "{";
        // The map iterates in key order, so members come out sorted. A comma is put in front once
        // the text is longer than the opening brace.
        for (const auto& [key, value] : members) json += (json.size() > 1 ? "," : "") + ('"' + key + "\":" + value);
        return json + "}";
    };
    struct Case {
        const char* name;
        std::string json;
        // No value means that decoding is expected to succeed.
        std::optional<platform::json::JsonError::Case> expected;
    };
    using JsonCase = platform::json::JsonError::Case;
    const std::vector<Case> cases = {
        {"valid", recordJson("", ""), std::nullopt},
        {"nullDigest", recordJson("contentSHA256", "null"), JsonCase::wrongType},
        {"unknownKind", recordJson("kind", R"("symlink")"), JsonCase::wrongType},
        {"kindCase", recordJson("kind", R"("Directory")"), JsonCase::wrongType},
        {"negativeByteCount", recordJson("byteCount", "-1"), JsonCase::outOfRange},
        {"missingPath", recordJson("path", ""), JsonCase::missingKey},
        {"missingKind", recordJson("kind", ""), JsonCase::missingKey},
        {"missingSchemaVersion", recordJson("schemaVersion", ""), JsonCase::missingKey},
        {"stringSchemaVersion", recordJson("schemaVersion", R"("1")"), JsonCase::wrongType},
        {"misspeltIdentityKey", recordJson("logicalID", "").insert(1, "\"logicalId\":\"" + id + "\","),
         JsonCase::missingKey},
    };
    for (const auto& c : cases) {
        // Remains empty when decoding succeeds, so success and a particular error can be compared
        // with the same line.
        std::optional<JsonCase> got;
        try {
            (void)TrustedCanonical::decode<Record>(c.json);
        } catch (const platform::json::JsonError& error) {
            got = error.errorCase();
        }
        EXPECT_EQ(got, c.expected) << c.name << ": " << c.json;
    }

    // The mode is a 32-bit value.
    const std::string metadata = R"({"createdMilliseconds":5,"kind":"file","logicalID":"x","mode":MODE,)"
                                 R"("modifiedMilliseconds":6,"path":"a","schemaVersion":1})";
    // Replaces the placeholder in a fresh copy, leaving the template untouched. The search is
    // case-sensitive, so the lowercase key "mode" isn't matched.
    auto withMode = [&](const char* mode) { return std::string(metadata).replace(metadata.find("MODE"), 4, mode); };
    // 4294967295 is the largest 32-bit value and must decode unchanged. One more has to give
    // outOfRange rather than wrap around to 0.
    EXPECT_EQ(TrustedCanonical::decode<Metadata>(withMode("4294967295")).mode, UINT32_MAX);
    try {
        (void)TrustedCanonical::decode<Metadata>(withMode("4294967296"));
        // Reached only when decoding returned normally; without it, an accepted value would let
        // the test pass unnoticed.
        ADD_FAILURE() << "a mode above 32 bits decoded";
    } catch (const platform::json::JsonError& error) {
        EXPECT_EQ(error.errorCase(), JsonCase::outOfRange);
    }
}

}  // namespace
}  // namespace orvel::trusted_core::namespace_inventory_tests
