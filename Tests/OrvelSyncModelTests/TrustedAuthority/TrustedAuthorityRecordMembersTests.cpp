/*
 * Runs one table of JSON samples through three checks of how the records are read and written.
 * Each row of cases() pairs a sample text with a function that decodes it as one C++ type and
 * encodes it again, so a single loop can cover unrelated types. A test parses the sample, changes
 * one top-level member, and passes the document to rewriteOutcome, which gives back either the
 * rewritten text or the error case. A record is covered only if it has a row, and the row must
 * name its optional members, because the tests treat the others as required.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/CombinedView/TrustedCombinedViewVectorEnvelope.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityJSONCoder.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityNegotiation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedIntegrityAttestation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutation.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutationRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindReceipt.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRebindRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMountRequest.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedNodeHandle.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedOverlayCheckpoint.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationRecovery.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationStatus.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewBinding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"
#include "Platform/Json/JsonError.hpp"

// Every member of every coded record of the trusted-authority wire model and
// of the combined-view vector, one at a time: the full text (each optional
// present) is written back byte for byte, also when read in reverse member
// order; a member left out, written as null, spelled with "ID", or given a
// value of another JSON type either fails the record with the expected error
// or, for an optional member, reads as absent and is then written as null or
// left out, as that record writes an absent member.
namespace orvel::sync_model::trusted_authority_record_members_tests {

// The helpers are static and keep no state between tests. Json is the order-keeping variant of the
// nlohmann type: the default variant sorts object keys, so dump() would not reproduce the samples
// and the byte comparisons would fail.
class TrustedAuthorityRecordMembersTest : public ::testing::Test {
protected:
    using Coder = TrustedAuthorityJSONCoder;
    using Json = nlohmann::ordered_json;
    using JsonError = platform::json::JsonError;

    // A key named in neither set is required: dropping it must give missingKey and a null must
    // give wrongType. A key belongs in one set at most, because the second test sets the null
    // first and then erases, so a key in both would be expected to be left out.
    struct RecordMembersCase {
        const char* record;
        std::string full;                     // every member present, in writing order
        std::set<std::string> nullWhenAbsent;  // optionals written as null when absent
        std::set<std::string> omittedWhenAbsent;  // optionals left out when absent
        std::function<std::string(const std::string&)> rewrite;  // read as the record, write again
    };

    // T appears in no parameter, so each call has to name it. The lambda captures nothing and
    // carries T in its own type, which is what lets rows for different records share one
    // std::function signature.
    template <typename T>
    static RecordMembersCase recordCase(const char* record, std::string full, std::set<std::string> nullWhenAbsent = {},
                                        std::set<std::string> omittedWhenAbsent = {}) {
        return {record, std::move(full), std::move(nullWhenAbsent), std::move(omittedWhenAbsent),
                [](const std::string& text) { return Coder::encode(Coder::decode<T>(text)); }};
    }

    // The rewritten text, or the case of the error that refused `text`.
    struct RewriteOutcome {
        // Stays empty when the text was refused, so an empty value alone does not say what
        // happened; refusal does.
        std::string written;
        std::optional<JsonError::Case> refusal;
    };
    // Only JsonError is turned into an outcome. An exception of another type leaves the function
    // and GoogleTest reports it as a failure of the running test, so an unexpected kind of error
    // cannot pass for a refusal.
    static RewriteOutcome rewriteOutcome(const RecordMembersCase& c, const Json& document) {
        try {
            return {c.rewrite(document.dump()), std::nullopt};
        } catch (const JsonError& error) {
            return {"", error.errorCase()};
        }
    }

    // The five values differ from one another, with epoch 4 and operationCount 9, so a reader that
    // stored one member in another's field would change the rewritten text.
    static constexpr const char* overlayText =
        R"({"overlayId":"ov","baseGenerationId":"g0","epoch":4,"operationCount":9,"digest":"od"})";
    // Starts from a std::string because two character pointers cannot be joined with +. The
    // overlay fragment is the same text that has its own row, so a change to it reaches each
    // sample that embeds it.
    static std::string viewText() {
        return std::string(R"({"version":2,"checkoutId":"co","generationId":"g1","overlay":)") + overlayText +
               R"(,"parentViewHash":"pvh","viewHash":"vh"})";
    }
    static constexpr const char* requestText =
        R"({"requestId":"r1","accountId":"a1","checkoutId":"co","mountInstanceId":"mi","namespaceId":"ns",)"
        R"("platform":"macos","adapter":"fskit","osVersion":"15.4.1","capabilityEvidenceHash":"ceh"})";
    // Holds a value for both optionals, parentNodeId and contentDigest. The full-record test
    // therefore sees them written with values, and the absence test then takes them away one at a
    // time.
    static constexpr const char* handleText =
        R"({"handleId":"h1","leaseId":"l1","viewHash":"vh","generationId":"g1","nodeId":"n1","parentNodeId":"n0",)"
        R"("name":"a.txt","kind":"file","size":5,"contentDigest":"cd","itemVersion":"iv"})";
    // The content "aGk=" is Base64 for the two bytes of "hi". The metadata keys stand in ascending
    // order because the map is written back sorted, and 1.5 is exact in binary, so both survive
    // byte for byte. The null under "z" must be kept as an entry, although a null for the whole
    // metadata member counts as absent.
    static constexpr const char* mutationText =
        R"({"kind":"move","name":"b.txt","content":"aGk=","metadata":{"n":1.5,"z":null},"logicalId":"n1",)"
        R"("parentLogicalId":"p0","destinationParentLogicalId":"p1"})";
    static constexpr const char* recoveryText = R"({"finalized":3,"aborted":1,"currentViewHash":"vh"})";
    // As in the mutation sample, the metadata number is exact in binary: 2.5 is written back as
    // 2.5. The only optional here is contentDigest; metadata and parentLogicalId are required in
    // this record.
    static constexpr const char* combinedNodeText =
        R"({"contentDigest":"cd","itemVersion":"iv","kind":"file","logicalId":"L1","metadata":{"mtime":2.5},)"
        R"("name":"a","parentLogicalId":"L0","size":3})";
    // Unlike the view receipt, this record requires parentViewHash: its row names no optionals, so
    // a null there must fail with wrongType instead of reading as absent.
    static std::string combinedWireViewText() {
        return std::string(R"({"overlay":)") + overlayText + R"(,"parentViewHash":"pvh","viewHash":"vh","generationId":"g1"})";
    }
    static std::string combinedEnumerationText() {
        return std::string(R"({"entries":[)") + combinedNodeText + R"(],"viewHash":"vh","parentLogicalId":"L0"})";
    }
    static constexpr const char* cutoverText =
        R"({"decision":"accept","sourceOverlayDigest":"sod","sourceViewHash":"svh","successorOverlayDigest":"nod",)"
        R"("targetViewHash":"tvh","requestId":"r4","targetGenerationId":"g2"})";
    static constexpr const char* recoveryStateText = R"({"failpoint":"fp","selected":"source","viewHash":"vh"})";
    static constexpr const char* combinedErrorText = R"({"code":"stale","retryable":true})";
    // Each list holds one element, enough for the nested records to be read and written through
    // the payload. The tests alter only the payload's own members; the nested ones are altered in
    // the rows for their own types.
    static std::string payloadText() {
        return R"({"combinedView":)" + combinedWireViewText() + R"(,"cutover":)" + cutoverText +
               R"(,"enumeration":)" + combinedEnumerationText() + R"(,"errors":[)" + combinedErrorText +
               R"(],"nodes":[)" + combinedNodeText + R"(],"recoveryStates":[)" + recoveryStateText +
               R"(],"schema":"s","version":1,"rootLogicalId":"L0"})";
    }

    // Builds the table anew on each call; a range-for over the returned vector keeps it alive for
    // the whole loop. When a record gains a member, put it in the sample at the place where the
    // encoder writes it, and name it in the third or fourth argument if it may be absent.
    static std::vector<RecordMembersCase> cases() {
        return {
            recordCase<TrustedAuthorityNegotiation>(
                "negotiation", R"({"version":2,"selectedVersion":2,"mode":"trusted","authorityBuild":"b7",)"
                               R"("capabilities":["authenticated-peer-v1","recovery-status-v1"]})"),
            recordCase<TrustedMountRequest>("mount request", requestText),
            recordCase<TrustedMountBinding>(
                "mount binding", std::string(R"({"version":1,"mode":"trusted","request":)") + requestText +
                                     R"(,"mountId":"m1","peerPrincipalId":"pp","peerInstanceId":"pi",)"
                                     R"("peerCodeIdentity":"pc","approvalId":"ap","mountIncarnationId":"inc",)"
                                     R"("rebindCapability":"rc"})"),
            recordCase<TrustedMountRebindRequest>(
                "rebind request", R"({"requestId":"r2","mountId":"m1","mountIncarnationId":"inc",)"
                                  R"("rebindCapability":"rc","previousPeerSessionBindingHash":"prev"})"),
            recordCase<TrustedMountRebindReceipt>(
                "rebind receipt", R"({"version":1,"mountId":"m1","mountIncarnationId":"inc","requestId":"r2",)"
                                  R"("previousPeerSessionBindingHash":"prev","peerSessionBindingHash":"now",)"
                                  R"("receiptHash":"rh"})"),
            recordCase<TrustedOverlayCheckpoint>("overlay checkpoint", overlayText),
            recordCase<TrustedViewReceipt>("view receipt", viewText(), {"parentViewHash"}),
            recordCase<TrustedNodeHandle>("node handle", handleText, {"parentNodeId", "contentDigest"}),
            recordCase<TrustedViewBinding>("view binding", R"({"view":)" + viewText() + R"(,"rootHandle":)" +
                                                               handleText + R"(,"leaseId":"l1","mountId":"m1"})"),
            recordCase<TrustedLogicalMutation>(
                "logical mutation", mutationText, {},
                {"name", "content", "metadata", "logicalId", "parentLogicalId", "destinationParentLogicalId"}),
            recordCase<TrustedLogicalMutationRequest>(
                "mutation request",
                std::string(R"({"expectedViewHash":"vh","mutation":)") + mutationText + R"(,"requestId":"r3"})"),
            recordCase<TrustedLogicalMutationReceipt>(
                "mutation receipt", R"({"view":)" + viewText() +
                                        R"(,"operationCount":10,"overlayDigest":"od2","sequence":11,)"
                                        R"("eventHash":"eh","replayed":false,"overlayId":"ov"})"),
            recordCase<TrustedPublicationRecovery>("publication recovery", recoveryText, {"currentViewHash"}),
            recordCase<TrustedPublicationStatus>("publication status",
                                                 R"({"version":1,"checkoutId":"co","currentView":)" + viewText() +
                                                     R"(,"recovery":)" + recoveryText + "}",
                                                 {"currentView"}),
            recordCase<TrustedIntegrityAttestation>(
                "integrity attestation", std::string(R"({"version":1,"viewHash":"vh","overlay":)") + overlayText +
                                             R"(,"inventoryCount":40,"inventoryDigest":"inv",)"
                                             R"("attestationHash":"att","checkoutId":"co","generationId":"g1"})"),
            recordCase<TrustedCombinedViewVectorEnvelope>(
                "combined envelope", R"({"canonicalPayloadSha256":"abc","payload":)" + payloadText() + "}"),
            recordCase<TrustedCombinedViewVectorPayload>("combined payload", payloadText()),
            recordCase<TrustedCombinedWireView>("combined wire view", combinedWireViewText()),
            recordCase<TrustedCombinedNode>("combined node", combinedNodeText, {"contentDigest"}),
            recordCase<TrustedCombinedEnumeration>("combined enumeration", combinedEnumerationText()),
            recordCase<TrustedCombinedCutoverReceipt>("cutover receipt", cutoverText),
            recordCase<TrustedCombinedRecoveryState>("recovery state", recoveryStateText),
            recordCase<TrustedCombinedError>("combined error", combinedErrorText),
        };
    }

    // The size test comes first so that size() - 2 cannot wrap below zero, and it also leaves out
    // a key that is just "Id". The match is case-sensitive: "overlayId" passes, while "viewHash"
    // does not.
    static bool endsWithId(const std::string& key) {
        return key.size() > 2 && key.compare(key.size() - 2, 2, "Id") == 0;
    }
};

// Three texts per record have to lead to the same output: the sample itself, the sample with its
// outermost members reversed, and the sample with one extra member. Nested records keep their
// order in the reversed text.
TEST_F(TrustedAuthorityRecordMembersTest, FullRecordsAreWrittenBackByteForByteFromAnyMemberOrder) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.record);
        const Json full = Json::parse(c.full);
        // Checks the sample before the coder. A stray space or a number spelled in another way
        // would make dump() differ here, and the comparisons below would then blame the coder for
        // a fault in the sample.
        ASSERT_EQ(full.dump(), c.full);
        EXPECT_EQ(c.rewrite(c.full), c.full);

        Json reversed = Json::object();
        std::vector<std::string> keys;
        for (const auto& member : full.items()) keys.push_back(member.key());
        std::reverse(keys.begin(), keys.end());
        // An ordered document keeps keys in the order of first assignment, so filling it from the
        // reversed list turns the members around.
        for (const auto& key : keys) reversed[key] = full[key];
        // Shows that the reversal changed the text; otherwise the next check would only repeat the
        // first one. A record with a single member could not meet this.
        ASSERT_NE(reversed.dump(), c.full);
        EXPECT_EQ(c.rewrite(reversed.dump()), c.full);

        Json extended = full;
        // The unknown member contains "version" and "kind", names that some records use
        // themselves, so the reader must skip the whole value and not pick up members from inside
        // it.
        extended["unknownMember"] = Json::parse(R"({"version":"x","kind":[1,null]})");
        EXPECT_EQ(c.rewrite(extended.dump()), c.full);
    }
}

// Covers one top-level member at a time. A nested record is removed or nulled as a whole here, and
// its own members are covered by the row for its type.
TEST_F(TrustedAuthorityRecordMembersTest, EachMemberIsRequiredOrReadsAsAbsentWhenMissingOrNull) {
    for (const auto& c : cases()) {
        const Json full = Json::parse(c.full);
        for (const auto& member : full.items()) {
            const std::string key = member.key();
            SCOPED_TRACE(std::string(c.record) + " ." + key);
            const bool writtenNull = c.nullWhenAbsent.count(key) > 0;
            const bool leftOut = c.omittedWhenAbsent.count(key) > 0;
            // What the record writes once the member is absent.
            Json absentWritten = full;
            // Assigning to an existing key keeps its place, so the null is expected where the
            // value stood. For a required member neither line applies and absentWritten goes
            // unused.
            if (writtenNull) absentWritten[key] = nullptr;
            if (leftOut) absentWritten.erase(key);

            Json missing = full;
            missing.erase(key);
            Json null = full;
            null[key] = nullptr;
            // The label is more than trace text: the choice of expected error below depends on the
            // form named "null".
            std::vector<std::pair<const char*, Json>> absentForms = {{"missing", missing}, {"null", null}};
            if (endsWithId(key)) {
                // The key spelled with a capital D is another, unknown key.
                Json misspelled = Json::object();
                // Rebuilds the object member by member, because erasing the key and adding the new
                // spelling would move it to the end. For "checkoutId", dropping the last letter
                // gives "checkoutI" and the added "D" makes "checkoutID".
                for (const auto& other : full.items()) {
                    misspelled[other.key() == key ? key.substr(0, key.size() - 1) + "D" : other.key()] =
                        other.value();
                }
                // For an optional such as parentNodeId the misspelled key is ignored as unknown,
                // so the member reads as absent and its value is lost without an error.
                absentForms.emplace_back("spelled ID", misspelled);
            }
            for (const auto& [form, document] : absentForms) {
                SCOPED_TRACE(form);
                const auto outcome = rewriteOutcome(c, document);
                if (writtenNull || leftOut) {
                    EXPECT_FALSE(outcome.refusal.has_value());
                    EXPECT_EQ(outcome.written, absentWritten.dump());
                } else {
                    // The label is a character pointer, so it is made a std::string to compare the
                    // letters and not the addresses. A present null is a value of the wrong type,
                    // while a removed or misspelled key was never found.
                    const auto expected = std::string(form) == "null" ? JsonError::Case::wrongType
                                                                      : JsonError::Case::missingKey;
                    // Comparing optionals means that a record which was accepted holds nullopt and
                    // fails the check instead of throwing.
                    EXPECT_EQ(outcome.refusal, std::optional(expected));
                }
            }
        }
    }
}

// Optional members are held to this too: a value of the wrong type must fail the record and must
// not be read as absent.
TEST_F(TrustedAuthorityRecordMembersTest, EachMemberOfAnotherJsonTypeFailsTheRecord) {
    // No field of any record holds a list of flags, so `[true]` fits none;
    // the scalars below each fit some fields and not others.
    const std::vector<const char*> foreignValues = {"[true]", "true", "7", "\"7\"", "{}"};
    for (const auto& c : cases()) {
        const Json full = Json::parse(c.full);
        for (const auto& member : full.items()) {
            const std::string key = member.key();
            const Json& value = member.value();
            for (const char* foreign : foreignValues) {
                const Json replacement = Json::parse(foreign);
                // The nlohmann library gives signed, unsigned and fractional numbers different
                // type() values, so the second test is there to count them as one JSON type.
                if (replacement.type() == value.type() ||
                    (replacement.is_number() && value.is_number()))
                    continue;  // the same JSON type: not a mistyped member
                SCOPED_TRACE(std::string(c.record) + " ." + key + " = " + foreign);
                // Starts from the full sample, so the replaced member is the only thing that can
                // cause the refusal.
                Json mistyped = full;
                mistyped[key] = replacement;
                const auto outcome = rewriteOutcome(c, mistyped);
                // An empty object stands in for a nested record only by
                // lacking its members.
                const bool nestedRecord = value.is_object() && key != "metadata";
                const auto expected = nestedRecord && replacement.is_object() ? JsonError::Case::missingKey
                                                                                : JsonError::Case::wrongType;
                // The appended text shows what was written if the record was accepted by mistake;
                // it is empty when a different error came back.
                EXPECT_EQ(outcome.refusal, std::optional(expected)) << outcome.written;
            }
        }
    }
}

}  // namespace orvel::sync_model::trusted_authority_record_members_tests
