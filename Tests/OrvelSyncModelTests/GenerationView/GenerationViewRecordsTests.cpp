#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOverlayWriteKind.hpp"
#include "OrvelSyncModel/GenerationView/GenerationRebindRecord.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewValidation.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model::generation_view_records_tests {

using ViewError = GenerationFileProviderViewError;

GenerationViewIdentity recordsIdentity() {
    GenerationViewIdentity identity;
    identity.checkoutID = "checkout-1";
    identity.viewHash = std::string(64, 'a');
    identity.generationID = std::string(64, 'b');
    identity.overlay = {"overlay-1", std::string(64, 'b'), 3, 7, std::string(64, 'c')};
    return identity;
}

PageTokenPayload recordsPageToken() {
    PageTokenPayload payload;
    payload.sessionID = "5f0c2a4e-1b7d-4c3e-9a8f-0123456789ab";
    payload.containerLogicalID = "docs/a";
    payload.offset = 2;
    payload.view = recordsIdentity();
    return payload;
}

AnchorPayload recordsAnchor() {
    AnchorPayload payload;
    payload.containerLogicalID = "docs/a";
    payload.view = recordsIdentity();
    return payload;
}

// The token of a JSON text, built the token's way (for forged payloads).
std::string recordsTokenOfJson(const std::string& json) {
    namespace encoding = platform::encoding;
    namespace crypto = platform::crypto;
    const std::string signedText =
        encoding::base64Encode(crypto::bytesOf(json)) + "." + crypto::Sha256::hex(crypto::bytesOf(json));
    return encoding::base64Encode(crypto::bytesOf(signedText));
}

std::string recordsInnerText(const std::string& token) {
    namespace crypto = platform::crypto;
    return crypto::toString(platform::encoding::base64Decode(token));
}

ViewError::Case recordsErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ViewError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no GenerationFileProviderViewError";
    return ViewError::Case::disabled;
}

const std::string recordsIdentityJson =
    R"({"checkoutID":"checkout-1","generationID":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("overlay":{"baseGenerationID":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","epoch":3,"operationCount":7,)"
    R"("overlayID":"overlay-1"},"viewHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";

const std::string recordsPageTokenJson = R"({"containerLogicalID":"docs\/a","offset":2,)"
                                         R"("sessionID":"5f0c2a4e-1b7d-4c3e-9a8f-0123456789ab","version":1,"view":)" +
                                         recordsIdentityJson + "}";

TEST(GenerationOpaqueToken, PageTokenForAFolderWithASlashIsTheIndependentlyComputedText) {
    // Computed outside this code base: compact sorted JSON with "/" written
    // as "\/", SHA-256 hex, base64 of "base64(J).H", base64 again.
    const std::string expected =
        "ZXlKamIyNTBZV2x1WlhKTWIyZHBZMkZzU1VRaU9pSmtiMk56WEM5aElpd2liMlptYzJWMElqb3lMQ0p6WlhOemFXOXVTVVFpT2lJMVpqQmpNbUUw"
        "WlMweFlqZGtMVFJqTTJVdE9XRTRaaTB3TVRJek5EVTJOemc1WVdJaUxDSjJaWEp6YVc5dUlqb3hMQ0oyYVdWM0lqcDdJbU5vWldOcmIzVjBTVVFp"
        "T2lKamFHVmphMjkxZEMweElpd2laMlZ1WlhKaGRHbHZia2xFSWpvaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUpp"
        "WW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVlpSXNJbTkyWlhKc1lYa2lPbnNpWW1GelpVZGxibVZ5WVhScGIyNUpSQ0k2"
        "SW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUppWW1KaVltSmlZbUpp"
        "WW1JaUxDSmthV2RsYzNRaU9pSmpZMk5qWTJOalkyTmpZMk5qWTJOalkyTmpZMk5qWTJOalkyTmpZMk5qWTJOalkyTmpZMk5qWTJOalkyTmpZMk5q"
        "WTJOalkyTmpZMk5qWTJOalkyTmpJaXdpWlhCdlkyZ2lPak1zSW05d1pYSmhkR2x2YmtOdmRXNTBJam8zTENKdmRtVnliR0Y1U1VRaU9pSnZkbVZ5"
        "YkdGNUxURWlmU3dpZG1sbGQwaGhjMmdpT2lKaFlXRmhZV0ZoWVdGaFlXRmhZV0ZoWVdGaFlXRmhZV0ZoWVdGaFlXRmhZV0ZoWVdGaFlXRmhZV0Zo"
        "WVdGaFlXRmhZV0ZoWVdGaFlXRmhZV0ZoWVdGaEluMTkuN2M3ZDJkNTJlOGJkNTRjNTgyYTUyYjQ0YTViZDRiMDIzYzNiZDlkZDFmNzkwMDUyNzIy"
        "YTExYTc0NTg5MmI1ZQ==";
    EXPECT_EQ(encodeOpaqueToken(recordsPageToken()), expected);
    EXPECT_EQ(decodePageToken(expected), recordsPageToken());
}

TEST(GenerationOpaqueToken, WritesKeysInSortedOrderWithSlashesEscaped) {
    const std::string pageText = recordsInnerText(encodeOpaqueToken(recordsPageToken()));
    EXPECT_EQ(pageText.substr(pageText.rfind('.') + 1), platform::crypto::Sha256::hex(recordsPageTokenJson));
    EXPECT_EQ(recordsTokenOfJson(recordsPageTokenJson), encodeOpaqueToken(recordsPageToken()));

    const std::string anchorJson = R"({"containerLogicalID":"docs\/a","version":1,"view":)" + recordsIdentityJson + "}";
    EXPECT_EQ(encodeOpaqueToken(recordsAnchor()), recordsTokenOfJson(anchorJson));
}

TEST(GenerationOpaqueToken, RoundTripsPayloadsAndGivesTheSameTokenEveryTime) {
    std::vector<PageTokenPayload> pages = {recordsPageToken()};
    PageTokenPayload unusual = recordsPageToken();
    unusual.containerLogicalID = "R\xC3\xA9sum\xC3\xA9 \"quoted\" \\ /\t\n";
    unusual.offset = INT64_MAX;
    unusual.version = 2;  // decodes; the view refuses it
    unusual.view.overlay.epoch = 0;
    pages.push_back(unusual);
    for (const auto& page : pages) {
        const std::string token = encodeOpaqueToken(page);
        EXPECT_EQ(encodeOpaqueToken(page), token);
        EXPECT_EQ(decodePageToken(token), page);
        EXPECT_EQ(decodePageToken(token).version, page.version);
    }
    AnchorPayload anchor = recordsAnchor();
    anchor.containerLogicalID = "";
    for (const auto& payload : {recordsAnchor(), anchor}) {
        const std::string token = encodeOpaqueToken(payload);
        EXPECT_EQ(decodeAnchor(token), payload);
    }
}

TEST(GenerationOpaqueToken, RefusesEveryTextThatIsNotExactlyAnEncoding) {
    namespace encoding = platform::encoding;
    namespace crypto = platform::crypto;
    const std::string valid = encodeOpaqueToken(recordsPageToken());
    const std::string inner = recordsInnerText(valid);
    const std::string innerBase64 = inner.substr(0, inner.rfind('.'));
    const std::string hash = inner.substr(inner.rfind('.') + 1);
    std::string upperHash = hash;
    for (char& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto wrapped = [](const std::string& text) { return encoding::base64Encode(crypto::bytesOf(text)); };
    auto withoutPadding = [](std::string text) {
        while (!text.empty() && text.back() == '=') text.pop_back();
        return text;
    };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // J of 1 mod 3 bytes, so its base64 carries padding.
    std::string paddedJson = recordsPageTokenJson;
    while (paddedJson.size() % 3 != 1) paddedJson = replaced(paddedJson, "checkout-1", "checkout-1x");
    const std::string paddedInner = recordsInnerText(recordsTokenOfJson(paddedJson));
    ASSERT_EQ(paddedInner.substr(0, paddedInner.rfind('.')).back(), '=');

    struct Case {
        std::string name;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"trailing newline", valid + "\n"},
        {"outer padding removed", withoutPadding(valid) != valid ? withoutPadding(valid) : valid + "="},
        {"inner padding removed",
         wrapped(withoutPadding(paddedInner.substr(0, paddedInner.rfind('.'))) + paddedInner.substr(paddedInner.rfind('.')))},
        {"uppercase hash", wrapped(innerBase64 + "." + upperHash)},
        {"hash of other bytes", wrapped(innerBase64 + "." + std::string(64, '0'))},
        {"no dot", wrapped(innerBase64 + hash)},
        {"space in JSON", recordsTokenOfJson(replaced(recordsPageTokenJson, "\"offset\":2", "\"offset\": 2"))},
        {"extra key", recordsTokenOfJson(replaced(recordsPageTokenJson, "\"offset\":2,", "\"offset\":2,\"extra\":0,"))},
        {"offset 1.0", recordsTokenOfJson(replaced(recordsPageTokenJson, "\"offset\":2", "\"offset\":2.0"))},
        {"other key order", recordsTokenOfJson(replaced(replaced(recordsPageTokenJson, "\"offset\":2,", ""),
                                                        "\"version\":1,", "\"version\":1,\"offset\":2,"))},
        {"slash not escaped", recordsTokenOfJson(replaced(recordsPageTokenJson, "docs\\/a", "docs/a"))},
        {"unicode escape", recordsTokenOfJson(replaced(recordsPageTokenJson, "checkout-1", "checkout\\u002d1"))},
        {"missing key", recordsTokenOfJson(replaced(recordsPageTokenJson, "\"offset\":2,", ""))},
        {"wrong type", recordsTokenOfJson(replaced(recordsPageTokenJson, "\"offset\":2", "\"offset\":\"2\""))},
        {"not JSON", recordsTokenOfJson("offset=2")},
        {"not base64", "@@@@"},
        {"inner not UTF-8", wrapped(std::string("\xFF\xFE.") + hash)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recordsErrorOf([&] { decodePageToken(c.token); }), ViewError::Case::malformedToken) << c.name;
    }
    // An anchor is not a page token and a page token is not an anchor.
    EXPECT_EQ(recordsErrorOf([&] { decodePageToken(encodeOpaqueToken(recordsAnchor())); }),
              ViewError::Case::malformedToken);
    EXPECT_EQ(recordsErrorOf([&] { decodeAnchor(valid); }), ViewError::Case::malformedToken);
}

TEST(GenerationOpaqueToken, SplitsAtTheLastDot) {
    // A JSON text that holds a dot: the token text then has two dots, and
    // only the last one separates the hash.
    PageTokenPayload payload = recordsPageToken();
    payload.containerLogicalID = "folder.with.dots";
    const std::string token = encodeOpaqueToken(payload);
    EXPECT_EQ(decodePageToken(token), payload);
    const std::string inner = recordsInnerText(token);
    const std::string hash = inner.substr(inner.rfind('.') + 1);
    const std::string twoDots = platform::encoding::base64Encode(
        platform::crypto::bytesOf(inner.substr(0, inner.rfind('.')) + ".x." + hash));
    EXPECT_EQ(recordsErrorOf([&] { decodePageToken(twoDots); }), ViewError::Case::malformedToken);
}

TEST(GenerationViewValidation, HexDigitsAreAsciiOnly) {
    struct Case {
        std::string text;
        bool hex;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"0123456789abcdefABCDEF", true},
        {"g", false},
        {"\xEF\xBC\x91", false},              // fullwidth digit one
        {"\xEF\xBD\x81", false},              // fullwidth small a
        {"\xD9\xA1", false},                  // Arabic-Indic digit one
        {std::string("0\0", 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isHexDigits(c.text), c.hex) << c.text;
}

TEST(GenerationViewValidation, IdentityRules) {
    struct Case {
        std::string name;
        std::function<void(GenerationViewIdentity&)> change;
        bool valid;
    };
    const std::string fullwidthHex = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) text += "\xEF\xBC\x91";  // 64 fullwidth "1"
        return text;
    }();
    const std::vector<Case> cases = {
        {"as built", [](GenerationViewIdentity&) {}, true},
        {"uppercase hex",
         [](GenerationViewIdentity& i) {
             i.viewHash = std::string(64, 'A');
             i.overlay.digest = std::string(64, 'F');
         },
         true},
        {"zero epoch and count",
         [](GenerationViewIdentity& i) {
             i.overlay.epoch = 0;
             i.overlay.operationCount = 0;
         },
         true},
        {"empty checkout", [](GenerationViewIdentity& i) { i.checkoutID.clear(); }, false},
        {"empty overlay", [](GenerationViewIdentity& i) { i.overlay.overlayID.clear(); }, false},
        {"base generation differs", [](GenerationViewIdentity& i) { i.overlay.baseGenerationID = std::string(64, 'd'); },
         false},
        {"negative epoch", [](GenerationViewIdentity& i) { i.overlay.epoch = -1; }, false},
        {"negative operation count", [](GenerationViewIdentity& i) { i.overlay.operationCount = -1; }, false},
        {"view hash of 63", [](GenerationViewIdentity& i) { i.viewHash = std::string(63, 'a'); }, false},
        {"view hash of 65", [](GenerationViewIdentity& i) { i.viewHash = std::string(65, 'a'); }, false},
        {"digest not hex", [](GenerationViewIdentity& i) { i.overlay.digest = std::string(64, 'g'); }, false},
        {"fullwidth view hash", [&](GenerationViewIdentity& i) { i.viewHash = fullwidthHex; }, false},
        {"fullwidth generation",
         [&](GenerationViewIdentity& i) {
             i.generationID = fullwidthHex;
             i.overlay.baseGenerationID = fullwidthHex;
         },
         false},
    };
    for (const auto& c : cases) {
        GenerationViewIdentity identity = recordsIdentity();
        c.change(identity);
        if (c.valid) {
            EXPECT_NO_THROW(validateIdentity(identity)) << c.name;
        } else {
            EXPECT_EQ(recordsErrorOf([&] { validateIdentity(identity); }), ViewError::Case::invalidIdentity) << c.name;
        }
    }
}

GenerationViewItem recordsFile() {
    return {"file-1", "folder-1", "notes.txt", false, 12, std::string(64, 'e'), "v1"};
}

TEST(GenerationViewValidation, ItemRules) {
    struct Case {
        std::string name;
        std::function<void(GenerationViewItem&)> change;
        std::optional<std::string> logicalID;
        std::optional<std::string> parent;
        bool valid;
    };
    auto directory = [](GenerationViewItem& i) {
        i.isDirectory = true;
        i.size = 0;
        i.contentDigest.reset();
    };
    const std::vector<Case> cases = {
        {"file", [](GenerationViewItem&) {}, std::nullopt, std::nullopt, true},
        {"directory", directory, std::nullopt, std::nullopt, true},
        {"expected identifiers", [](GenerationViewItem&) {}, "file-1", "folder-1", true},
        {"NFC accent", [](GenerationViewItem& i) { i.filename = "R\xC3\xA9sum\xC3\xA9"; }, std::nullopt, std::nullopt,
         true},
        {"expected identifier spelled decomposed",
         [](GenerationViewItem& i) { i.logicalID = "\xC3\xA9"; }, std::string("e\xCC\x81"), std::nullopt, true},
        {"other logicalID", [](GenerationViewItem&) {}, "file-2", std::nullopt, false},
        {"other parent", [](GenerationViewItem&) {}, std::nullopt, "folder-2", false},
        {"empty logicalID", [](GenerationViewItem& i) { i.logicalID.clear(); }, std::nullopt, std::nullopt, false},
        {"NUL in logicalID", [](GenerationViewItem& i) { i.logicalID = std::string("a\0b", 3); }, std::nullopt,
         std::nullopt, false},
        {"empty parent", [](GenerationViewItem& i) { i.parentLogicalID.clear(); }, std::nullopt, std::nullopt, false},
        {"decomposed accent", [](GenerationViewItem& i) { i.filename = "Re\xCC\x81sume\xCC\x81"; }, std::nullopt,
         std::nullopt, false},
        {"dot", [](GenerationViewItem& i) { i.filename = "."; }, std::nullopt, std::nullopt, false},
        {"dot dot", [](GenerationViewItem& i) { i.filename = ".."; }, std::nullopt, std::nullopt, false},
        {"slash", [](GenerationViewItem& i) { i.filename = "a/b"; }, std::nullopt, std::nullopt, false},
        {"backslash", [](GenerationViewItem& i) { i.filename = "a\\b"; }, std::nullopt, std::nullopt, false},
        {"NUL in name", [](GenerationViewItem& i) { i.filename = std::string("a\0b", 3); }, std::nullopt,
         std::nullopt, false},
        {"empty name", [](GenerationViewItem& i) { i.filename.clear(); }, std::nullopt, std::nullopt, false},
        {"negative size", [](GenerationViewItem& i) { i.size = -1; }, std::nullopt, std::nullopt, false},
        {"empty version", [](GenerationViewItem& i) { i.itemVersion.clear(); }, std::nullopt, std::nullopt, false},
        {"directory of size 1",
         [&](GenerationViewItem& i) {
             directory(i);
             i.size = 1;
         },
         std::nullopt, std::nullopt, false},
        {"directory with digest",
         [&](GenerationViewItem& i) {
             directory(i);
             i.contentDigest = std::string(64, 'e');
         },
         std::nullopt, std::nullopt, false},
        {"file without digest", [](GenerationViewItem& i) { i.contentDigest.reset(); }, std::nullopt, std::nullopt,
         false},
        {"digest of 65", [](GenerationViewItem& i) { i.contentDigest = std::string(65, 'e'); }, std::nullopt,
         std::nullopt, false},
        {"fullwidth digest",
         [](GenerationViewItem& i) {
             std::string text;
             for (int n = 0; n < 64; ++n) text += "\xEF\xBD\x85";  // fullwidth small e
             i.contentDigest = text;
         },
         std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        GenerationViewItem item = recordsFile();
        c.change(item);
        if (c.valid) {
            EXPECT_NO_THROW(validateItem(item, c.logicalID, c.parent)) << c.name;
        } else {
            EXPECT_EQ(recordsErrorOf([&] { validateItem(item, c.logicalID, c.parent); }), ViewError::Case::invalidItem)
                << c.name;
        }
    }
}

TEST(GenerationViewRecords, TextsCompareByCanonicalEquivalence) {
    GenerationViewItem composed = recordsFile();
    composed.parentLogicalID = "caf\xC3\xA9";
    GenerationViewItem decomposed = composed;
    decomposed.parentLogicalID = "cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
    decomposed.parentLogicalID = "cafe";
    EXPECT_NE(composed, decomposed);

    EXPECT_EQ(GenerationOverlayWriteKind::metadata({{"caf\xC3\xA9", "x"}}),
              GenerationOverlayWriteKind::metadata({{"cafe\xCC\x81", "x"}}));
    EXPECT_EQ(GenerationOverlayWriteKind::modify({1, 2}), GenerationOverlayWriteKind::modify({1, 2}));
    EXPECT_NE(GenerationOverlayWriteKind::modify({1, 2}), GenerationOverlayWriteKind::modify({1, 3}));
    EXPECT_NE(GenerationOverlayWriteKind::deletion(), GenerationOverlayWriteKind::modify({}));
    EXPECT_EQ(GenerationOverlayWriteKind::deletion().kindCase(), GenerationOverlayWriteKind::Case::delete_);
}

TEST(GenerationViewRecords, RebindRecordLeavesOutAnAbsentPreviousViewHash) {
    GenerationRebindRecord record{"callback-1", std::nullopt, recordsIdentity()};
    const nlohmann::json json = record.toJson();
    EXPECT_FALSE(json.contains("previousViewHash"));
    EXPECT_EQ(json.at("callbackID"), "callback-1");
    EXPECT_EQ(GenerationRebindRecord::fromJson(platform::json::JsonView(json)), record);

    record.previousViewHash = std::string(64, 'f');
    const nlohmann::json withHash = record.toJson();
    EXPECT_EQ(withHash.at("previousViewHash"), std::string(64, 'f'));
    const auto decoded = GenerationRebindRecord::fromJson(platform::json::JsonView(withHash));
    EXPECT_EQ(decoded, record);
    EXPECT_EQ(decoded.previousViewHash, record.previousViewHash);

    const auto fromText = platform::json::parseStrict(R"({"callbackID":"c","extra":1,"target":)" +
                                                      recordsIdentityJson + "}");
    EXPECT_EQ(GenerationRebindRecord::fromJson(platform::json::JsonView(fromText)),
              (GenerationRebindRecord{"c", std::nullopt, recordsIdentity()}));
    const auto missing = platform::json::parseStrict(R"({"callbackID":"c"})");
    EXPECT_THROW(GenerationRebindRecord::fromJson(platform::json::JsonView(missing)), platform::json::JsonError);
}

TEST(GenerationViewRecords, ErrorComparesAndHashesByCase) {
    const ViewError a(ViewError::Case::staleAnchor);
    const ViewError b(ViewError::Case::staleAnchor);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ViewError>{}(a), std::hash<ViewError>{}(b));
    EXPECT_FALSE(a == ViewError(ViewError::Case::staleCallback));
    EXPECT_STREQ(a.what(), "staleAnchor");
}

}  // namespace orvel::sync_model::generation_view_records_tests
