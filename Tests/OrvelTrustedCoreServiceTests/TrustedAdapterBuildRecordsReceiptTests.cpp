// Transition receipts, execution bindings, request digests, activated-release
// proofs and capabilities, and protected-release recovery values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterBuildRecordTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildProtectedReleaseRecovery.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildRequestDigests.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::adapter_build_test {
namespace {

using trusted_core_service::TrustedAdapterBuildActivatedReleaseCapability;
using trusted_core_service::TrustedAdapterBuildActivatedReleaseProof;
using trusted_core_service::TrustedAdapterBuildProtectedReleaseRecovery;
using trusted_core_service::TrustedAdapterBuildRequestDigests;
using Phase = TrustedAdapterBuildTransitionReceipt::Phase;
using Receipt = TrustedAdapterBuildTransitionReceipt;

TEST(TrustedAdapterBuildRecordsReceipt, AReceiptWithoutOptionalsIsWrittenWithFiveKeys) {
    // Revision 0 is a real value and must be written out, unlike an unset optional, whose key is
    // left out.
    const Receipt receipt = minimalReceipt(Phase::recovered, "recovery-0", 0);
    const std::string expected = R"({"active":{"codeIdentity":"com.vorne.orvel.adapter","releaseSequence":7},)"
                                 R"("authorityReceiptHash":")" +
                                 hexDigest('a') + R"(","operationID":"recovery-0","phase":"recovered","revision":0})";
    // The text is compared in both directions: the writer must produce it and the reader must
    // accept it.
    EXPECT_EQ(TrustedActivationCanonical::data(receipt), expected);
    EXPECT_EQ(decodeRecord<Receipt>(expected), receipt);

    // The seven optional fields are now filled, each digest with its own digit, so two swapped
    // fields would show up in the round trip.
    Receipt full = minimalReceipt(Phase::activated, "activate-1", 3);
    full.pendingTarget = TrustedAdapterBuildIdentity{"com.vorne.orvel.adapter", 9};
    full.authorizationOperationID = "op-1";
    full.authorizationDigest = hexDigest('1');
    full.transitionReceiptDigest = hexDigest('2');
    full.executionReceiptDigest = hexDigest('3');
    full.protectedCoordinateDigest = hexDigest('4');
    full.artifactSHA256 = hexDigest('5');
    const std::string bytes = TrustedActivationCanonical::data(full);
    // Five required keys plus seven optional ones.
    EXPECT_EQ(keySet(bytes).size(), 12u);
    EXPECT_EQ(decodeRecord<Receipt>(bytes), full);
    EXPECT_TRUE(isCanonical<Receipt>(bytes));
    // The five required keys are removed one at a time from the full receipt. The optional ones
    // are not tried, since the minimal receipt above already decodes without them.
    for (const char* key : {"operationID", "phase", "active", "revision", "authorityReceiptHash"}) {
        auto value = parsed(bytes);
        value.erase(key);
        EXPECT_THROW((void)decodeRecord<Receipt>(TrustedActivationCanonical::jsonData(value)),
                     platform::json::JsonError)
            << key;
    }
}

TEST(TrustedAdapterBuildRecordsReceipt, PhasesTravelAsTheirExactNames) {
    const std::vector<std::pair<Phase, const char*>> names{
        {Phase::pending, "pending"}, {Phase::activated, "activated"},
        {Phase::aborted, "aborted"}, {Phase::recovered, "recovered"}};
    for (const auto& [phase, name] : names) {
        const std::string bytes = TrustedActivationCanonical::data(minimalReceipt(phase, "op", 1));
        EXPECT_EQ(parsed(bytes).at("phase"), name);
        EXPECT_EQ(decodeRecord<Receipt>(bytes).phase, phase);
    }
    // One pending receipt is the base for the variants below, which differ from it in the phase
    // text alone.
    const std::string bytes = TrustedActivationCanonical::data(minimalReceipt(Phase::pending, "op", 1));
    for (const char* variant : {"Pending", "PENDING", "pendinG", "Activated", "ABORTED", "Recovered", "staged", ""}) {
        std::string changed = bytes;
        // The pattern is nine characters long: seven letters and two quotes. With the quotes
        // included it matches the phase value and not a longer word that starts the same way.
        changed.replace(changed.find(R"("pending")"), 9, std::string("\"") + variant + "\"");
        EXPECT_THROW((void)decodeRecord<Receipt>(changed), platform::json::JsonError) << variant;
    }
}

TEST(TrustedAdapterBuildRecordsReceipt, AnExecutionBindingIsBuiltWithoutRuntimeActivationAndDigestedByHand) {
    // Each digest argument gets its own digit because they all have the same type, and a swap
    // would still compile. The argument order is not the key order: the third goes to
    // "installerEvidenceDigest" and the fifth to "priorProtectedCoordinateDigest". The nullopt
    // leaves the envelope key out.
    const auto binding = TrustedAdapterBuildExecutionBinding::make(hexDigest('1'), hexDigest('2'), hexDigest('3'),
                                                                   hexDigest('4'), hexDigest('5'), hexDigest('6'),
                                                                   std::nullopt);
    // "runtimeActivationPerformed" is false although no argument says so: make sets it itself.
    const std::string expected = R"({"authorizationDigest":")" + hexDigest('1') +
                                 R"(","installerEvidenceDigest":")" + hexDigest('3') +
                                 R"(","priorProtectedCoordinateDigest":")" + hexDigest('5') +
                                 R"(","protectedTransitionReceiptDigest":")" + hexDigest('4') +
                                 R"(","runtimeActivationPerformed":false,"targetProtectedCoordinateDigest":")" +
                                 hexDigest('6') + R"(","transitionReceiptDigest":")" + hexDigest('2') + R"("})";
    EXPECT_EQ(TrustedActivationCanonical::data(binding), expected);
    // The execution receipt digest is the SHA-256 of the binding's canonical bytes, so a change to
    // a single field moves it.
    EXPECT_EQ(binding.executionReceiptDigest(), sha256Hex(expected));
    EXPECT_EQ(decodeRecord<TrustedAdapterBuildExecutionBinding>(expected), binding);

    // With the envelope digest the key is written; a decoded true is kept.
    const auto strict = executionBinding(hexDigest('1'));
    EXPECT_EQ(parsed(TrustedActivationCanonical::data(strict)).at("installerSignedEnvelopeDigest"), hexDigest('b'));
    std::string performed = expected;
    // The word "false" occurs once in the text, because the digests are runs of one digit and no
    // key contains it.
    performed.replace(performed.find("false"), 5, "true");
    EXPECT_TRUE(decodeRecord<TrustedAdapterBuildExecutionBinding>(performed).runtimeActivationPerformed);
    std::string notBool = expected;
    notBool.replace(notBool.find("false"), 5, "0");
    // A number is not taken as a boolean, so 0 is refused and not read as false.
    EXPECT_THROW((void)decodeRecord<TrustedAdapterBuildExecutionBinding>(notBool), platform::json::JsonError);
}

TEST(TrustedAdapterBuildRecordsReceipt, RequestDigestsHashTheirTexts) {
    const std::string execution = hexDigest('e');
    // The hashed text is the action, the authorization's operation ID, the command's own ID and
    // the execution digest, joined by colons. The order counts, and changing it changes each
    // digest made this way.
    EXPECT_EQ(TrustedAdapterBuildRequestDigests::activation("op-1", "act-1", execution),
              sha256Hex("activate:op-1:act-1:" + execution));
    // Without an execution digest the word "legacy" takes its place, so the text keeps four parts
    // and differs from one that carries a digest.
    EXPECT_EQ(TrustedAdapterBuildRequestDigests::activation("op-1", "act-1", std::nullopt),
              sha256Hex("activate:op-1:act-1:legacy"));
    // An abort has three parts and its own leading word, so it cannot share its text with an
    // activation for the same IDs.
    EXPECT_EQ(TrustedAdapterBuildRequestDigests::abort("op-1", "abort-1"), sha256Hex("abort:op-1:abort-1"));
    EXPECT_NE(TrustedAdapterBuildRequestDigests::activation("op-1", "act-2", execution),
              TrustedAdapterBuildRequestDigests::activation("op-1", "act-1", execution));
}

// Builds a proof whose parts agree with each other. The order matters: the authorization's digest
// goes into the execution binding, and the binding's digest then goes into both the activated
// receipt and the activation command digest. One operation ID is used for the receipt, the proof
// and that command digest. The values are given by position, so moving a member of the proof means
// moving its value here.
TrustedAdapterBuildActivatedReleaseProof sampleProof() {
    const auto authorization = signedAuthorization(std::nullopt, releaseBindingV3());
    const auto binding = executionBinding(authorization.digest());
    Receipt activated = minimalReceipt(Phase::activated, "5a0e1b6f-3c2d-4e8a-9b7c-6d5e4f3a2b10", 2);
    // Set by hand because minimalReceipt leaves the optional fields empty. It ties the receipt to
    // the binding built above.
    activated.executionReceiptDigest = binding.executionReceiptDigest();
    return {authorization,
            authorization.digest(),
            hexDigest('b'),
            hexDigest('f'),
            binding,
            "5a0e1b6f-3c2d-4e8a-9b7c-6d5e4f3a2b10",
            TrustedAdapterBuildRequestDigests::activation(authorization.operationID,
                                                          "5a0e1b6f-3c2d-4e8a-9b7c-6d5e4f3a2b10",
                                                          binding.executionReceiptDigest()),
            activated};
}

TEST(TrustedAdapterBuildRecordsReceipt, AProofNeedsAllEightKeysAndItsCapabilityDigestsItsBytes) {
    const auto proof = sampleProof();
    const std::string bytes = TrustedActivationCanonical::data(proof);
    // The full key set is compared, so a field added to the proof must be added here too. None of
    // the eight is optional, as the loop below shows by removing each in turn.
    EXPECT_EQ(keySet(bytes),
              (std::set<std::string>{"activatedReceipt", "activationCommandDigest", "activationOperationID",
                                     "authorization", "authorizationDigest", "executionBinding",
                                     "registryReleaseFenceResourceID", "signedInstallerEnvelopeDigest"}));
    EXPECT_EQ(decodeRecord<TrustedAdapterBuildActivatedReleaseProof>(bytes), proof);
    EXPECT_TRUE(isCanonical<TrustedAdapterBuildActivatedReleaseProof>(bytes));
    for (const auto& key : keySet(bytes)) {
        auto value = parsed(bytes);
        value.erase(key);
        EXPECT_THROW((void)decodeRecord<TrustedAdapterBuildActivatedReleaseProof>(
                         TrustedActivationCanonical::jsonData(value)),
                     platform::json::JsonError)
            << key;
    }

    const auto capability = TrustedAdapterBuildActivatedReleaseCapability::of(proof);
    EXPECT_EQ(capability.proof, proof);
    // The digest is taken over the whole proof's canonical bytes, and not over the activated
    // receipt alone.
    EXPECT_EQ(capability.canonicalReceiptDigest, sha256Hex(bytes));
    // The second proof is built from scratch, so equality goes by content. It also needs
    // signedAuthorization to give the same signature each time.
    EXPECT_EQ(capability, TrustedAdapterBuildActivatedReleaseCapability::of(sampleProof()));
    auto otherDigest = capability;
    // The proof stays the same and the digest alone changes, which shows that the comparison looks
    // at both.
    otherDigest.canonicalReceiptDigest = hexDigest('0');
    EXPECT_NE(otherDigest, capability);
}

TEST(TrustedAdapterBuildRecordsReceipt, RecoveryValuesAreEqualOnlyInCaseAndPayload) {
    const Receipt pending = minimalReceipt(Phase::pending, "op-1", 1);
    const Receipt aborted = minimalReceipt(Phase::aborted, "op-1", 1);
    const auto capability = TrustedAdapterBuildActivatedReleaseCapability::of(sampleProof());
    // The first two values hold the same receipt under different cases, and the second and third
    // hold different receipts under the same case. A comparison that ignored either part would
    // make one of these pairs equal.
    const std::vector<TrustedAdapterBuildProtectedReleaseRecovery> values{
        TrustedAdapterBuildProtectedReleaseRecovery::pending(pending),
        TrustedAdapterBuildProtectedReleaseRecovery::aborted(pending),
        TrustedAdapterBuildProtectedReleaseRecovery::aborted(aborted),
        TrustedAdapterBuildProtectedReleaseRecovery::activated(capability),
        TrustedAdapterBuildProtectedReleaseRecovery::absent(),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // All 25 ordered pairs are tried, so equality must hold in both directions and for each
        // value with itself, and nowhere else.
        for (std::size_t j = 0; j < values.size(); ++j) EXPECT_EQ(values[i] == values[j], i == j) << i << " " << j;
    }
    EXPECT_EQ(values[0], TrustedAdapterBuildProtectedReleaseRecovery::pending(pending));
    EXPECT_EQ(values[3].capability(), capability);
    // An activated value carries a capability in place of a receipt, so asking for the receipt
    // gives an empty result.
    EXPECT_FALSE(values[3].receipt());
    EXPECT_EQ(values[4].recoveryCase(), TrustedAdapterBuildProtectedReleaseRecovery::Case::absent);
}

}  // namespace
}  // namespace orvel::adapter_build_test
