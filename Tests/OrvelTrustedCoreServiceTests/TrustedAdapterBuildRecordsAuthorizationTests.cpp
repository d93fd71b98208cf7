// Signed build authorizations: the three signing payload schemas, the
// authorization digest, and what the strict reader refuses.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "AdapterBuildRecordTestSupport.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::adapter_build_test {
namespace {

using activation_test::expectActivationError;
using trusted_core_service::TrustedUnifiedActivationError;
using Authorization = TrustedAdapterBuildAuthorization;

// An unbound rollback whose bytes are easy to write out: its signature
// bytes are Base64 "+/+/", so the text holds an unescaped "/".
Authorization handWrittenAuthorization() {
    // Each value here also appears in kHandWrittenBytes below, so a change to one needs the same
    // change in the other. Both release identities share the code identity "a", and the target
    // sequence 1 lies below the starting sequence 2, as fits a rollback.
    Authorization a;
    a.operationID = "op-1";
    a.kind = Kind::rollback;
    a.from = {"a", 2};
    a.target = {"a", 1};
    a.issuedAtMilliseconds = 10;
    a.expiresAtMilliseconds = 20;
    a.authorizationNonce = "n/1";
    // The 24 bits of fb ff bf split into the six-bit groups 62, 63, 62, 63, which Base64 writes as
    // "+/+/". Three whole bytes need no padding.
    a.signature = {0xfb, 0xff, 0xbf};
    return a;
}

// Keys stand in alphabetical order at both levels and there is no white space, as the canonical
// writer produces them. The text serves both as the expected output and as the base that the
// refusal cases edit.
constexpr const char* kHandWrittenBytes =
    R"({"authorizationNonce":"n/1","expiresAtMilliseconds":20,"from":{"codeIdentity":"a","releaseSequence":2},)"
    R"("issuedAtMilliseconds":10,"kind":"rollback","operationID":"op-1","signature":"+/+/",)"
    R"("target":{"codeIdentity":"a","releaseSequence":1}})";

TEST(TrustedAdapterBuildRecordsAuthorization, EachSigningPayloadSchemaHasExactlyItsKeys) {
    // The signature is missing from this set because it is made over the payload and so cannot be
    // part of it.
    const std::set<std::string> common{"authorizationNonce", "domain", "expiresAtMilliseconds", "from",
                                       "issuedAtMilliseconds", "kind", "operationID", "target"};
    struct Case {
        const char* name;
        Authorization authorization;
        std::string domain;
        std::set<std::string> extraKeys;
    };
    // The schema follows from which binding is set: none, the first argument, or the second. Each
    // has its own domain text, so a signature over one payload form does not fit another.
    const std::vector<Case> cases{
        {"no binding", signedAuthorization(), "quillbank-signed-adapter-build-transition-v1", {}},
        {"second-schema binding", signedAuthorization(releaseBinding()),
         "quillbank-signed-adapter-build-release-transition-v2", {"releaseBinding"}},
        {"current binding", signedAuthorization(std::nullopt, releaseBindingV3()),
         "quillbank-signed-adapter-build-release-transition-v4", {"releaseBindingV3", "schemaVersion"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = c.authorization.signingPayload();
        // Comparing the whole set, common keys plus the extras, makes a surplus key fail as well
        // as a missing one.
        std::set<std::string> expected = common;
        expected.insert(c.extraKeys.begin(), c.extraKeys.end());
        EXPECT_EQ(keySet(payload), expected);
        const auto value = parsed(payload);
        EXPECT_EQ(value.at("domain"), c.domain);
        EXPECT_EQ(value.at("kind"), "update");
        if (c.extraKeys.count("schemaVersion")) {
            // The type is checked apart from the value, so a version written as a string or a
            // fraction cannot pass.
            EXPECT_TRUE(value.at("schemaVersion").is_number_integer());
            EXPECT_EQ(value.at("schemaVersion"), 4);
            // The nested binding, written out again alone, must give the same bytes as the binding
            // encoded directly. Embedding it in the payload may not drop or change a field.
            EXPECT_EQ(TrustedActivationCanonical::jsonData(value.at("releaseBindingV3")),
                      TrustedActivationCanonical::data(releaseBindingV3()));
        }
        if (c.extraKeys.count("releaseBinding")) {
            EXPECT_EQ(TrustedActivationCanonical::jsonData(value.at("releaseBinding")),
                      TrustedActivationCanonical::data(releaseBinding()));
        }
        // The payload is canonical, and the signature made over it verifies.
        EXPECT_EQ(TrustedActivationCanonical::jsonData(value), payload);
        EXPECT_TRUE(signatureVerifies(c.authorization));
    }
    EXPECT_EQ(TrustedAdapterBuildReleaseBindingV3::currentSchemaVersion, 4);
    // The length counts the characters of the domain text without a terminator. An extra byte
    // there would change what is signed.
    EXPECT_EQ(TrustedAdapterBuildReleaseBindingV3::signingDomain.size(), 52u);
}

TEST(TrustedAdapterBuildRecordsAuthorization, BytesPayloadAndDigestAreThoseWrittenByHand) {
    const Authorization authorization = handWrittenAuthorization();
    EXPECT_EQ(TrustedActivationCanonical::data(authorization), kHandWrittenBytes);
    // The digest covers the complete record, signature included, unlike the signing payload
    // checked next.
    EXPECT_EQ(authorization.digest(), sha256Hex(kHandWrittenBytes));
    // Against the record's bytes, the payload gains "domain", sorted in after the nonce, and loses
    // "signature". The other keys and values stay as they are.
    EXPECT_EQ(authorization.signingPayload(),
              R"({"authorizationNonce":"n/1","domain":"quillbank-signed-adapter-build-transition-v1",)"
              R"("expiresAtMilliseconds":20,"from":{"codeIdentity":"a","releaseSequence":2},)"
              R"("issuedAtMilliseconds":10,"kind":"rollback","operationID":"op-1",)"
              R"("target":{"codeIdentity":"a","releaseSequence":1}})");
    EXPECT_EQ(decodeRecord<Authorization>(kHandWrittenBytes), authorization);
    EXPECT_TRUE(isCanonical<Authorization>(kHandWrittenBytes));
}

TEST(TrustedAdapterBuildRecordsAuthorization, BothBindingsHaveNoPayloadButStillEncodeAndCompare) {
    const Authorization both = signedAuthorization(releaseBinding(), releaseBindingV3());
    // With both bindings set there is no single schema to choose, so signingPayload throws.
    // Encoding and decoding do not make this check, which is why the record below still survives a
    // round trip.
    expectActivationError([&] { (void)both.signingPayload(); },
                          TrustedUnifiedActivationError::invalidRequest("multiple release binding schemas"));
    const std::string bytes = TrustedActivationCanonical::data(both);
    const auto keys = keySet(bytes);
    EXPECT_TRUE(keys.count("releaseBinding") && keys.count("releaseBindingV3"));
    EXPECT_EQ(decodeRecord<Authorization>(bytes), both);
    // The first binding is equal on both sides, so this shows that the second one takes part in
    // the comparison.
    EXPECT_NE(both, signedAuthorization(releaseBinding()));
}

TEST(TrustedAdapterBuildRecordsAuthorization, ASignatureChangeMovesTheDigestButNotThePayload) {
    // Taken by value, since the loop body changes the signature and the list elements are const.
    for (auto authorization : {signedAuthorization(), signedAuthorization(releaseBinding()),
                               signedAuthorization(std::nullopt, releaseBindingV3())}) {
        const std::string payload = authorization.signingPayload();
        const std::string digest = authorization.digest();
        const std::string bytes = TrustedActivationCanonical::data(authorization);
        // Fatal because the later failure to verify proves nothing unless the signature was good
        // before the change.
        ASSERT_TRUE(signatureVerifies(authorization));
        // Flipping one bit always gives a different byte, whatever the signature holds. The line
        // needs a signature of at least one byte.
        authorization.signature[0] ^= 0x01;
        EXPECT_EQ(authorization.signingPayload(), payload);
        EXPECT_NE(authorization.digest(), digest);
        EXPECT_NE(TrustedActivationCanonical::data(authorization), bytes);
        EXPECT_FALSE(signatureVerifies(authorization));
        // The digest is worked out from the present fields and not remembered from the call made
        // before the change.
        EXPECT_EQ(authorization.digest(), sha256Hex(TrustedActivationCanonical::data(authorization)));
    }
}

TEST(TrustedAdapterBuildRecordsAuthorization, WithoutBindingNoBindingKeyIsWrittenAndANullBindingReadsAsAbsent) {
    const std::string bytes = TrustedActivationCanonical::data(signedAuthorization());
    const auto keys = keySet(bytes);
    EXPECT_FALSE(keys.count("releaseBinding") || keys.count("releaseBindingV3"));
    EXPECT_TRUE(isCanonical<Authorization>(bytes));

    // A null binding or an unknown key decodes, but the bytes are not the
    // record's own, so a stored copy would be refused.
    std::string withNull = kHandWrittenBytes;
    // A replace of length zero inserts. Both keys sort after "operationID" and before "signature",
    // so key order stays correct and the nulls alone make the text differ from the canonical form.
    withNull.replace(withNull.find(R"("signature")"), 0, R"("releaseBinding":null,"releaseBindingV3":null,)");
    EXPECT_EQ(decodeRecord<Authorization>(withNull), handWrittenAuthorization());
    EXPECT_FALSE(isCanonical<Authorization>(withNull));
    std::string withUnknown = kHandWrittenBytes;
    // Position 1 is just behind the opening brace, and "aaa" sorts before "authorizationNonce".
    // Order is kept again, so the unknown key is the one difference.
    withUnknown.replace(1, 0, R"("aaa":1,)");
    EXPECT_EQ(decodeRecord<Authorization>(withUnknown), handWrittenAuthorization());
    EXPECT_FALSE(isCanonical<Authorization>(withUnknown));
}

// The hand-written bytes with the first `from` replaced by `to`.
std::string handWrittenWith(const std::string& from, const std::string& to) {
    std::string bytes = kHandWrittenBytes;
    // The first match counts: `"releaseSequence":2` hits the "from" identity, while the target is
    // reached through its own value, `"releaseSequence":1`.
    const auto at = bytes.find(from);
    // A fatal assertion cannot be used in a function that returns a value, so a missing pattern is
    // recorded here and the guard below keeps replace from throwing on npos.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

TEST(TrustedAdapterBuildRecordsAuthorization, TheReaderRefusesOtherKindsRangesNumbersAndBase64) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each row makes one edit to readable bytes, so a refusal points at that edit. The numbers
    // 18446744073709551616 and 9223372036854775808 are 2^64 and 2^63, each one past its range. 2.0
    // and 2e0 equal 2 but are refused for their form. In "+/+=" three characters carry 18 bits for
    // two bytes, and the last "+" is 111110, so its two spare bits are not zero. The missing
    // target takes its leading comma along, which leaves valid JSON.
    const std::vector<Case> refused{
        {"kind with a capital", handWrittenWith(R"("rollback")", R"("Rollback")")},
        {"kind in capitals", handWrittenWith(R"("rollback")", R"("ROLLBACK")")},
        {"reupgrade with a capital U", handWrittenWith(R"("rollback")", R"("reUpgrade")")},
        {"update with a capital", handWrittenWith(R"("rollback")", R"("Update")")},
        {"unknown kind", handWrittenWith(R"("rollback")", R"("downgrade")")},
        {"kind as a number", handWrittenWith(R"("rollback")", "1")},
        {"negative release sequence", handWrittenWith(R"("releaseSequence":2)", R"("releaseSequence":-2)")},
        {"release sequence beyond 2^64-1",
         handWrittenWith(R"("releaseSequence":2)", R"("releaseSequence":18446744073709551616)")},
        {"release sequence with a fraction", handWrittenWith(R"("releaseSequence":2)", R"("releaseSequence":2.0)")},
        {"release sequence with an exponent", handWrittenWith(R"("releaseSequence":2)", R"("releaseSequence":2e0)")},
        {"issue time beyond signed 64 bits",
         handWrittenWith(R"("issuedAtMilliseconds":10)", R"("issuedAtMilliseconds":9223372036854775808)")},
        {"expiry as a string", handWrittenWith(R"("expiresAtMilliseconds":20)", R"("expiresAtMilliseconds":"20")")},
        {"duplicate key", handWrittenWith(R"("kind":"rollback")", R"("kind":"rollback","kind":"rollback")")},
        {"unpadded Base64", handWrittenWith(R"("+/+/")", R"("+/+")")},
        {"URL-safe Base64", handWrittenWith(R"("+/+/")", R"("-_-_")")},
        {"Base64 with a line break", handWrittenWith(R"("+/+/")", R"("+/\n+/")")},
        {"Base64 with extra padding", handWrittenWith(R"("+/+/")", R"("+/+/====")")},
        {"Base64 with non-zero unused bits", handWrittenWith(R"("+/+/")", R"("+/+=")")},
        {"signature as bytes", handWrittenWith(R"("+/+/")", "[251,255,191]")},
        {"missing nonce", handWrittenWith(R"("authorizationNonce":"n/1",)", "")},
        {"null operation ID", handWrittenWith(R"("op-1")", "null")},
        {"missing target identity", handWrittenWith(R"(,"target":{"codeIdentity":"a","releaseSequence":1})", "")},
        {"trailing bytes", std::string(kHandWrittenBytes) + "x"},
    };
    for (const auto& c : refused) {
        // The name is printed with a failure, as the rows share this one assertion.
        EXPECT_THROW((void)decodeRecord<Authorization>(c.bytes), platform::json::JsonError) << c.name;
    }

    // The largest release sequence, an empty operation ID and nonce and a
    // zero release sequence all decode: the authority refuses them later.
    const auto widest = decodeRecord<Authorization>(
        handWrittenWith(R"("releaseSequence":2)", R"("releaseSequence":18446744073709551615)"));
    // This is 2^64-1, one below the value refused above. It must arrive unchanged, which a detour
    // through a signed or floating type would not allow.
    EXPECT_EQ(widest.from.releaseSequence, UINT64_MAX);
    const auto empty = decodeRecord<Authorization>(handWrittenWith(R"("op-1")", R"("")"));
    EXPECT_TRUE(empty.operationID.empty());
    const auto zero = decodeRecord<Authorization>(handWrittenWith(R"("releaseSequence":1)", R"("releaseSequence":0)"));
    EXPECT_EQ(zero.target.releaseSequence, 0u);
    // An empty text is valid Base64 for zero bytes, so the reader does not enforce a signature
    // length.
    const auto emptySignature = decodeRecord<Authorization>(handWrittenWith(R"("+/+/")", R"("")"));
    EXPECT_TRUE(emptySignature.signature.empty());
}

TEST(TrustedAdapterBuildRecordsAuthorization, PayloadRecordsDecodeFromTheirOwnBytesWithEveryKeyRequired) {
    const Authorization authorization = signedAuthorization(std::nullopt, releaseBindingV3());
    const std::string payload = authorization.signingPayload();
    // The payload is itself a record type with its own reader, so signed bytes can be turned back
    // into fields and, as checked below, into the same bytes again.
    const auto decoded = decodeRecord<Authorization::ReleaseUnsignedV3>(payload);
    EXPECT_EQ(decoded.releaseBindingV3, releaseBindingV3());
    EXPECT_EQ(decoded.schemaVersion, 4);
    EXPECT_EQ(TrustedActivationCanonical::data(decoded), payload);
    for (const auto& key : keySet(payload)) {
        // Parsed afresh for each key, so one key is missing at a time and not a growing number of
        // them.
        auto value = parsed(payload);
        value.erase(key);
        // The shortened object is written canonically again, which leaves the missing key as the
        // reason for the throw.
        EXPECT_THROW((void)decodeRecord<Authorization::ReleaseUnsignedV3>(TrustedActivationCanonical::jsonData(value)),
                     platform::json::JsonError)
            << key;
    }
    // The other two schemas are read the same way, each from an authorization carrying the
    // matching binding or none.
    const auto legacy = decodeRecord<Authorization::LegacyUnsigned>(signedAuthorization().signingPayload());
    EXPECT_EQ(legacy.domain, Authorization::LegacyUnsigned::signingDomain);
    const auto second = decodeRecord<Authorization::ReleaseUnsigned>(signedAuthorization(releaseBinding()).signingPayload());
    EXPECT_EQ(second.releaseBinding, releaseBinding());
}

}  // namespace
}  // namespace orvel::adapter_build_test
