#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/XPC/XpcMessageCodec.hpp"
#include "TestSupport/RawXpcMessage.hpp"

namespace orvel::platform::xpc {
namespace {

XpcError::Case errorOf(const Bytes& bytes, const XpcDecodeLimits& limits = {}) {
    try {
        XpcMessageCodec::decode(bytes, limits);
    } catch (const XpcError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "decoded";
    return XpcError::Case::invalidKey;
}

XpcDictionary sample() {
    XpcDictionary d;
    d.setUInt64("v", 1);
    d.setData("payload", Bytes{1, 2, 3});
    d.setUInt64("seq", 0xffffffffffffffffULL);
    d.setData("empty", Bytes{});
    return d;
}

TEST(XpcDictionary, TypedAccessCountAndVisitOrder) {
    XpcDictionary d = sample();
    EXPECT_EQ(d.count(), 4u);
    EXPECT_EQ(d.uint64("v"), 1u);
    EXPECT_FALSE(d.uint64("payload"));
    EXPECT_FALSE(d.dataBytes("v"));
    EXPECT_EQ(d.dataBytes("payload")->size(), 3u);
    EXPECT_TRUE(d.dataBytes("empty")->empty());
    std::vector<std::string> keys;
    EXPECT_FALSE(d.visit([&](std::string_view key, const XpcValue&) {
        keys.emplace_back(key);
        return keys.size() < 2;
    }));
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "payload"}));
    // Taking a data value moves its bytes out and leaves the entry empty;
    // an integer or a missing key gives nothing and changes nothing.
    XpcDictionary taking = sample();
    EXPECT_EQ(taking.takeData("payload"), (Bytes{1, 2, 3}));
    EXPECT_EQ(taking.count(), 4u);
    EXPECT_TRUE(taking.dataBytes("payload")->empty());
    EXPECT_FALSE(taking.takeData("v"));
    EXPECT_FALSE(taking.takeData("missing"));
    EXPECT_EQ(taking.uint64("v"), 1u);
    d.setUInt64("v", 2);
    EXPECT_EQ(d.count(), 4u);
    EXPECT_TRUE(d.remove("v"));
    EXPECT_FALSE(d.value("v"));
    EXPECT_THROW(d.setUInt64("", 1), XpcError);
    EXPECT_THROW(d.setUInt64(std::string("a\0b", 3), 1), XpcError);
}

TEST(XpcMessageCodec, RoundTripsAndFrames) {
    const XpcDictionary d = sample();
    EXPECT_EQ(XpcMessageCodec::decode(XpcMessageCodec::encode(d)), d);
    const Bytes framed = XpcMessageCodec::frameMessage(d);
    EXPECT_EQ(XpcMessageCodec::messageLength(framed), framed.size() - 4);
    EXPECT_EQ(XpcMessageCodec::encode(XpcDictionary{}), (Bytes{0, 0, 0, 0}));
}

TEST(XpcMessageCodec, RefusesMalformedBytes) {
    const Bytes good = XpcMessageCodec::encode(sample());
    Bytes truncated(good.begin(), good.end() - 1);
    EXPECT_EQ(errorOf(truncated), XpcError::Case::truncated);
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(errorOf(trailing), XpcError::Case::trailingBytes);
    // One entry "a" of type 9.
    EXPECT_EQ(errorOf(Bytes{0, 0, 0, 1, 0, 1, 'a', 9}), XpcError::Case::unknownType);
    const Bytes entry{0, 1, 'a', 1, 0, 0, 0, 0, 0, 0, 0, 1};
    Bytes twice{0, 0, 0, 2};
    twice.insert(twice.end(), entry.begin(), entry.end());
    twice.insert(twice.end(), entry.begin(), entry.end());
    EXPECT_EQ(errorOf(twice), XpcError::Case::duplicateKey);
    EXPECT_EQ(errorOf(Bytes{0xff, 0xff, 0xff, 0xff}), XpcError::Case::overLimit);
    // A data length far beyond the bytes present is refused without allocating it.
    EXPECT_EQ(errorOf(Bytes{0, 0, 0, 1, 0, 1, 'a', 2, 0xff, 0xff, 0xff, 0xff}), XpcError::Case::truncated);
    EXPECT_EQ(errorOf(good, XpcDecodeLimits{64, good.size() - 1}), XpcError::Case::overLimit);
    EXPECT_EQ(errorOf(Bytes{0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), XpcError::Case::invalidKey);
}

using RawEntry = test_support::RawXpcEntry;
using test_support::rawXpcMessage;

// A key named twice is refused wherever the two entries stand and whatever
// lies between them, by both forms of decoding (a dictionary decoded into
// stays as it was); keys that only share a prefix or a length are two keys.
TEST(XpcMessageCodec, RefusesAKeyNamedTwiceWhereverItStands) {
    const RawEntry number{"seq", 7, {}};
    const RawEntry data{"payload", std::nullopt, Bytes{1, 2, 3}};
    const RawEntry longData{"blob", std::nullopt, Bytes(300, 0x5a)};
    const RawEntry empty{"empty", std::nullopt, {}};
    const std::string longKey(XpcDictionary::maximumKeyBytes, 'k');
    struct Case {
        std::string name;
        std::vector<RawEntry> entries;
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"two numbers, side by side", {number, number}, true},
        {"two data values, side by side", {data, data}, true},
        {"a number and then data under its key", {number, {"seq", std::nullopt, Bytes{9}}}, true},
        {"data and then a number under its key", {data, {"payload", 1, {}}}, true},
        {"apart, a long data value between", {data, longData, empty, data}, true},
        {"apart, an empty data value between", {number, empty, number}, true},
        {"the last entry repeats the first of many",
         {number, data, longData, empty, {"x", 1, {}}, {"y", std::nullopt, Bytes(70, 1)}, number},
         true},
        {"the longest key twice, data between", {{longKey, 1, {}}, longData, {longKey, std::nullopt, {}}}, true},
        {"keys sharing a prefix", {{"seq", 1, {}}, {"seqs", 2, {}}, {"se", 3, {}}}, false},
        {"keys of one length differing in the last byte", {{"keyA", 1, {}}, longData, {"keyB", 2, {}}}, false},
        {"the longest key and one byte shorter", {{longKey, 1, {}}, {longKey.substr(1), 2, {}}}, false},
        {"an eight-byte key twice", {{"abcdefgh", 1, {}}, data, {"abcdefgh", 2, {}}}, true},
        {"eight-byte keys differing in the last byte", {{"abcdefgh", 1, {}}, {"abcdefgi", 2, {}}}, false},
        {"long keys of one length sharing their first eight bytes",
         {{"abcdefgh-one", 1, {}}, {"abcdefgh-two", 2, {}}, {"abcdefgh-on", 3, {}}},
         false},
        {"a long key twice, keys sharing its first eight bytes between",
         {{"abcdefgh-one", 1, {}}, {"abcdefgh-two", 2, {}}, {"abcdefgh-one", std::nullopt, {}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = rawXpcMessage(c.entries);
        XpcDictionary into = sample();
        if (c.duplicate) {
            EXPECT_FALSE(XpcMessageCodec::isWellFormed(bytes));
            EXPECT_EQ(errorOf(bytes), XpcError::Case::duplicateKey);
            try {
                XpcMessageCodec::decode(bytes, into);
                ADD_FAILURE() << "decoded into a dictionary";
            } catch (const XpcError& error) {
                EXPECT_EQ(error.errorCase(), XpcError::Case::duplicateKey);
            }
            EXPECT_EQ(into, sample());
        } else {
            EXPECT_TRUE(XpcMessageCodec::isWellFormed(bytes));
            const XpcDictionary decoded = XpcMessageCodec::decode(bytes);
            EXPECT_EQ(decoded.count(), c.entries.size());
            EXPECT_EQ(XpcMessageCodec::encode(decoded), bytes);
            XpcMessageCodec::decode(bytes, into);
            EXPECT_EQ(into, decoded);
        }
    }
}

// A key holding NUL is refused wherever the byte stands (in its first eight
// bytes, which the duplicate check reads as a word, or past them), as is an
// empty key and one over the longest; the longest key without NUL is fine.
TEST(XpcMessageCodec, RefusesAKeyHoldingNulWhereverItStands) {
    const auto withNulAt = [](std::size_t length, std::size_t at) {
        std::string key(length, 'k');
        key[at] = '\0';
        return key;
    };
    struct Case {
        std::string name;
        std::string key;
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {"NUL alone", std::string(1, '\0'), false},
        {"NUL first of eight", withNulAt(8, 0), false},
        {"NUL last of the first eight", withNulAt(12, 7), false},
        {"NUL just past the first eight", withNulAt(12, 8), false},
        {"NUL last of the longest key", withNulAt(XpcDictionary::maximumKeyBytes, XpcDictionary::maximumKeyBytes - 1),
         false},
        {"empty", "", false},
        {"one byte over the longest", std::string(XpcDictionary::maximumKeyBytes + 1, 'k'), false},
        {"the longest", std::string(XpcDictionary::maximumKeyBytes, 'k'), true},
        {"nine bytes", std::string(9, 'k'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = rawXpcMessage({{"seq", 7, {}}, {c.key, 1, {}}});
        EXPECT_EQ(XpcMessageCodec::isWellFormed(bytes), c.wellFormed);
        if (c.wellFormed) {
            EXPECT_EQ(XpcMessageCodec::decode(bytes).uint64(c.key), 1u);
        } else {
            EXPECT_EQ(errorOf(bytes), XpcError::Case::invalidKey);
        }
    }
}

// Under limits that admit more keys than the check holds without an
// allocation: duplicates are still found wherever they stand, and an entry
// count the bytes cannot hold is refused.
TEST(XpcMessageCodec, RefusesDuplicatesAmongMoreKeysThanTheCheckHoldsInline) {
    XpcDecodeLimits limits;
    limits.maximumEntries = 300;
    std::vector<RawEntry> distinct;
    for (int i = 0; i < 200; ++i) {
        const std::string key = "key-" + std::to_string(i);
        if (i % 2 == 0) {
            distinct.push_back({key, static_cast<std::uint64_t>(i), {}});
        } else {
            distinct.push_back({key, std::nullopt, Bytes(static_cast<std::size_t>(i % 7), 0x33)});
        }
    }
    struct Case {
        std::string name;
        std::vector<RawEntry> entries;
        bool wellFormed;
    };
    std::vector<Case> cases{{"200 distinct keys", distinct, true}};
    auto lastRepeatsFirst = distinct;
    lastRepeatsFirst.back().key = distinct.front().key;
    cases.push_back({"the last of 200 repeats the first", lastRepeatsFirst, false});
    auto lateRepeatsLate = distinct;
    lateRepeatsLate[150].key = distinct[120].key;
    cases.push_back({"two keys past the first 64 named alike", lateRepeatsLate, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = rawXpcMessage(c.entries);
        EXPECT_EQ(XpcMessageCodec::isWellFormed(bytes, limits), c.wellFormed);
        EXPECT_FALSE(XpcMessageCodec::isWellFormed(bytes));
        if (c.wellFormed) {
            EXPECT_EQ(XpcMessageCodec::decode(bytes, limits).count(), c.entries.size());
        } else {
            EXPECT_EQ(errorOf(bytes, limits), XpcError::Case::duplicateKey);
        }
    }
    // 100 entries of the least size there is (a one-byte key and an empty
    // data value) are well formed; a count one above what the bytes hold is
    // refused before anything is sized by it.
    std::vector<RawEntry> smallest;
    for (int i = 1; i <= 100; ++i) smallest.push_back({std::string(1, static_cast<char>(i)), std::nullopt, Bytes{}});
    const Bytes tight = rawXpcMessage(smallest);
    ASSERT_EQ(tight.size(), 4u + 100u * 8u);
    EXPECT_TRUE(XpcMessageCodec::isWellFormed(tight, limits));
    EXPECT_EQ(XpcMessageCodec::decode(tight, limits).count(), 100u);
    Bytes overcounted = tight;
    overcounted[3] = 101;
    EXPECT_FALSE(XpcMessageCodec::isWellFormed(overcounted, limits));
    EXPECT_EQ(errorOf(overcounted, limits), XpcError::Case::truncated);
    // A count of 300 with no entries behind it.
    EXPECT_FALSE(XpcMessageCodec::isWellFormed(Bytes{0, 0, 1, 0x2c}, limits));
    EXPECT_EQ(errorOf(Bytes{0, 0, 1, 0x2c}, limits), XpcError::Case::truncated);
}

// Decoding into a dictionary used before: the same layout keeps every data
// value's storage; any other layout replaces the dictionary; a refusal
// leaves it as it was. Each row decodes into a dictionary holding `sample()`.
TEST(XpcMessageCodec, DecodingIntoADictionaryReusesItsStorageForTheSameLayout) {
    XpcDictionary smaller = sample();
    smaller.setData("payload", Bytes{9});
    smaller.setUInt64("seq", 5);
    XpcDictionary reordered;
    reordered.setData("payload", Bytes{1});
    reordered.setUInt64("v", 1);
    reordered.setUInt64("seq", 2);
    reordered.setData("empty", Bytes{});
    XpcDictionary retyped = sample();
    retyped.setUInt64("payload", 3);
    XpcDictionary shorter;
    shorter.setUInt64("v", 1);
    struct Case {
        std::string name;
        XpcDictionary message;
        bool keepsStorage;
    };
    const std::vector<Case> cases = {
        {"same layout, smaller values", smaller, true},
        {"same layout, same values", sample(), true},
        {"keys in another order", reordered, false},
        {"a value of another type", retyped, false},
        {"fewer keys", shorter, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XpcDictionary into = sample();
        const std::uint8_t* storage = into.dataBytes("payload")->data();
        XpcMessageCodec::decode(XpcMessageCodec::encode(c.message), into);
        EXPECT_EQ(into, c.message);
        if (c.keepsStorage) {
            EXPECT_EQ(into.dataBytes("payload")->data(), storage);
        }
    }

    XpcDictionary into = sample();
    Bytes truncated = XpcMessageCodec::encode(smaller);
    truncated.pop_back();
    EXPECT_THROW(XpcMessageCodec::decode(truncated, into), XpcError);
    EXPECT_EQ(into, sample());
}

// Bytes already found well formed under limits no looser than the decoding's
// are decoded as an unchecked decoding would; under looser limits, or a
// larger byte bound, they are checked again and refused as they would be
// (the dictionary decoded into stays as it was).
TEST(XpcMessageCodec, DecodingBytesCheckedEarlierChecksThemAgainOnlyUnderLooserLimits) {
    const XpcDecodeLimits limits{4, 256};
    std::vector<RawEntry> fiveEntries;
    for (int i = 0; i < 5; ++i) fiveEntries.push_back({"k" + std::to_string(i), std::uint64_t(i), {}});
    const Bytes tooMany = rawXpcMessage(fiveEntries);
    const Bytes tooLong = rawXpcMessage({{"payload", std::nullopt, Bytes(300, 7)}});
    const Bytes good = XpcMessageCodec::encode(sample());
    // The layout of the dictionary decoded into, with more bytes than the bound.
    XpcDictionary larger = sample();
    larger.setData("payload", Bytes(300, 7));
    const Bytes sameLayoutTooLong = XpcMessageCodec::encode(larger);
    // A dictionary with one entry more than the bound, decoded into one of
    // its own layout.
    XpcDictionary wider = sample();
    wider.setUInt64("extra", 5);
    const Bytes sameLayoutTooMany = XpcMessageCodec::encode(wider);
    struct Case {
        std::string name;
        Bytes bytes;
        XpcDecodeLimits checked;
        bool decodes;
        std::optional<XpcDictionary> into = std::nullopt;  // the layout decoded into; else sample()'s
    };
    const std::vector<Case> cases = {
        {"checked under the same limits", good, limits, true},
        {"checked under tighter limits", good, XpcDecodeLimits{4, 200}, true},
        {"more entries, checked under a looser entry bound", tooMany, XpcDecodeLimits{64, 256}, false},
        {"more bytes, checked under a looser byte bound", tooLong, XpcDecodeLimits{4, 1u << 20}, false},
        {"both looser", tooMany, XpcDecodeLimits{64, 1u << 20}, false},
        {"the same layout with more bytes, checked under a looser byte bound", sameLayoutTooLong,
         XpcDecodeLimits{4, 1u << 20}, false},
        {"the same layout with more entries, checked under a looser entry bound", sameLayoutTooMany,
         XpcDecodeLimits{64, 256}, false, wider},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(XpcMessageCodec::isWellFormed(c.bytes, c.checked));
        XpcDictionary into = c.into.value_or(sample());
        into.setUInt64("seq", 9);
        const XpcDictionary before = into;
        if (c.decodes) {
            XpcMessageCodec::decode(c.bytes, into, limits, c.checked);
            EXPECT_EQ(into, XpcMessageCodec::decode(c.bytes, limits));
            // Again into the same dictionary, now of the message's layout.
            XpcMessageCodec::decode(c.bytes, into, limits, c.checked);
            EXPECT_EQ(into, XpcMessageCodec::decode(c.bytes, limits));
        } else {
            try {
                XpcMessageCodec::decode(c.bytes, into, limits, c.checked);
                ADD_FAILURE() << "decoded";
            } catch (const XpcError& error) {
                EXPECT_EQ(error.errorCase(), XpcError::Case::overLimit);
            }
            EXPECT_EQ(into, before);
        }
    }
}

TEST(XpcMessageCodec, EncodingIntoABufferOverwritesItAndKeepsItsCapacity) {
    XpcDictionary large = sample();
    large.setData("payload", Bytes(4096, 7));
    Bytes buffer{0xaa, 0xbb};
    XpcMessageCodec::encode(large, buffer);
    EXPECT_EQ(buffer, XpcMessageCodec::encode(large));
    const std::uint8_t* storage = buffer.data();
    const std::size_t capacity = buffer.capacity();
    XpcMessageCodec::encode(sample(), buffer);
    EXPECT_EQ(buffer, XpcMessageCodec::encode(sample()));
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer.capacity(), capacity);
}

}  // namespace
}  // namespace orvel::platform::xpc
