/*
 * Compares hand-built C++ records with literal JSON texts, in both directions, and pins the error
 * case for texts and values that must be refused. The fixture supplies sample records together
 * with their matching texts; expectRoundTrip checks that a value and its text convert into each
 * other, and decodeFailure turns a thrown error into a value that can be compared. Because the C++
 * fields and the JSON members are spelled out separately, a change to a record's member names,
 * their order or the way an absent optional is written shows up as a text difference. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCapability.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityJSONCoder.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityNegotiation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedIntegrityAttestation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMetadataValue.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedOverlayCheckpoint.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationRecovery.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationStatus.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedReadResult.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model::trusted_authority_records_tests {

// The builders and the JSON constants come in pairs, such as overlay() with overlayJson and
// mountRequest() with mountRequestJson. Change both halves together, because several tests embed
// them in larger records.
class TrustedAuthorityRecordsTest : public ::testing::Test {
protected:
    using Coder = TrustedAuthorityJSONCoder;
    using Capability = TrustedAuthorityCapability;
    using Metadata = TrustedMetadataValue;
    using JsonError = platform::json::JsonError;

    // Fields are given by position, so their declaration order matters. Epoch 3 and operationCount
    // 7 differ on purpose of the comparison: swapped fields would not match overlayJson.
    static TrustedOverlayCheckpoint overlay() { return {"ov-1", "gen-0", 3, 7, "d1"}; }
    // Without an argument the view has no parent, which pairs with viewJson("null"); view("vh-0")
    // pairs with viewJson("\"vh-0\"").
    static TrustedViewReceipt view(std::optional<std::string> parent = std::nullopt) {
        return {2, "co-1", "gen-1", overlay(), std::move(parent), "vh-1"};
    }
    static TrustedMountRequest mountRequest() {
        return {"req-1", "acct-1", "co-1", "mi-1", "ns-1", "macos", "fskit", "15.4.0", "ceh"};
    }
    // The two arguments are the record's optionals, parentNodeId and contentDigest. With both
    // absent the result matches rootHandleJson.
    static TrustedNodeHandle handle(std::optional<std::string> parent, std::optional<std::string> digest) {
        return {"h1", "l1", "vh-1", "gen-1", "n1", std::move(parent), "a.txt", "file", 12, std::move(digest), "iv"};
    }

    static constexpr const char* overlayJson =
        R"({"overlayId":"ov-1","baseGenerationId":"gen-0","epoch":3,"operationCount":7,"digest":"d1"})";
    // The parent is pasted in as raw JSON, not as plain text, so a string has to bring its own
    // quotes. This lets the same helper write the null form.
    static std::string viewJson(const std::string& parent) {
        return std::string(R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":)") + overlayJson +
               R"(,"parentViewHash":)" + parent + R"(,"viewHash":"vh-1"})";
    }
    static constexpr const char* mountRequestJson =
        R"({"requestId":"req-1","accountId":"acct-1","checkoutId":"co-1","mountInstanceId":"mi-1",)"
        R"("namespaceId":"ns-1","platform":"macos","adapter":"fskit","osVersion":"15.4.0",)"
        R"("capabilityEvidenceHash":"ceh"})";
    // Both optionals appear as explicit nulls, because a handle writes an absent member instead of
    // dropping it.
    static constexpr const char* rootHandleJson =
        R"({"handleId":"h1","leaseId":"l1","viewHash":"vh-1","generationId":"gen-1","nodeId":"n1",)"
        R"("parentNodeId":null,"name":"a.txt","kind":"file","size":12,"contentDigest":null,"itemVersion":"iv"})";

    // Encoding is compared byte for byte and decoding by the record's own equality, so T needs an
    // operator==. Checking both ways catches a field that neither side handles: the text might
    // still agree, but the decoded value would lack it. Failures are reported at the lines of this
    // helper, so the printed text has to show which record was meant.
    template <typename T>
    static void expectRoundTrip(const T& value, const std::string& expected) {
        EXPECT_EQ(Coder::encode(value), expected);
        EXPECT_EQ(Coder::decode<T>(expected), value);
    }

    // T cannot be deduced from the text and must be named by the caller. Only JsonError is caught;
    // another exception ends the test as a failure.
    template <typename T>
    static JsonError::Case decodeFailure(const std::string& text) {
        try {
            (void)Coder::decode<T>(text);
        } catch (const JsonError& error) {
            return error.errorCase();
        }
        // Reached only when decoding succeeded. The failure is recorded here because the value
        // returned next merely satisfies the signature; without this line, a caller that expects
        // invalidJson would pass on a text that was accepted.
        ADD_FAILURE() << "decoded: " << text;
        return JsonError::Case::invalidJson;
    }
};

// ---- Capabilities ----

TEST_F(TrustedAuthorityRecordsTest, CapabilitiesAreTheTenRawValuesInOrder) {
    // The position in this list counts as well as the text: the loop below also requires it to
    // equal the numeric value of the capability's enum case. Adding a capability in the middle
    // would therefore shift the later ones.
    const std::vector<std::string> expected = {
        "authenticated-peer-v1",       "authenticated-mount-rebind-v2", "combined-view-reads-v1",
        "durable-overlay-admission-v1", "exact-view-leases-v1",         "handle-bound-reads-v1",
        "integrity-attestation-v1",    "no-compatibility-fallback-v1",  "publication-cas-v1",
        "recovery-status-v1"};
    // Has to stop the test on a mismatch, since the loop indexes allCases by the length of the
    // expected list and could run past its end.
    ASSERT_EQ(Capability::allCases.size(), expected.size());
    std::unordered_set<Capability> seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Capability capability = Capability::allCases[i];
        EXPECT_EQ(capability.rawValue(), expected[i]);
        EXPECT_EQ(static_cast<std::size_t>(capability.capabilityCase()), i);
        EXPECT_EQ(Capability::fromRawValue(expected[i]), capability);
        // The one-element list shows that a capability is written as its bare text, for example
        // ["recovery-status-v1"], and not as a number or an object.
        EXPECT_EQ(Coder::encode(std::vector<Capability>{capability}), "[\"" + expected[i] + "\"]");
        seen.insert(capability);
    }
    // Ten entries in the set mean that no two capabilities compare equal. Filling it also
    // exercises the hash of the type.
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(Capability::publicationCAS(), Capability(Capability::Case::publicationCAS));
}

// Each text is tried twice, directly through fromRawValue and as an entry of a negotiation, so the
// strict match must hold on both routes.
TEST_F(TrustedAuthorityRecordsTest, CapabilityTextsOffByCaseSuffixOrSpaceBuildNothingAndFailANegotiation) {
    const std::vector<std::string> refused = {
        "",                              // empty
        "Authenticated-peer-v1",         // case
        "AUTHENTICATED-PEER-V1",         // case
        "publication-CAS-v1",            // case
        "authenticated-peer-v2",         // suffix
        "authenticated-mount-rebind-v1",  // suffix of the one v2 capability
        "authenticated-peer",            // no suffix
        "recovery-status-v10",           // longer suffix
        " authenticated-peer-v1",        // leading space
        "authenticated-peer-v1 ",        // trailing space
        "authenticated_peer_v1",         // other separators
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Capability::fromRawValue(text), std::nullopt);
        // A valid capability comes first, so the refusal has to come from the second entry. The
        // text is inserted without JSON escaping, so a new entry with a quote or a backslash would
        // break the document and give a different error.
        const std::string answer = R"({"version":2,"selectedVersion":2,"mode":"trusted","authorityBuild":"b",)"
                                   R"("capabilities":["authenticated-peer-v1",")" +
                                   text + R"("]})";
        // One unknown capability refuses the whole negotiation; it is not skipped the way an
        // unknown member is.
        EXPECT_EQ(decodeFailure<TrustedAuthorityNegotiation>(answer), JsonError::Case::wrongType);
    }
    // A capability that is no text at all fails too.
    EXPECT_EQ(decodeFailure<TrustedAuthorityNegotiation>(
                  R"({"version":2,"selectedVersion":2,"mode":"trusted","authorityBuild":"b","capabilities":[1]})"),
              JsonError::Case::wrongType);
}

// The capabilities are a sequence, not a set. The input also has its members out of writing order
// and carries an extra one, neither of which may affect the decoded value.
TEST_F(TrustedAuthorityRecordsTest, NegotiationKeepsRepeatsAndOrder) {
    const std::string text =
        R"({"capabilities":["recovery-status-v1","authenticated-peer-v1","recovery-status-v1"],)"
        R"("authorityBuild":"authority@7","mode":"trusted","selectedVersion":2,"version":2,"extra":[1,2]})";
    const auto negotiation = Coder::decode<TrustedAuthorityNegotiation>(text);
    const TrustedAuthorityNegotiation expected{
        2, 2, "trusted", "authority@7",
        {Capability::recoveryStatus(), Capability::authenticatedPeer(), Capability::recoveryStatus()}};
    EXPECT_EQ(negotiation, expected);
    EXPECT_EQ(Coder::encode(negotiation),
              R"({"version":2,"selectedVersion":2,"mode":"trusted","authorityBuild":"authority@7",)"
              R"("capabilities":["recovery-status-v1","authenticated-peer-v1","recovery-status-v1"]})");

    auto reordered = expected;
    // Gives peer, recovery, recovery: the same entries as before in another order, which must
    // compare as different.
    std::swap(reordered.capabilities[0], reordered.capabilities[1]);
    EXPECT_NE(reordered, expected);
    auto deduplicated = expected;
    // Leaves recovery, peer. The set of distinct capabilities is unchanged, so only a comparison
    // that counts repeats can tell the two apart.
    deduplicated.capabilities.pop_back();
    EXPECT_NE(deduplicated, expected);
}

// ---- Exact key sets and writing order of every coded record ----

TEST_F(TrustedAuthorityRecordsTest, EveryRecordWritesExactlyItsKeysInItsOrder) {
    // The C++ values below list fields in declaration order, which for several records is not the
    // writing order. Do not align one with the other when editing: the literal text alone states
    // the order on the wire.
    expectRoundTrip(mountRequest(), mountRequestJson);
    // Here mountId comes before the request in C++, but after the nested request in the JSON.
    expectRoundTrip(TrustedMountBinding{1, "trusted", "m1", mountRequest(), "pp", "pi", "pc", "ap", "inc", "rc"},
                    std::string(R"({"version":1,"mode":"trusted","request":)") + mountRequestJson +
                        R"(,"mountId":"m1","peerPrincipalId":"pp","peerInstanceId":"pi","peerCodeIdentity":"pc",)"
                        R"("approvalId":"ap","mountIncarnationId":"inc","rebindCapability":"rc"})");
    expectRoundTrip(TrustedMountRebindRequest{"req-2", "m1", "inc", "rc", "prev"},
                    R"({"requestId":"req-2","mountId":"m1","mountIncarnationId":"inc","rebindCapability":"rc",)"
                    R"("previousPeerSessionBindingHash":"prev"})");
    expectRoundTrip(TrustedMountRebindReceipt{1, "m1", "inc", "req-2", "prev", "now", "rh"},
                    R"({"version":1,"mountId":"m1","mountIncarnationId":"inc","requestId":"req-2",)"
                    R"("previousPeerSessionBindingHash":"prev","peerSessionBindingHash":"now","receiptHash":"rh"})");
    expectRoundTrip(overlay(), overlayJson);
    expectRoundTrip(view("vh-0"), viewJson("\"vh-0\""));
    expectRoundTrip(handle("n0", "cd"),
                    R"({"handleId":"h1","leaseId":"l1","viewHash":"vh-1","generationId":"gen-1","nodeId":"n1",)"
                    R"("parentNodeId":"n0","name":"a.txt","kind":"file","size":12,"contentDigest":"cd",)"
                    R"("itemVersion":"iv"})");
    // The lease and mount identifiers come first in C++ and last in the JSON. The nested view and
    // handle have no optionals set, so their nulls must be kept inside the outer record as well.
    expectRoundTrip(TrustedViewBinding{"l1", "m1", view(), handle(std::nullopt, std::nullopt)},
                    R"({"view":)" + viewJson("null") + R"(,"rootHandle":)" + rootHandleJson +
                        R"(,"leaseId":"l1","mountId":"m1"})");
    // With every optional present, the name, content and metadata come last in C++ but directly
    // after the kind in the JSON. The bytes of "hi" become the Base64 text "aGk=".
    expectRoundTrip(TrustedLogicalMutation{"move", "n1", "p0", "p1", "b.txt", platform::crypto::toBytes("hi"),
                                           std::map<std::string, Metadata>{{"tag", Metadata::string("x")}}},
                    R"({"kind":"move","name":"b.txt","content":"aGk=","metadata":{"tag":"x"},"logicalId":"n1",)"
                    R"("parentLogicalId":"p0","destinationParentLogicalId":"p1"})");
    // Each empty brace pair stands for an absent optional. The nested mutation drops those
    // members, so only its kind and logicalId are written, while the request around it writes its
    // three members.
    expectRoundTrip(TrustedLogicalMutationRequest{"req-3", "vh-1", TrustedLogicalMutation{"delete", "n1", {}, {}, {}, {}, {}}},
                    R"({"expectedViewHash":"vh-1","mutation":{"kind":"delete","logicalId":"n1"},"requestId":"req-3"})");
    expectRoundTrip(TrustedPublicationRecovery{1, 2, "vh-1"},
                    R"({"finalized":1,"aborted":2,"currentViewHash":"vh-1"})");
    // A recovery without a view hash keeps currentViewHash as null within the status, and the
    // counts of zero are written as numbers rather than left out.
    expectRoundTrip(TrustedPublicationStatus{1, "co-1", view(), TrustedPublicationRecovery{0, 0, std::nullopt}},
                    R"({"version":1,"checkoutId":"co-1","currentView":)" + viewJson("null") +
                        R"(,"recovery":{"finalized":0,"aborted":0,"currentViewHash":null}})");
    // checkoutId and generationId close the JSON text, although in C++ they stand second and
    // fourth.
    expectRoundTrip(TrustedIntegrityAttestation{1, "co-1", "vh-1", "gen-1", overlay(), 40, "inv", "att"},
                    std::string(R"({"version":1,"viewHash":"vh-1","overlay":)") + overlayJson +
                        R"(,"inventoryCount":40,"inventoryDigest":"inv","attestationHash":"att","checkoutId":"co-1",)"
                        R"("generationId":"gen-1"})");
}

// This record is read through accessor functions, not fields, so the test starts from a text and
// checks each accessor. The input has its members in a different order from the one written later.
TEST_F(TrustedAuthorityRecordsTest, MutationReceiptComesOnlyFromDecodingAndWritesItsOrder) {
    const std::string text = R"({"replayed":true,"eventHash":"eh","sequence":9,"overlayDigest":"od",)"
                             R"("operationCount":8,"overlayId":"ov-1","view":)" +
                             viewJson("null") + "}";
    const auto receipt = Coder::decode<TrustedLogicalMutationReceipt>(text);
    EXPECT_EQ(receipt.view(), view());
    EXPECT_EQ(receipt.overlayID(), "ov-1");
    // The operation count is 8 and the sequence is 9, so mixing up these two numbers would show
    // here.
    EXPECT_EQ(receipt.operationCount(), 8);
    EXPECT_EQ(receipt.overlayDigest(), "od");
    EXPECT_EQ(receipt.sequence(), 9);
    EXPECT_EQ(receipt.eventHash(), "eh");
    EXPECT_TRUE(receipt.replayed());
    const std::string written = Coder::encode(receipt);
    EXPECT_EQ(written, R"({"view":)" + viewJson("null") +
                           R"(,"operationCount":8,"overlayDigest":"od","sequence":9,"eventHash":"eh",)"
                           R"("replayed":true,"overlayId":"ov-1"})");
    // Reading the written text again must give an equal receipt, which shows that writing lost
    // nothing that equality looks at.
    EXPECT_EQ(Coder::decode<TrustedLogicalMutationReceipt>(written), receipt);
    // The number 1 is not accepted for the flag; replayed must be a JSON true or false.
    EXPECT_EQ(decodeFailure<TrustedLogicalMutationReceipt>(
                  R"({"replayed":1,"eventHash":"eh","sequence":9,"overlayDigest":"od","operationCount":8,)"
                  R"("overlayId":"ov-1","view":)" +
                  viewJson("null") + "}"),
              JsonError::Case::wrongType);
}

// ---- Omitted versus null ----

TEST_F(TrustedAuthorityRecordsTest, AbsentOptionalsAreNullOrOmittedByRecord) {
    // Null: the view receipt's parent, both optionals of a handle, the
    // published view and the recovered view hash.
    EXPECT_EQ(Coder::encode(view()), viewJson("null"));
    // Uses the same text as the view binding above, so an absent parentNodeId and contentDigest
    // look the same alone and nested.
    EXPECT_EQ(Coder::encode(handle(std::nullopt, std::nullopt)), rootHandleJson);
    EXPECT_EQ(Coder::encode(TrustedPublicationStatus{1, "co-1", std::nullopt, TrustedPublicationRecovery{2, 1, {}}}),
              R"({"version":1,"checkoutId":"co-1","currentView":null,)"
              R"("recovery":{"finalized":2,"aborted":1,"currentViewHash":null}})");
    // Omitted: every optional of a logical mutation.
    const TrustedLogicalMutation bare{"create", {}, {}, {}, {}, {}, {}};
    // Only the kind is left, since each of the six optionals is dropped together with its key.
    EXPECT_EQ(Coder::encode(bare), R"({"kind":"create"})");

    // Reading: a missing member and a null one are both absent.
    EXPECT_EQ(Coder::decode<TrustedViewReceipt>(viewJson("null")), view());
    // The same view with the parentViewHash key left out altogether. It must decode to the value
    // that an explicit null gives, even though writing that value always brings the key back.
    const std::string withoutParent = R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":)" +
                                      std::string(overlayJson) + R"(,"viewHash":"vh-1"})";
    EXPECT_EQ(Coder::decode<TrustedViewReceipt>(withoutParent), view());
    EXPECT_EQ(Coder::decode<TrustedLogicalMutation>(
                  R"({"kind":"create","name":null,"content":null,"metadata":null,"logicalId":null,)"
                  R"("parentLogicalId":null,"destinationParentLogicalId":null})"),
              bare);
    // Together with the check before it, this shows that six nulls and six missing keys give the
    // same mutation.
    EXPECT_EQ(Coder::decode<TrustedLogicalMutation>(R"({"kind":"create"})"), bare);
    // Two levels are tested at once: currentView is missing from the status and currentViewHash
    // from the nested recovery. The expected value stands in parentheses because the preprocessor
    // would otherwise split the macro argument at the commas between the braces.
    EXPECT_EQ(Coder::decode<TrustedPublicationStatus>(
                  R"({"version":1,"checkoutId":"co-1","recovery":{"finalized":2,"aborted":1}})"),
              (TrustedPublicationStatus{1, "co-1", std::nullopt, TrustedPublicationRecovery{2, 1, {}}}));
}

// A null means two things in this record. For the metadata member as a whole it reads as absent,
// but inside the map it is a value of its own and the key must not be lost.
TEST_F(TrustedAuthorityRecordsTest, MetadataNullInsideTheMapKeepsItsKey) {
    const auto mutation =
        Coder::decode<TrustedLogicalMutation>(R"({"kind":"tag","metadata":{"gone":null,"n":1,"t":true,"s":"1"}})");
    // Stops the test if the map is absent, because the lines below dereference the optional.
    ASSERT_TRUE(mutation.metadata.has_value());
    // The whole number 1 becomes the double 1.0, while the quoted "1" stays a string, so the two
    // entries hold different kinds of value.
    const std::map<std::string, Metadata> expected = {{"gone", Metadata::null()},
                                                      {"n", Metadata::number(1.0)},
                                                      {"t", Metadata::boolean(true)},
                                                      {"s", Metadata::string("1")}};
    EXPECT_EQ(*mutation.metadata, expected);
    // The output follows the key order of std::map, so "s" comes before "t" although it was read
    // last. The number comes back as 1.0, which means a metadata text is not always returned byte
    // for byte.
    EXPECT_EQ(Coder::encode(mutation), R"({"kind":"tag","metadata":{"gone":null,"n":1.0,"s":"1","t":true}})");
    // An empty map is present, not absent.
    const auto empty = Coder::decode<TrustedLogicalMutation>(R"({"kind":"tag","metadata":{}})");
    // Presence and emptiness are checked apart, since an absent map would be left out of the
    // output while an empty one is written as {}.
    ASSERT_TRUE(empty.metadata.has_value());
    EXPECT_TRUE(empty.metadata->empty());
    EXPECT_EQ(Coder::encode(empty), R"({"kind":"tag","metadata":{}})");
}

// ---- TrustedMetadataValue ----

TEST_F(TrustedAuthorityRecordsTest, MetadataValueTriesNullThenFlagThenNumberThenText) {
    // The written text may differ from the input, but must decode to the same value; the last
    // check in the loop depends on that.
    struct MetadataDecodingCase {
        const char* json;
        Metadata expected;
        const char* written;
    };
    // Numbers are held as doubles. For example, 9007199254740993 is 2^53 + 1, which a double
    // cannot represent, so it becomes 9007199254740992 and is written with an exponent. Strings
    // that spell a number, a flag or null remain strings and keep their quotes.
    const std::vector<MetadataDecodingCase> cases = {
        {"null", Metadata::null(), "null"},
        {"true", Metadata::boolean(true), "true"},
        {"false", Metadata::boolean(false), "false"},
        {"1", Metadata::number(1.0), "1.0"},
        {"1.0", Metadata::number(1.0), "1.0"},
        {"-2.5e3", Metadata::number(-2500.0), "-2500.0"},
        {"0.1", Metadata::number(0.1), "0.1"},
        {"9007199254740993", Metadata::number(9007199254740992.0), "9.007199254740992e+15"},
        {"\"1\"", Metadata::string("1"), "\"1\""},
        {"\"true\"", Metadata::string("true"), "\"true\""},
        {"\"null\"", Metadata::string("null"), "\"null\""},
        {"\"\"", Metadata::string(""), "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = Coder::decode<Metadata>(c.json);
        EXPECT_EQ(value, c.expected);
        // Compares the kind apart from the value, so a value with the right content but the wrong
        // kind is reported as such.
        EXPECT_EQ(value.valueCase(), c.expected.valueCase());
        EXPECT_EQ(Coder::encode(value), c.written);
        // Writing settles after one pass: "1" turns into "1.0", and reading "1.0" gives the same
        // value again.
        EXPECT_EQ(Coder::decode<Metadata>(c.written), value);
    }
    // A metadata value is a single scalar or null. Lists and objects are refused even when empty.
    for (const char* refused : {"[]", "[1]", "{}", "{\"a\":1}"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(decodeFailure<Metadata>(refused), JsonError::Case::wrongType);
    }
    // The reader refuses a number beyond the double range outright.
    EXPECT_EQ(decodeFailure<Metadata>("1e999"), JsonError::Case::invalidJson);
}

// Values of different kinds are never equal in these checks, even where they look alike, such as
// the number 1 and the text "1", or null and the empty string.
TEST_F(TrustedAuthorityRecordsTest, MetadataValueEqualityAndAccessors) {
    EXPECT_EQ(Metadata::number(1.0), Metadata::number(1.0));
    EXPECT_NE(Metadata::number(1.0), Metadata::string("1"));
    EXPECT_NE(Metadata::boolean(true), Metadata::number(1.0));
    EXPECT_NE(Metadata::null(), Metadata::string(""));
    // Follows the floating-point rule that NaN is not equal to itself. Comparing the object with
    // itself shows that equality takes no shortcut for the same address.
    const auto nan = Metadata::number(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(nan == nan);
    EXPECT_EQ(Metadata::string("x").stringValue(), "x");
    // Asking for the wrong kind gives an empty optional; the text is not converted.
    EXPECT_EQ(Metadata::string("x").numberValue(), std::nullopt);
    // The result is an optional flag, and an empty one would not equal false, so this tells a
    // stored false from no flag at all.
    EXPECT_EQ(Metadata::boolean(false).booleanValue(), false);
    EXPECT_TRUE(Metadata::null().isNull());
    // A number JSON cannot hold is refused when writing, never written as null.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // NaN and infinity can be stored in a value without complaint; it is the encoder that
        // refuses them, so the error appears only at writing time.
        try {
            (void)Coder::encode(Metadata::number(bad));
            // Reached only if encode returned, since without this line a call that threw nothing
            // would let the test pass.
            ADD_FAILURE() << "wrote a non-finite number";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), JsonError::Case::notFinite);
        }
    }
}

// ---- Refusals ----

TEST_F(TrustedAuthorityRecordsTest, UnknownMembersAreIgnoredAndMissingOrMistypedOnesFail) {
    // The extra member holds an object, so the reader has to pass over a nested value and not just
    // a scalar.
    const std::string withExtra = R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":)" +
                                  std::string(overlayJson) + R"(,"parentViewHash":null,"viewHash":"vh-1","more":{}})";
    EXPECT_EQ(Coder::decode<TrustedViewReceipt>(withExtra), view());

    // Each row is decoded as a view receipt, so the texts vary around that one record.
    struct RecordRefusalCase {
        const char* what;
        std::string json;
        JsonError::Case expected;
    };
    const std::string o = overlayJson;
    // Rows that leave out parentViewHash do so freely, since it is optional and cannot cause the
    // error. The 64-bit row uses 9223372036854775808, which is 2^63 and one more than the largest
    // signed value. The repeated-key row also lacks required members, yet must give duplicateKey,
    // so a duplicate is reported ahead of a missing key. The error for a nested overlay without
    // its digest comes through with its case unchanged.
    const std::vector<RecordRefusalCase> cases = {
        {"no viewHash", R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":)" + o + "}",
         JsonError::Case::missingKey},
        {"viewHash null", R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":)" + o +
                              R"(,"viewHash":null})",
         JsonError::Case::wrongType},
        {"key spelled ID", R"({"version":2,"checkoutID":"co-1","generationId":"gen-1","overlay":)" + o +
                               R"(,"viewHash":"v"})",
         JsonError::Case::missingKey},
        {"version as text", R"({"version":"2","checkoutId":"co-1","generationId":"gen-1","overlay":)" + o +
                                R"(,"viewHash":"v"})",
         JsonError::Case::wrongType},
        {"version fractional", R"({"version":2.5,"checkoutId":"co-1","generationId":"gen-1","overlay":)" + o +
                                   R"(,"viewHash":"v"})",
         JsonError::Case::fractional},
        {"version beyond 64 bits", R"({"version":9223372036854775808,"checkoutId":"co-1","generationId":"g",)"
                                   R"("overlay":)" + o + R"(,"viewHash":"v"})",
         JsonError::Case::outOfRange},
        {"parent as number", R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":)" + o +
                                 R"(,"parentViewHash":5,"viewHash":"v"})",
         JsonError::Case::wrongType},
        {"nested overlay lacks its digest",
         R"({"version":2,"checkoutId":"co-1","generationId":"gen-1","overlay":{"overlayId":"o",)"
         R"("baseGenerationId":"g","epoch":1,"operationCount":1},"viewHash":"v"})",
         JsonError::Case::missingKey},
        {"not an object", R"(["version"])", JsonError::Case::wrongType},
        {"not JSON", R"({"version":2,)", JsonError::Case::invalidJson},
        {"repeated key", R"({"version":2,"version":3})", JsonError::Case::duplicateKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeFailure<TrustedViewReceipt>(c.json), c.expected);
    }

    // Byte arrays are strict Base64; lists and maps must have their JSON types.
    EXPECT_EQ(decodeFailure<TrustedLogicalMutation>(R"({"kind":"k","content":"aGk"})"), JsonError::Case::wrongType);
    // The numbers 104 and 105 are the bytes of "hi", but a list of them is still refused, because
    // content is read from a Base64 string only.
    EXPECT_EQ(decodeFailure<TrustedLogicalMutation>(R"({"kind":"k","content":[104,105]})"), JsonError::Case::wrongType);
    EXPECT_EQ(decodeFailure<TrustedLogicalMutation>(R"({"kind":"k","metadata":[]})"), JsonError::Case::wrongType);
    // The fault sits one level down, in the value of a single entry, and still fails the whole
    // mutation.
    EXPECT_EQ(decodeFailure<TrustedLogicalMutation>(R"({"kind":"k","metadata":{"a":[]}})"), JsonError::Case::wrongType);
    EXPECT_EQ(decodeFailure<TrustedAuthorityNegotiation>(
                  R"({"version":2,"selectedVersion":2,"mode":"trusted","authorityBuild":"b","capabilities":"x"})"),
              JsonError::Case::wrongType);
    // The nested mutation is required, so a request without it fails and does not get a default
    // one.
    EXPECT_EQ(decodeFailure<TrustedLogicalMutationRequest>(R"({"requestId":"r","expectedViewHash":"v"})"),
              JsonError::Case::missingKey);
}

TEST_F(TrustedAuthorityRecordsTest, TextThatIsNotUtf8IsRefusedWhenWriting) {
    auto request = mountRequest();
    // The byte 0xFF never occurs in valid UTF-8. It ends the literal because a hex escape takes in
    // any hex digits that follow it.
    request.osVersion = std::string("15\xff");
    try {
        (void)Coder::encode(request);
        ADD_FAILURE() << "wrote ill-formed UTF-8";
    } catch (const JsonError& error) {
        // Writing reports the same error case that reading gives for malformed JSON, so the case
        // alone does not tell the two directions apart.
        EXPECT_EQ(error.errorCase(), JsonError::Case::invalidJson);
    }
}

// The copy is reset from the first value before each new change, so each inequality rests on a
// single difference.
TEST_F(TrustedAuthorityRecordsTest, ReadResultsCompareEveryField) {
    const TrustedReadResult a{handle(std::nullopt, "cd"), 0, platform::crypto::toBytes("abc"), true};
    auto b = a;
    EXPECT_EQ(a, b);
    // Has the same length as "abc" and differs in the last byte, so comparing sizes alone would
    // not notice it.
    b.bytes = platform::crypto::toBytes("abd");
    EXPECT_NE(a, b);
    b = a;
    b.eof = false;
    EXPECT_NE(a, b);
    b = a;
    // Changes a field inside the nested handle from "cd" to absent, which shows that the
    // comparison goes down into the handle and its optionals.
    b.handle.contentDigest.reset();
    EXPECT_NE(a, b);
}

}  // namespace orvel::sync_model::trusted_authority_records_tests
