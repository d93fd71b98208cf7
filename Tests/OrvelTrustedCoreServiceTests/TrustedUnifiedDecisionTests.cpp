/*
 * Checks the canonical JSON form of a trusted unified decision and of its receipt: which keys are
 * written, which must be present, how nulls and unknown keys are read, and how the decision's make
 * function fills its fields. Small builders supply fixed sample values, and two decisions grow
 * from them, a minimal one and one that carries a value in each optional and array. The tests
 * encode these, edit the parsed JSON or a copied object, then decode or hash again and compare.
 * Because the tests share the builders, a changed sample value can move a pinned digest or a
 * literal expected elsewhere.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecisionReceipt.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_decision_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;
using Retention = TrustedUnifiedReplayRetention;

// Sets the three members that have no usable default here and leaves the optionals empty and the
// arrays at zero length. The pinned text and digest depend on these exact values, so extra sample
// data belongs in fullDecision.
TrustedUnifiedDecision bareDecision() {
    TrustedUnifiedDecision decision;
    decision.decisionID = "d-1";
    decision.expectedViewHash = repeated('a');
    decision.replayRetention = Retention::retainedUntilExpiry;
    return decision;
}

// The braces fill members by position, so the order here must follow the declaration order of the
// struct. Only the open ID and the kind vary; two results with the same ID therefore differ in
// kind alone, which the ordering test relies on. 0644 is octal, 420 in decimal.
TrustedUnifiedOpenPinChange pinOf(std::string openID, TrustedUnifiedOpenPinChange::Kind kind) {
    return TrustedUnifiedOpenPinChange{kind,
                                       std::move(openID),
                                       "mount-1",
                                       "lease-1",
                                       repeated('a'),
                                       "n-2",
                                       2,
                                       "n-2",
                                       trusted_ipc::TrustedVolumeOpenMode::read,
                                       0644,
                                       repeated('b'),
                                       std::nullopt,
                                       1,
                                       2};
}

// Members not assigned here keep their defaults. The lease ID is the one value that varies, so it
// alone tells releases apart in the array comparisons.
TrustedUnifiedLifecycleSuccessor releaseOf(std::string leaseID) {
    TrustedUnifiedLifecycleSuccessor release;
    release.kind = TrustedUnifiedLifecycleSuccessor::Kind::release;
    release.mountID = "mount-1";
    release.mountIncarnationID = repeated('a');
    release.peerSessionBindingHash = repeated('b');
    release.leaseID = std::move(leaseID);
    return release;
}

// Also filled by position. Two results differ only in the provisional ID, which is enough to show
// whether a singular argument or an array entry reached the decision.
TrustedUnifiedProvisionalMountChange abortOf(std::string provisionalID) {
    return TrustedUnifiedProvisionalMountChange{TrustedUnifiedProvisionalMountChange::Kind::abort,
                                                std::move(provisionalID),
                                                "mount-2",
                                                repeated('a'),
                                                repeated('b'),
                                                repeated('c'),
                                                repeated('d'),
                                                repeated('e'),
                                                "lease-2",
                                                9,
                                                false};
}

// Every field present.
TrustedUnifiedDecision fullDecision() {
    // Starts from the minimal decision, so its ID and expected view hash carry over, while the
    // retention is overwritten further down.
    auto decision = bareDecision();
    const TrustedUnifiedPublishedView next{repeated('2'), repeated('3'), repeated('4')};
    // The same view goes into the decision and into the projection's successor below, so the two
    // agree on what comes next.
    decision.nextView = next;
    decision.projection = TrustedUnifiedProjectionSuccessor::make(
        repeated('7'), repeated('8'), repeated('a'),
        TrustedUnifiedPublishedView{repeated('a'), repeated('5'), repeated('6')}, next, std::nullopt,
        TrustedUnifiedProjectionSuccessor::Outcome::committed);
    decision.finalizedProjectionTransactionID = repeated('9');
    decision.inodeAllocation = nodeBinding("n-3", 3);
    decision.inodeAllocationBatch =
        TrustedUnifiedInodeAllocationBatch::exact({nodeBinding("n-4", 4), nodeBinding("n-5", 5)});
    decision.finalizedWriteAssemblyOwnerRetirement =
        trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-1", "lease-1"};
    decision.leaseViewAdvances = {
        TrustedUnifiedLeaseViewAdvance{"mount-1", "lease-1", "lease-3", 50, repeated('a'), repeated('2')}};
    decision.lifecycles = {releaseOf("lease-1")};
    decision.replayKey =
        TrustedUnifiedReplayKey{repeated('c'), "overlay.write", "request-1700000000000-" + repeated('a'), 3};
    decision.replayCursorRequestID = "request-1700000000000-" + repeated('b');
    decision.replayDigest = repeated('d');
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "written";
    decision.replayResult = result;
    // Replaces the retainedUntilExpiry value from bareDecision, so the two sample decisions
    // between them exercise both retention values.
    decision.replayRetention = Retention::retainedUntilAcknowledged;
    // Copies the key out of the optional, so replayKey has to be assigned before this line;
    // dereferencing an empty optional is undefined behaviour.
    decision.replayAcknowledgement = TrustedUnifiedReplayAcknowledgement{*decision.replayKey, repeated('e')};
    // Unpin comes first and pin second, for the same open. The order is meaningful and is tested
    // separately.
    decision.openPinChanges = {pinOf("open-1", TrustedUnifiedOpenPinChange::Kind::unpin),
                               pinOf("open-1", TrustedUnifiedOpenPinChange::Kind::pin)};
    decision.provisionalMountChanges = {abortOf("provisional-1")};
    decision.authorityReceiptConsumption = TrustedUnifiedAuthorityReceiptConsumption{
        "receipt-1", "repo-1", "sync.restore", 1, repeated('f'), Bytes{1, 2, 3}, repeated('0'), true};
    return decision;
}

// The expected text shows that empty arrays are written as [] while empty optionals leave no key
// at all, and that keys appear in alphabetical order. The literal digest catches a change of
// encoding that a round trip would miss, since encoder and decoder could change together and still
// agree.
TEST(TrustedUnifiedDecision, BareDecisionHasItsSevenKeysAndItsFixedDigest) {
    const auto decision = bareDecision();
    EXPECT_EQ(TrustedUnifiedCanonical::data(decision),
              "{\"decisionID\":\"d-1\",\"expectedViewHash\":\"" + repeated('a') +
                  "\",\"leaseViewAdvances\":[],\"lifecycles\":[],\"openPinChanges\":[],\"provisionalMountChanges\":[],"
                  "\"replayRetention\":\"retainedUntilExpiry\"}");
    EXPECT_EQ(TrustedUnifiedCanonical::hash(decision),
              "0b031441228a411dffd7ce47b0e76c2cb176bbcfc392f32b751a5fe7b9b0f918");
    expectCanonicalRoundTrip(decision);
}

TEST(TrustedUnifiedDecision, EveryFieldRoundTrips) {
    const auto decision = fullDecision();
    expectCanonicalRoundTrip(decision);
    const Json object = Json::parse(TrustedUnifiedCanonical::data(decision));
    // Seven required keys plus twelve optional ones. A new member that fullDecision fills and the
    // encoder writes raises this count.
    EXPECT_EQ(object.size(), 19u);
    EXPECT_EQ(object["finalizedWriteAssemblyOwnerRetirement"],
              Json::parse(R"({"leaseID":"lease-1","mountID":"mount-1"})"));

    auto wholeMount = decision;
    // The lease ID is itself optional inside the owner. Clearing it must drop the nested key,
    // which is why the text searched for closes its brace directly after mountID: a leaseID
    // written as null would not match.
    wholeMount.finalizedWriteAssemblyOwnerRetirement->leaseID.reset();
    expectCanonicalRoundTrip(wholeMount);
    EXPECT_NE(TrustedUnifiedCanonical::data(wholeMount)
                  .find("\"finalizedWriteAssemblyOwnerRetirement\":{\"mountID\":\"mount-1\"}"),
              std::string::npos);
}

TEST(TrustedUnifiedDecision, RequiresItsSevenKeysAndReadsNullAsAbsent) {
    const Json bare = Json::parse(TrustedUnifiedCanonical::data(bareDecision()));
    // The required key names come from the minimal decision's own output, but each is erased from
    // the full one. The only defect in the input is then the one missing key, even with every
    // optional filled.
    for (const auto& [key, value] : bare.items()) {
        Json without = Json::parse(TrustedUnifiedCanonical::data(fullDecision()));
        without.erase(key);
        EXPECT_EQ(decodeFailure<TrustedUnifiedDecision>(TrustedUnifiedCanonical::encodeJson(without)),
                  JsonCase::missingKey)
            << key;
    }
    // A null next view is no next view, and is not written again: those
    // bytes were not canonical.
    Json withNull = bare;
    // Adds a key the minimal decision does not write. Decoding gives an equal object, yet encoding
    // that object yields text without the key, so accepted input bytes need not equal the
    // canonical bytes.
    withNull["nextView"] = nullptr;
    const std::string input = TrustedUnifiedCanonical::encodeJson(withNull);
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedDecision>(input);
    EXPECT_EQ(decoded, bareDecision());
    EXPECT_NE(TrustedUnifiedCanonical::data(decoded), input);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), TrustedUnifiedCanonical::data(bareDecision()));
}

// Each of the twelve optional members may be null: it reads as absent and
// is not written again. A member the decision does not know is skipped; a
// null where a required member belongs is a wrong type, not an absent value.
TEST(TrustedUnifiedDecision, ReadsEachNullOptionalAsAbsentAndSkipsUnknownKeys) {
    using D = TrustedUnifiedDecision;
    const auto full = fullDecision();
    const Json object = Json::parse(TrustedUnifiedCanonical::data(full));
    // Pairs each JSON key with a function that clears the matching member, so the expected object
    // is built without the decoder. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const std::vector<std::pair<std::string, void (*)(D&)>> optionals{
        {"nextView", [](D& d) { d.nextView.reset(); }},
        {"projection", [](D& d) { d.projection.reset(); }},
        {"finalizedProjectionTransactionID", [](D& d) { d.finalizedProjectionTransactionID.reset(); }},
        {"inodeAllocation", [](D& d) { d.inodeAllocation.reset(); }},
        {"inodeAllocationBatch", [](D& d) { d.inodeAllocationBatch.reset(); }},
        {"finalizedWriteAssemblyOwnerRetirement", [](D& d) { d.finalizedWriteAssemblyOwnerRetirement.reset(); }},
        {"replayKey", [](D& d) { d.replayKey.reset(); }},
        {"replayCursorRequestID", [](D& d) { d.replayCursorRequestID.reset(); }},
        {"replayDigest", [](D& d) { d.replayDigest.reset(); }},
        {"replayResult", [](D& d) { d.replayResult.reset(); }},
        {"replayAcknowledgement", [](D& d) { d.replayAcknowledgement.reset(); }},
        {"authorityReceiptConsumption", [](D& d) { d.authorityReceiptConsumption.reset(); }},
    };
    for (const auto& [key, reset] : optionals) {
        // Assigning through brackets would insert an unknown key instead of failing, so the name
        // is checked first.
        ASSERT_TRUE(object.contains(key)) << key;
        Json withNull = object;
        withNull[key] = nullptr;
        auto expected = full;
        reset(expected);
        const auto decoded = TrustedUnifiedCanonical::decode<D>(TrustedUnifiedCanonical::encodeJson(withNull));
        EXPECT_EQ(decoded, expected) << key;
        EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), TrustedUnifiedCanonical::data(expected)) << key;
        // The quotes matter: a bare search for inodeAllocation would also hit
        // inodeAllocationBatch, which is still present. The search covers nested objects too, so
        // an optional's name must not appear as a quoted string inside the members that remain.
        EXPECT_EQ(TrustedUnifiedCanonical::data(decoded).find("\"" + key + "\""), std::string::npos) << key;
    }

    Json withUnknown = object;
    // The unknown value holds a nextView of the wrong type, showing that a skipped member's
    // contents are not read as the decision's own.
    withUnknown["futureField"] = Json::parse(R"({"nextView":1})");
    const auto decoded = TrustedUnifiedCanonical::decode<D>(TrustedUnifiedCanonical::encodeJson(withUnknown));
    EXPECT_EQ(decoded, full);
    EXPECT_EQ(TrustedUnifiedCanonical::data(decoded), TrustedUnifiedCanonical::data(full));

    for (const char* key : {"decisionID", "expectedViewHash", "leaseViewAdvances", "lifecycles", "openPinChanges",
                            "provisionalMountChanges", "replayRetention"}) {
        Json withNull = object;
        withNull[key] = nullptr;
        EXPECT_EQ(decodeFailure<D>(TrustedUnifiedCanonical::encodeJson(withNull)), JsonCase::wrongType) << key;
    }
}

TEST(TrustedUnifiedDecision, OrderOfOpenPinChangesIsPartOfTheDecision) {
    const auto decision = fullDecision();
    auto swapped = decision;
    // Both entries name the same open, so the swap changes nothing but the sequence, from unpin
    // then pin to pin then unpin. Equality and hash must both notice it.
    std::swap(swapped.openPinChanges[0], swapped.openPinChanges[1]);
    EXPECT_FALSE(swapped == decision);
    EXPECT_NE(TrustedUnifiedCanonical::hash(swapped), TrustedUnifiedCanonical::hash(decision));
}

TEST(TrustedUnifiedDecision, SingularArgumentsReplaceTheirArrays) {
    const auto full = fullDecision();
    const std::vector<TrustedUnifiedLifecycleSuccessor> lifecycles{releaseOf("lease-8"), releaseOf("lease-9")};
    const std::vector<TrustedUnifiedOpenPinChange> pins{pinOf("open-8", TrustedUnifiedOpenPinChange::Kind::pin)};
    const std::vector<TrustedUnifiedProvisionalMountChange> provisional{abortOf("provisional-8"),
                                                                        abortOf("provisional-9")};
    // The arrays are passed in both cases; only the singular arguments come and go. Each singular
    // sits directly before its array in the argument list. Wrapping the value in std::optional
    // gives the conditional a type that nullopt can convert to.
    const auto made = [&](bool singular) {
        return TrustedUnifiedDecision::make(
            "d-2", repeated('a'), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            {}, singular ? std::optional(releaseOf("lease-1")) : std::nullopt, lifecycles, std::nullopt,
            std::nullopt, std::nullopt, std::nullopt, Retention::retainedUntilExpiry, std::nullopt,
            singular ? std::optional(pinOf("open-1", TrustedUnifiedOpenPinChange::Kind::unpin)) : std::nullopt, pins,
            singular ? std::optional(abortOf("provisional-1")) : std::nullopt, provisional, std::nullopt);
    };
    const auto withSingulars = made(true);
    // Replacement, not appending: lease-8 and lease-9 were passed as well, yet the result holds
    // lease-1 alone.
    EXPECT_EQ(withSingulars.lifecycles, std::vector{releaseOf("lease-1")});
    EXPECT_EQ(withSingulars.openPinChanges, std::vector{pinOf("open-1", TrustedUnifiedOpenPinChange::Kind::unpin)});
    EXPECT_EQ(withSingulars.provisionalMountChanges, std::vector{abortOf("provisional-1")});
    const auto withArrays = made(false);
    EXPECT_EQ(withArrays.lifecycles, lifecycles);
    EXPECT_EQ(withArrays.openPinChanges, pins);
    EXPECT_EQ(withArrays.provisionalMountChanges, provisional);

    // Every other argument lands in the field of its name.
    const auto copy = TrustedUnifiedDecision::make(
        full.decisionID, full.expectedViewHash, full.nextView, full.projection, full.finalizedProjectionTransactionID,
        full.inodeAllocation, full.inodeAllocationBatch, full.finalizedWriteAssemblyOwnerRetirement,
        full.leaseViewAdvances, std::nullopt, full.lifecycles, full.replayKey, full.replayCursorRequestID,
        full.replayDigest, full.replayResult, full.replayRetention, full.replayAcknowledgement, std::nullopt,
        full.openPinChanges, std::nullopt, full.provisionalMountChanges, full.authorityReceiptConsumption);
    // The string arguments all differ in fullDecision, so two of them exchanged inside make would
    // break this equality. The singulars are nullopt here, which lets the arrays through.
    EXPECT_EQ(copy, full);
}

// Runs the receipt first without a replay result, then with a failed one that carries a code,
// unlike the successful result in fullDecision.
TEST(TrustedUnifiedDecisionReceipt, WritesItsReplayResultOnlyWhenPresent) {
    TrustedUnifiedDecisionReceipt receipt{12, repeated('e'),
                                          TrustedUnifiedPublishedView{repeated('1'), repeated('2'), repeated('3')},
                                          false, std::nullopt};
    const Json object = Json::parse(TrustedUnifiedCanonical::data(receipt));
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    // The replayed key is written even though its value is false; only the absent replay result is
    // left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"receiptHash", "replayed", "sequence", "view"}));
    expectCanonicalRoundTrip(receipt);
    TrustedUnifiedReplayResult result;
    result.ok = false;
    result.code = "trusted-conflict";
    result.message = "conflict";
    receipt.replayed = true;
    receipt.replayResult = result;
    expectCanonicalRoundTrip(receipt);
    Json without = Json::parse(TrustedUnifiedCanonical::data(receipt));
    // A missing replayed flag is an error and is not read as false.
    without.erase("replayed");
    EXPECT_EQ(decodeFailure<TrustedUnifiedDecisionReceipt>(TrustedUnifiedCanonical::encodeJson(without)),
              JsonCase::missingKey);
}

}  // namespace orvel::trusted_core_service::unified_decision_tests
