/*
 * Checks how OrvelItem turns a stored ContentItem, a content policy and optional advertised
 * capabilities into the values the host reads, and how the size-based policy functions choose a
 * ContentPolicy. The file() and folder() builders supply fresh baseline models, which tests copy
 * and alter one field at a time. Wider rules run as tables: each row holds inputs and expected
 * results, and a loop builds the item and compares. No mutable state is shared, so the tests can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelFileProvider/OrvelItemPolicy.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::file_provider::orvel_item_tests {
namespace {

using sync_model::ContentItem;
using sync_model::ContentPolicy;
using sync_model::IndexedItem;
using HostPolicy = platform::file_provider::ItemContentPolicy;

const std::string kRoot(ContentItem::rootContainerIdentifier);
// The 64 repeated letters make the expected tail of an identifier easy to spell: the last 12
// characters of this one are twelve 'a's, which the file name cases rely on.
const std::string kFileID = "item:" + std::string(64, 'a');
const std::string kFolderID = "item:" + std::string(64, 'b');
const std::string kRevision(64, 'c');

ContentItem file(std::string name = "notes.txt") {
    // Values are positional and the last two are both bool, so swapping them would still compile.
    // The size of 4096 reappears as the expected documentSize in the property table.
    return ContentItem{kFileID, kFolderID, std::move(name), "cid-1", 4096, kRevision, false, false};
}

ContentItem folder() { return ContentItem{kFolderID, kRoot, "Projects", std::nullopt, 0, kRevision, false, true}; }

// Every property the host reads, for one item.
struct PropertyCase {
    const char* name;
    ContentItem model;
    ContentPolicy policy;
    // An empty optional and 0 mean different things here: with nothing advertised the item reports
    // the default 127, while an advertised 0 is reported as 0.
    std::optional<std::uint32_t> advertised;
    std::string identifier;
    std::string parent;
    std::string filename;
    std::string type;
    std::optional<std::int64_t> size;
    std::uint32_t capabilities;
    bool downloaded;
    // Kept apart from policy because the two enums don't match one to one: r2Pointer reaches the
    // host as downloadLazily.
    HostPolicy hostPolicy;
};

TEST(OrvelItemTests, PropertiesAsTheHostReadsThem) {
    ContentItem downloadedFile = file();
    downloadedFile.isDownloaded = true;
    ContentItem rootModel{kRoot, kRoot, "Quillbank Drive", std::nullopt, 0, kRevision, false, true};
    // Both changed fields contradict what the item should report. The row still expects no size
    // and downloaded as true, which proves that folders ignore the stored 512 and the stored flag.
    ContentItem undownloadedFolder = folder();
    undownloadedFolder.isDownloaded = false;
    undownloadedFolder.size = 512;

    const std::vector<PropertyCase> cases = {
        {"lazy file", file(), ContentPolicy::downloadLazily, std::nullopt, kFileID, kFolderID, "notes.txt",
         "public.data", 4096, 127, false, HostPolicy::downloadLazily},
        {"eager downloaded file", downloadedFile, ContentPolicy::downloadEagerlyAndKeepDownloaded, std::nullopt,
         kFileID, kFolderID, "notes.txt", "public.data", 4096, 127, true,
         HostPolicy::downloadEagerlyAndKeepDownloaded},
        {"r2Pointer file shown lazily", file(), ContentPolicy::r2Pointer, std::nullopt, kFileID, kFolderID,
         "notes.txt", "public.data", 4096, 127, false, HostPolicy::downloadLazily},
        {"folder: no size, downloaded, folder type", undownloadedFolder, ContentPolicy::downloadLazily, std::nullopt,
         kFolderID, kRoot, "Projects", "public.folder", std::nullopt, 127, true, HostPolicy::downloadLazily},
        {"root with advertised capabilities", rootModel, ContentPolicy::downloadLazily, 1u, kRoot, kRoot,
         "Quillbank Drive", "public.folder", std::nullopt, 1, true, HostPolicy::downloadLazily},
        {"advertised none", file(), ContentPolicy::downloadLazily, 0u, kFileID, kFolderID, "notes.txt",
         "public.data", 4096, 0, false, HostPolicy::downloadLazily},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure message; the expectations below are shared by all
        // rows and would not otherwise tell which one failed.
        SCOPED_TRACE(c.name);
        const OrvelItem item(c.model, c.policy, c.advertised);
        EXPECT_EQ(item.itemIdentifier(), c.identifier);
        EXPECT_EQ(item.parentItemIdentifier(), c.parent);
        EXPECT_EQ(item.filename(), c.filename);
        EXPECT_EQ(item.contentType(), c.type);
        EXPECT_EQ(item.documentSize(), c.size);
        EXPECT_EQ(item.capabilities(), c.capabilities);
        EXPECT_EQ(item.isDownloaded(), c.downloaded);
        // Compared with the same expected flag as isDownloaded, so the two must agree in every
        // row.
        EXPECT_EQ(item.isMostRecentVersionDownloaded(), c.downloaded);
        EXPECT_TRUE(item.isUploaded());
        EXPECT_FALSE(item.isUploading());
        EXPECT_EQ(item.contentPolicy(), c.hostPolicy);
        // The item must keep its own policy even where the host sees another: the r2Pointer row
        // expects r2Pointer here and downloadLazily from contentPolicy.
        EXPECT_EQ(item.orvelPolicy(), c.policy);
        EXPECT_EQ(item.advertisedCapabilities(), c.advertised);
    }
}

TEST(OrvelItemTests, DefaultCapabilitiesAreTheSevenBits) {
    EXPECT_EQ(OrvelItem(file(), ContentPolicy::downloadLazily).capabilities(), 127u);
    // The bits add up to 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127, so adding or dropping a default
    // capability breaks this line and the literal 127 used in other tests.
    EXPECT_EQ(OrvelItem::defaultCapabilities, 1u | 2u | 4u | 8u | 16u | 32u | 64u);
}

TEST(OrvelItemTests, VersionBindsTheRevisionToTheLogicalIdentifier) {
    const OrvelItem item(file(), ContentPolicy::downloadLazily);
    // The two halves carry different things: contentVersion is the bare revision, while
    // metadataVersion is an encoded receipt that must decode to both the identifier and the
    // revision.
    const auto version = item.itemVersion();
    EXPECT_EQ(version.contentVersion, kRevision);
    const auto receipt =
        sync_model::FileProviderItemIdentityVersion::decodeReceipt(platform::crypto::bytesOf(version.metadataVersion));
    // Must be an ASSERT, which leaves the test on failure; the lines below dereference the
    // optional, and doing that while it is empty is undefined behaviour.
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->logicalID, kFileID);
    EXPECT_EQ(receipt->revision, kRevision);
}

TEST(OrvelItemTests, FileNameRule) {
    struct Case {
        const char* name;
        std::string identifier;
        std::string filename;
        std::string expected;
    };
    // A name is replaced only when it is entirely whitespace, Unicode spaces included; otherwise
    // it is kept with its outer spaces. The fallback counts user-visible characters:
    // "abcdefghijkle" plus a combining accent is 14 code points but 13 characters, so only 'a' is
    // dropped. Cutting by code points would also lose 'b', and cutting by bytes would keep just
    // six of the twelve two-byte letters in UTF-8.
    const std::vector<Case> cases = {
        {"stored name kept untrimmed", kFileID, "  report .txt \n", "  report .txt \n"},
        {"blank name: last 12 characters", kFileID, "   ", "untitled-" + std::string(12, 'a')},
        {"line breaks and tabs only", kFileID, "\n\t \r\n", "untitled-" + std::string(12, 'a')},
        {"Unicode spaces only", kFileID, "\u00A0\u3000\u2028", "untitled-" + std::string(12, 'a')},
        {"identifier of 12 characters", "abcdefghijkl", "", "untitled-abcdefghijkl"},
        {"identifier shorter than 12", "short", " ", "untitled-short"},
        {"identifier of 13 characters", "0abcdefghijkl", "", "untitled-abcdefghijkl"},
        {"characters, not bytes", "x\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
         "", "untitled-\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},
        {"combined character counts once", "abcdefghijkle\u0301", "", "untitled-bcdefghijkle\u0301"},
        {"empty identifier", "", "", "untitled-item"},
        {"blank root shows the product name", kRoot, " \n", sync_model::Brand::productName()},
        {"named root keeps its name", kRoot, "Drive", "Drive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContentItem model = file(c.filename);
        // Only the identifier changes, so the root rows still have the parent and flags of a plain
        // file. The product name therefore has to follow from the identifier alone.
        model.identifier = c.identifier;
        EXPECT_EQ(OrvelItem(model, ContentPolicy::downloadLazily).filename(), c.expected);
        // The static function and the instance method must give the same name for the same model.
        EXPECT_EQ(OrvelItem::filenameOf(model), c.expected);
    }
}

TEST(OrvelItemTests, IndexedRowGivesModelAndPolicyWithoutAdvertisedCapabilities) {
    const IndexedItem row{kFileID, kFolderID, "big.bin", "cid-9", 200, kRevision, true, false,
                          ContentPolicy::downloadEagerlyAndKeepDownloaded, false};
    const OrvelItem item(row);
    // The extra parentheses are required: the preprocessor doesn't treat braces as grouping, so
    // the commas inside would otherwise split the macro's arguments.
    EXPECT_EQ(item.model(), (ContentItem{kFileID, kFolderID, "big.bin", "cid-9", 200, kRevision, true, false}));
    EXPECT_EQ(item.orvelPolicy(), ContentPolicy::downloadEagerlyAndKeepDownloaded);
    EXPECT_FALSE(item.advertisedCapabilities().has_value());
    EXPECT_EQ(item.capabilities(), 127u);
    const auto shared = OrvelItem::make(row);
    EXPECT_EQ(shared->model(), item.model());
}

TEST(OrvelItemPolicyTests, PoliciesAtTheLimit) {
    // One byte under the limit of 100 * 1024 * 1024 = 104,857,600. Testing both neighbours fixes
    // the comparison as inclusive: a size equal to the limit already gives r2Pointer.
    constexpr std::int64_t below = 104'857'599;
    constexpr std::int64_t limit = 104'857'600;
    struct Case {
        const char* name;
        ContentPolicy got;
        ContentPolicy expected;
    };
    ContentItem small = file();
    small.size = below;
    ContentItem large = file();
    large.size = limit;
    ContentItem largeFolder = folder();
    largeFolder.size = limit;
    ContentItem negative = file();
    negative.size = -1;
    ContentItem emptyFolder = folder();
    // Presented and returned items differ in two ways. Below the limit, a presented file is lazy
    // while a returned one is eager. At the limit, a presented folder stays lazy, but a returned
    // folder becomes r2Pointer because only its size counts. A size of -1 falls on the small side.
    // The policy calls run while this table is built, so the loop merely compares results.
    const std::vector<Case> cases = {
        {"presented file below", presentedItemPolicy(small), ContentPolicy::downloadLazily},
        {"presented file at limit", presentedItemPolicy(large), ContentPolicy::r2Pointer},
        {"presented folder at limit", presentedItemPolicy(largeFolder), ContentPolicy::downloadLazily},
        {"transferred below", transferredBytesPolicy(below), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"transferred at limit", transferredBytesPolicy(limit), ContentPolicy::r2Pointer},
        {"transferred none", transferredBytesPolicy(0), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"returned below", returnedItemPolicy(small), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"returned at limit", returnedItemPolicy(large), ContentPolicy::r2Pointer},
        {"returned folder of size 0", returnedItemPolicy(emptyFolder), ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {"returned folder at limit", returnedItemPolicy(largeFolder), ContentPolicy::r2Pointer},
        {"returned negative size", returnedItemPolicy(negative), ContentPolicy::downloadEagerlyAndKeepDownloaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(OrvelItemPolicyTests, HostPolicies) {
    EXPECT_EQ(hostContentPolicy(ContentPolicy::downloadLazily), HostPolicy::downloadLazily);
    // Two policies share one host value, so the original can't be recovered from what the host
    // sees.
    EXPECT_EQ(hostContentPolicy(ContentPolicy::r2Pointer), HostPolicy::downloadLazily);
    EXPECT_EQ(hostContentPolicy(ContentPolicy::downloadEagerlyAndKeepDownloaded),
              HostPolicy::downloadEagerlyAndKeepDownloaded);
}

}  // namespace
}  // namespace orvel::file_provider::orvel_item_tests
