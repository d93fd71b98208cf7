// The metadata of an item, bound to the pinned view, and fetching its
// content: the bytes that were verified against the item's digest, and the
// refusals, each releasing its pin.

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// Fills the backing's items, contents and failures, then checks what metadata and fetch make of
// them. Both work by pinning a view and reading the item from the backing; fetch goes on to read
// the content and compares its hash with the item's digest. The pins of metadata are only queued
// for release when the call ends, so the queue in releases has to run before the pins are checked.
// An entry or failure must be in place before the call it is meant for.
TEST_F(GenerationFileProviderViewTest, MetadataBindsTheItemToThePinnedView) {
    auto view = boundView();
    backing->items["f-1"] = viewTestFile("f-1", "root", "a.txt");
    // The key and the item's own identifier disagree: asked for "wrong", the backing answers with
    // "f-9", which is refused as invalidItem.
    backing->items["wrong"] = viewTestFile("f-9", "root", "a.txt");
    const auto bound = view->metadata("f-1");
    EXPECT_EQ(bound, (GenerationBoundItem{viewA, backing->items["f-1"]}));
    EXPECT_EQ(errorOf([&] { view->metadata("wrong"); }), Case::invalidItem);
    backing->failures["item"] = "item unavailable";
    EXPECT_THROW(view->metadata("f-1"), std::runtime_error);
    auto unbound = makeView();
    // Without a bound view there is nothing to pin, so these four metadata calls leave three pins
    // and not four.
    EXPECT_EQ(errorOf([&] { unbound->metadata("f-1"); }), Case::noBoundView);
    // All three pins go in separate tasks.
    EXPECT_EQ(backing->unreleasedCount(), 3u);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, FetchReturnsTheBytesThatWereVerified) {
    namespace crypto = platform::crypto;
    const Bytes plain = crypto::toBytes("hello, drive");
    const std::string plainDigest = crypto::Sha256::hex(crypto::ByteView(plain));
    const std::string marked = "__ORVEL_BINARY_V1__:" + platform::encoding::base64Encode(crypto::ByteView(plain));
    // This is the hash of the whole marked text, not of the bytes it encodes, so the same stored
    // content can be matched by two different digests.
    const std::string markedDigest = crypto::Sha256::hex(marked);
    const std::string badMarked = "__ORVEL_BINARY_V1__:not base64!";
    std::string upperDigest = plainDigest;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // Digits pass through unchanged.
    for (char& c : upperDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct FetchCase {
        std::string name;
        std::string digest;
        std::string content;
        std::optional<Bytes> expected;  // none: contentVerificationFailed
    };
    // The digest decides how marked content is read. The same text gives the 12 decoded bytes of
    // "hello, drive" when the item has plainDigest, and the whole text, marker included, when it
    // has markedDigest. A failed decode is no error in itself, as the text may still match as a
    // whole. Content that matches neither way is refused, even if only the case of one letter
    // differs.
    const std::vector<FetchCase> cases = {
        {"plain bytes", plainDigest, crypto::toString(crypto::ByteView(plain)), plain},
        {"stored-string form is decoded", plainDigest, marked, plain},
        // A real file whose bytes happen to be the marker and base64.
        {"file that begins with the marker", markedDigest, marked, crypto::toBytes(marked)},
        {"marker without base64 hashes whole", crypto::Sha256::hex(badMarked), badMarked, crypto::toBytes(badMarked)},
        {"uppercase digest", upperDigest, crypto::toString(crypto::ByteView(plain)), plain},
        {"other bytes", plainDigest, "hello, drivE", std::nullopt},
        {"marker of other bytes", plainDigest, "__ORVEL_BINARY_V1__:" + platform::encoding::base64Encode(
                                                                             crypto::bytesOf("other")),
         std::nullopt},
    };
    auto view = boundView();
    for (const auto& c : cases) {
        const GenerationViewItem item = viewTestFile("f", "root", "f.bin", c.digest);
        // The backing must hold the very item that is passed to fetch, or the case could end as
        // itemChanged before its content is judged.
        backing->items["f"] = item;
        backing->contents["f"] = crypto::toBytes(c.content);
        if (c.expected) {
            EXPECT_EQ(view->fetch({viewA, item}), *c.expected) << c.name;
        } else {
            EXPECT_EQ(errorOf([&] { view->fetch({viewA, item}); }), Case::contentVerificationFailed) << c.name;
        }
    }
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, AnUppercaseDigestWithItsPrefixNormalisesButNoItemCarriesIt) {
    const std::string lower = platform::crypto::Sha256::hex(std::string_view("abc"));
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Sha256::normalizedHexDigest("sha256:" + upper), lower);
    // The prefixed form is no 64-hex digest, so item validation refuses it
    // before any content is read.
    auto view = boundView();
    // With the 7 characters of "sha256:" in front, the digest is 71 characters long instead of 64.
    const GenerationViewItem item = viewTestFile("f", "root", "f.bin", "sha256:" + upper);
    backing->items["f"] = item;
    // The content does hash to this digest, so a refusal can only come from the way the digest is
    // written.
    backing->contents["f"] = platform::crypto::toBytes("abc");
    EXPECT_EQ(errorOf([&] { view->fetch({viewA, item}); }), Case::invalidItem);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, FetchRefusalsReleaseThePin) {
    auto view = boundView();
    const GenerationViewItem file = viewTestFile("f", "root", "f.bin", platform::crypto::Sha256::hex(std::string_view("x")));
    backing->items["f"] = file;
    backing->contents["f"] = platform::crypto::toBytes("x");
    GenerationViewItem changed = file;
    changed.itemVersion = "v0";
    GenerationViewItem noDigest = file;
    noDigest.contentDigest.reset();

    EXPECT_EQ(errorOf([&] { view->fetch({viewA, viewTestDirectory("d", "root", "d")}); }), Case::notAFile);
    // The backing's "f" still has its digest, so notAFile is decided by the item passed in.
    EXPECT_EQ(errorOf([&] { view->fetch({viewA, noDigest}); }), Case::notAFile);
    EXPECT_EQ(errorOf([&] { view->fetch({viewA, changed}); }), Case::itemChanged);
    // An item bound to an older view is fetched from that view.
    EXPECT_EQ(view->fetch({viewB, file}), platform::crypto::toBytes("x"));
    // From here a pin asked for under viewB's hash names viewA instead. The successful fetch from
    // viewB therefore has to come first.
    backing->pinnedAs[viewB.viewHash] = viewA;
    EXPECT_EQ(errorOf([&] { view->fetch({viewB, file}); }), Case::invalidIdentity);
    // Failures stay set, so the content failure is tried while the item can still be read.
    backing->failures["content"] = "content unavailable";
    EXPECT_THROW(view->fetch({viewA, file}), std::runtime_error);
    backing->failures["item"] = "item unavailable";
    EXPECT_THROW(view->fetch({viewA, file}), std::runtime_error);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
