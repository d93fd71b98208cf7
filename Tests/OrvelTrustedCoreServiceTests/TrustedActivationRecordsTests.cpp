#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationReceiptMaterial.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::activation_test {
namespace {

using trusted_core_service::Json;
using trusted_core_service::TrustedActivationBootstrapMarker;
using trusted_core_service::TrustedActivationEnvelope;
using trusted_core_service::TrustedActivationReceiptMaterial;
using trusted_core_service::TrustedActivationSlottedMarker;
using trusted_core_service::TrustedActivationStateFiles;
using trusted_core_service::validateActivationIdentifier;

constexpr const char* kTestStateBytes = R"({"path":"a/b","revision":0})";
constexpr const char* kTestStateHash = "857db9c752034087a9a98021875e6e4ab2de2395cc81ff537c5205e5a683d00d";
constexpr const char* kGenerationZeroHash = "90536c27f02edcc3849512335b4e82996692bc64c907dfe93c54653f4c3ccced";

TrustedActivationEnvelope<ActivationTestState> generationZeroEnvelope() {
    TrustedActivationEnvelope<ActivationTestState> envelope;
    envelope.generation = 0;
    envelope.state = ActivationTestState{};
    envelope.stateHash = TrustedActivationCanonical::digest(TrustedActivationCanonical::data(envelope.state));
    return envelope;
}

std::string generationZeroBytes() {
    return std::string(R"({"generation":0,"schemaVersion":2,"state":)") + kTestStateBytes + R"(,"stateHash":")" +
           kTestStateHash + R"("})";
}

TEST(TrustedActivationRecords, TestStateAndItsFirstEnvelopeHaveTheFixedBytesAndHashes) {
    const ActivationTestState state;
    EXPECT_EQ(TrustedActivationCanonical::data(state), kTestStateBytes);
    EXPECT_EQ(TrustedActivationCanonical::digest(TrustedActivationCanonical::data(state)), kTestStateHash);

    const std::string bytes = TrustedActivationCanonical::data(generationZeroEnvelope());
    // "/" is never escaped, no previous hash key (never null), sorted keys.
    EXPECT_EQ(bytes, generationZeroBytes());
    EXPECT_EQ(bytes.size(), 149u);
    EXPECT_EQ(TrustedActivationCanonical::digest(bytes), kGenerationZeroHash);
}

TEST(TrustedActivationRecords, NestedKeysFollowThePlatformSortedOrder) {
    const Json value = Json::parse(R"({"b":{"a10":1,"a9":2,"B":3},"A":[{"z":"x/y","y":0}]})");
    EXPECT_EQ(TrustedActivationCanonical::jsonData(value), R"({"A":[{"y":0,"z":"x/y"}],"b":{"a9":2,"a10":1,"B":3}})");
}

TEST(TrustedActivationRecords, AValueThatCannotBeEncodedPassesTheEncodersError) {
    const TrustedActivationBootstrapMarker marker{"authority\xFF", kTestStateHash, 1};
    EXPECT_THROW(TrustedActivationCanonical::data(marker), platform::json::JsonError);
}

TEST(TrustedActivationRecords, MarkersAndReceiptMaterialWriteTheirKeysInOrder) {
    TrustedActivationSlottedMarker slotted;
    slotted.anchorSlotName = "STATE-A";
    slotted.anchorEnvelopeHash = kGenerationZeroHash;
    EXPECT_EQ(TrustedActivationCanonical::data(slotted),
              std::string(R"({"anchorEnvelopeHash":")") + kGenerationZeroHash +
                  R"(","anchorGeneration":0,"anchorSlotName":"STATE-A","schemaVersion":1})");
    slotted.legacyEnvelopeHash = kTestStateHash;
    EXPECT_NE(TrustedActivationCanonical::data(slotted).find(std::string(R"("legacyEnvelopeHash":")") + kTestStateHash),
              std::string::npos);

    const TrustedActivationBootstrapMarker bootstrap{"authority:1", kTestStateHash, 1};
    EXPECT_EQ(TrustedActivationCanonical::data(bootstrap),
              std::string(R"({"authorityIdentity":"authority:1","initialStateHash":")") + kTestStateHash +
                  R"(","schemaVersion":1})");

    TrustedActivationReceiptMaterial<ActivationTestState> material;
    material.previous = kTestStateHash;
    material.revision = 1;
    const std::string materialBytes = TrustedActivationCanonical::data(material);
    EXPECT_EQ(materialBytes, std::string(R"({"domain":"quillbank-trusted-activation-v1","previous":")") +
                                 kTestStateHash + R"(","revision":1,"transition":)" + kTestStateBytes + "}");
    EXPECT_EQ(material.receiptHash(), TrustedActivationCanonical::digest(materialBytes));
}

TEST(TrustedActivationRecords, EnvelopeShapeRules) {
    struct Case {
        const char* name;
        std::int64_t schema;
        std::optional<std::uint64_t> generation;
        std::optional<std::string> previous;
        bool legacyPermitted;
        bool valid;
    };
    const std::string hash64(64, 'a');
    const std::string hash63(63, 'a');
    const std::vector<Case> cases{
        {"schema 2 with generation", 2, 3, hash64, false, true},
        {"schema 2 first generation", 2, 0, std::nullopt, false, true},
        {"schema 2 without generation", 2, std::nullopt, std::nullopt, false, false},
        {"schema 2 with a 63-character predecessor", 2, 1, hash63, true, false},
        {"schema 1 where legacy is permitted", 1, std::nullopt, hash63, true, true},
        {"schema 1 in a slot", 1, 0, std::nullopt, false, false},
        {"schema 3", 3, 0, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        TrustedActivationEnvelope<ActivationTestState> envelope;
        envelope.schemaVersion = c.schema;
        envelope.generation = c.generation;
        envelope.previousEnvelopeHash = c.previous;
        EXPECT_EQ(envelope.hasValidShape(c.legacyPermitted), c.valid) << c.name;
    }
    EXPECT_EQ(TrustedActivationStateFiles::slotName(0), "STATE-A");
    EXPECT_EQ(TrustedActivationStateFiles::slotName(3), "STATE-B");
    EXPECT_EQ(TrustedActivationStateFiles::slotName(UINT64_MAX), "STATE-B");
}

TEST(TrustedActivationRecords, MarkerContentRules) {
    const std::string lower(64, 'f');
    std::string upper = lower;
    upper[10] = 'F';
    struct Case {
        const char* name;
        std::string slot;
        std::uint64_t generation;
        std::string anchor;
        std::optional<std::string> legacy;
        std::int64_t schema;
        bool valid;
    };
    const std::vector<Case> cases{
        {"anchor A at generation 0", "STATE-A", 0, lower, std::nullopt, 1, true},
        {"anchor B at generation 5 with legacy", "STATE-B", 5, lower, lower, 1, true},
        {"anchor B at an even generation", "STATE-B", 4, lower, std::nullopt, 1, false},
        {"anchor name outside the slots", "STATE", 0, lower, std::nullopt, 1, false},
        {"upper-case anchor hash", "STATE-A", 0, upper, std::nullopt, 1, false},
        {"short anchor hash", "STATE-A", 0, lower.substr(1), std::nullopt, 1, false},
        {"upper-case legacy hash", "STATE-A", 0, lower, upper, 1, false},
        {"schema 2", "STATE-A", 0, lower, std::nullopt, 2, false},
    };
    for (const auto& c : cases) {
        TrustedActivationSlottedMarker marker{c.anchor, c.generation, c.slot, c.legacy, c.schema};
        EXPECT_EQ(marker.hasValidContents(), c.valid) << c.name;
    }

    // A bootstrap marker's hash needs 64 characters of any kind.
    EXPECT_TRUE((TrustedActivationBootstrapMarker{"a", std::string(64, 'Z'), 1}.hasValidContents()));
    EXPECT_FALSE((TrustedActivationBootstrapMarker{"a", std::string(63, 'a'), 1}.hasValidContents()));
    EXPECT_FALSE((TrustedActivationBootstrapMarker{"a", std::string(64, 'a'), 2}.hasValidContents()));
}

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Identifiers are bounded both in user-perceived characters and in bytes:
// a character may carry any number of combining marks.
TEST(TrustedActivationRecords, IdentifiersCountUserPerceivedCharactersAndBytes) {
    const std::string combining = "e\xCC\x81";  // "e" + U+0301: one character, three bytes
    const std::string accent = "\xCC\x81";      // U+0301, two bytes
    struct Case {
        const char* name;
        std::string value;
        bool valid;
    };
    const std::vector<Case> cases{
        {"85 combined characters in 255 bytes", repeated(combining, 85), true},
        {"86 combined characters in 258 bytes", repeated(combining, 86), false},
        {"256 combined characters in 768 bytes", repeated(combining, 256), false},
        {"257 combined characters", repeated(combining, 257), false},
        {"one character in 256 bytes", "\xC3\xA9" + repeated(accent, 127), true},
        {"one character in 257 bytes", "e" + repeated(accent, 128), false},
        {"one character in 40,001 bytes", "e" + repeated(accent, 20000), false},
        {"256 ASCII characters", std::string(256, 'x'), true},
        {"257 ASCII characters", std::string(257, 'x'), false},
        {"empty", "", false},
        {"slash", "adapter/build", false},
        {"leading backslash", "\\adapter", false},
        {"NUL at the end", std::string("adapter\0", 8), false},
        {"colons, dots and spaces", "adapter-build:com.example app:7", true},
        {"not UTF-8", "adapter\xFF", false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(validateActivationIdentifier(c.value, "codeIdentity")) << c.name;
        } else {
            expectActivationError([&] { validateActivationIdentifier(c.value, "codeIdentity"); },
                                  invalidRequest("codeIdentity"));
        }
    }
}

// The store writes an envelope around its state's bytes written once; the
// result is byte for byte the envelope written whole, whatever the state
// holds (also texts and keys that look like the envelope's own member).
TEST(TrustedActivationRecords, EnvelopeBytesAroundTheStateAreTheWholeEnvelopesBytes) {
    ActivationRootFixture root;
    const auto store = root.open();
    const std::vector<std::pair<const char*, Json>> states{
        {"null", Json()},
        {"number", Json(7)},
        {"state member inside", Json::parse(R"({"state":null,"stateHash":"x","a":[{"state":null}]})")},
        {"member text in a string", Json::parse(R"({"note":"\"state\":null","path":"a/b"})")},
        {"escapes", Json::parse(R"({"t":"tab\tquote\"back\\slash\u0001","slot10":1,"slot9":2})")},
        {"empty object", Json::object()},
    };
    for (const auto& [name, state] : states) {
        for (int form = 0; form < 3; ++form) {
            trusted_core_service::TrustedActivationDocumentEnvelope envelope;
            envelope.schemaVersion = form == 2 ? 1 : 2;
            if (form != 2) envelope.generation = 5;
            if (form == 1) envelope.previousEnvelopeHash = std::string(64, 'a');
            envelope.state.value = state;
            envelope.stateHash = kTestStateHash;
            const std::string whole = trusted_core_service::TrustedActivationCanonical::data(envelope);
            EXPECT_EQ(store->envelopeBytes(envelope), whole) << name << " " << form;
            EXPECT_EQ(store->envelopeBytes(envelope, trusted_core_service::TrustedActivationCanonical::jsonData(state)),
                      whole)
                << name << " " << form;
        }
    }
}

TEST(TrustedActivationRecords, ReadersRefuseEveryByteThatIsNotCanonical) {
    ActivationRootFixture root;
    const auto store = root.open();
    const std::string canonical = generationZeroBytes();
    const auto reencodes = [&](const std::string& bytes) {
        return store->envelopeBytes(store->decodeEnvelope(bytes)) == bytes;
    };
    EXPECT_TRUE(reencodes(canonical));

    const std::string stateHashKey = std::string(R"("stateHash":")") + kTestStateHash + "\"";
    const std::vector<std::pair<const char*, std::string>> refused{
        {"space after a colon", std::string(R"({"generation": 0,"schemaVersion":2,"state":)") + kTestStateBytes + "," +
                                    stateHashKey + "}"},
        {"keys in another order", std::string(R"({"schemaVersion":2,"generation":0,"state":)") + kTestStateBytes +
                                      "," + stateHashKey + "}"},
        {"trailing newline", canonical + "\n"},
        {"escaped slash", std::string(R"({"generation":0,"schemaVersion":2,"state":{"path":"a\/b","revision":0},)") +
                              stateHashKey + "}"},
        {"key the envelope does not define", std::string(R"({"extra":1,"generation":0,"schemaVersion":2,"state":)") +
                                                 kTestStateBytes + "," + stateHashKey + "}"},
        {"key the state does not define", std::string(R"({"generation":0,"schemaVersion":2,"state":{"other":1,"path":"a/b","revision":0},)") +
                                              stateHashKey + "}"},
        {"null predecessor", std::string(R"({"generation":0,"previousEnvelopeHash":null,"schemaVersion":2,"state":)") +
                                 kTestStateBytes + "," + stateHashKey + "}"},
    };
    for (const auto& [name, bytes] : refused) {
        bool refusedBytes = false;
        try {
            refusedBytes = !reencodes(bytes);
        } catch (const std::exception&) {
            refusedBytes = true;
        }
        EXPECT_TRUE(refusedBytes) << name;
    }
}

}  // namespace
}  // namespace orvel::activation_test
