/*
 * Checks how the registry's release-fence records are written as JSON, read back and digested: the
 * fence itself, the proof of its release and the receipt of its abandonment. Fixture builders
 * supply the records, TrustedActivationCanonical turns them into bytes and digests, and
 * decodeFenceRecord reads the bytes back. The held fence is compared with literal bytes, so a
 * mistake shared by encoder and decoder still shows. Other tests alter one flag, key or field at a
 * time and expect a JsonError, an equal record or a new digest. The tests share constants but no
 * changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AdapterBuildRecordTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "Platform/Json/JsonError.hpp"
#include "RegistryFenceTestSupport.hpp"

namespace orvel::registry_fence_records_test {
namespace {

namespace service = trusted_core_service;
using adapter_build_test::writtenKeyOrder;
using platform::json::JsonError;
using registry_fence_test::abandonedFenceReceipt;
using registry_fence_test::heldFence;
using registry_fence_test::releasedFenceProof;
using registry_fence_test::withFlags;
using service::TrustedActivationCanonical;
using service::TrustedUnifiedRegistryAbandonedFenceReceipt;
using service::TrustedUnifiedRegistryReleasedFenceCapability;
using service::TrustedUnifiedRegistryReleasedFenceProof;
using service::TrustedUnifiedRegistryReleaseFence;

// The record type cannot be deduced from a text, so callers name it. The tests below expect a
// refused text to surface as JsonError.
template <typename Record>
Record decodeFenceRecord(const std::string& bytes) {
    return service::TrustedUnifiedCanonical::decode<Record>(bytes);
}

// Bytes and digests written out by hand and computed outside the code under
// test.
constexpr const char* kFenceHandleBytes =
    R"({"accountID":"acct","activationEpoch":1,"authorityID":"authority-a","checkoutID":"main",)"
    R"("enrollmentAdapterCodeIdentity":"com.vorne.orvel.adapter","rootComponent":"authority-a-root"})";
// Expected as the fence's resourceID. It also sits inside heldFenceBytes and after the prefix of
// the resource key, so a change in how the ID comes about shows in three places.
constexpr const char* kFenceDigest = "b4e3c80a77728455fc2accf84918cd9a0cac25d1630aef9f7626e304f4ffe2fd";
// Covers the whole text of heldFenceBytes, which contains kFenceDigest; changing the handle or
// that digest means computing this value again.
constexpr const char* kHeldFenceBytesDigest = "95b8da0930612f4c978c9a6a892aaf35e081eabee664246b548f262e5c95c204";

// The handle goes in as a raw nested object, while the resource ID and envelope digest are quoted
// texts. Callers compare the result byte by byte, so key order and the absence of spaces are part
// of the expectation.
std::string heldFenceBytes() {
    return std::string(R"({"abandonedBeforeActivation":false,"handle":)") + kFenceHandleBytes +
           R"(,"releasedAfterActivation":false,"releaseOperationID":"4f1c2a9e-0b7d-4e55-9a3c-1d2e3f405101",)"
           R"("resourceID":")" +
           kFenceDigest + R"(","signedEnvelopeDigest":")" + std::string(64, 'e') + R"("})";
}

TEST(TrustedRegistryFenceRecords, AFenceWritesBothFlagsInTheCaseBlindKeyOrder) {
    const auto fence = heldFence();
    EXPECT_EQ(fence.resourceID, kFenceDigest);
    const std::string bytes = TrustedActivationCanonical::data(fence);
    EXPECT_EQ(bytes, heldFenceBytes());
    // The bytes have just been compared with the literal text, so if this line alone fails, the
    // digest step is at fault and not the encoder.
    EXPECT_EQ(TrustedActivationCanonical::digest(bytes), kHeldFenceBytesDigest);
    // "releasedAfterActivation" before "releaseOperationID": letters compare
    // without regard to case, so "d" comes before "O".
    EXPECT_EQ(writtenKeyOrder(bytes),
              (std::vector<std::string>{"abandonedBeforeActivation", "handle", "releasedAfterActivation",
                                        "releaseOperationID", "resourceID", "signedEnvelopeDigest"}));
}

TEST(TrustedRegistryFenceRecords, EachLifecycleWritesItsTwoFlags) {
    // Holds the flags twice, as values to set and as JSON text to look for, so the expected text
    // does not come from the encoder being tested.
    struct Row {
        const char* lifecycle;
        bool released;
        bool abandoned;
        const char* releasedText;
        const char* abandonedText;
    };
    const Row rows[] = {
        {"held", false, false, "false", "false"},
        {"released", true, false, "true", "false"},
        {"abandoned", false, true, "false", "true"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lifecycle);
        const auto fence = withFlags(heldFence(), row.released, row.abandoned);
        const std::string bytes = TrustedActivationCanonical::data(fence);
        // Searches for key and value together. A search for "true" alone would also pass if the
        // two flags had changed places in the output.
        EXPECT_NE(bytes.find(std::string(R"("releasedAfterActivation":)") + row.releasedText), std::string::npos);
        EXPECT_NE(bytes.find(std::string(R"("abandonedBeforeActivation":)") + row.abandonedText), std::string::npos);
        // The released and abandoned rows are the ones that would expose a decoder mixing up the
        // two flags; in the held row both are false and a swap would go unseen.
        EXPECT_EQ(decodeFenceRecord<TrustedUnifiedRegistryReleaseFence>(bytes), fence);
        // The held form drops the flags, so it is the same for every lifecycle.
        EXPECT_EQ(TrustedActivationCanonical::data(fence.held()), heldFenceBytes());
    }
}

TEST(TrustedRegistryFenceRecords, AFenceWithoutAFlagOrWithAFlagOfAnotherTypeDoesNotDecode) {
    const std::string bytes = heldFenceBytes();
    // Edits the first occurrence in a copy. The searched text has to be present: a failed find
    // gives npos, and std::string::replace then throws std::out_of_range, which is not the
    // JsonError expected below.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = bytes;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // The first two inputs drop a key together with its comma, so the rest is still well-formed
    // JSON and the refusal is about the missing key. The other three put a text, a number and null
    // where a boolean belongs; none of them is converted to false.
    const std::string malformed[] = {
        replaced(R"("abandonedBeforeActivation":false,)", ""),
        replaced(R"("releasedAfterActivation":false,)", ""),
        replaced(R"("releasedAfterActivation":false)", R"("releasedAfterActivation":"false")"),
        replaced(R"("abandonedBeforeActivation":false)", R"("abandonedBeforeActivation":0)"),
        replaced(R"("abandonedBeforeActivation":false)", R"("abandonedBeforeActivation":null)"),
    };
    for (const auto& input : malformed) {
        SCOPED_TRACE(input);
        EXPECT_THROW(decodeFenceRecord<TrustedUnifiedRegistryReleaseFence>(input), JsonError);
    }
}

// Keys a record does not have are passed over, at the top and in nested
// records alike.
TEST(TrustedRegistryFenceRecords, UnknownKeysAreIgnoredWhenAFenceRecordIsRead) {
    // Adds one unknown key at the top and one inside the member called nested, which has to hold
    // an object. In the handle, "aaUnknown" sorts before "accountID", so the reader meets an
    // unknown key ahead of the known ones.
    const auto withExtraKeys = [](const std::string& bytes, const char* nested) {
        auto value = adapter_build_test::parsed(bytes);
        value["zzUnknown"] = 1;
        value[nested]["aaUnknown"] = "x";
        return TrustedActivationCanonical::jsonData(value);
    };
    const auto fence = heldFence();
    // Compares records and not bytes, because the input text carries two keys that the decoded
    // record has no place for.
    EXPECT_EQ(decodeFenceRecord<TrustedUnifiedRegistryReleaseFence>(
                  withExtraKeys(TrustedActivationCanonical::data(fence), "handle")),
              fence);
    const auto proof = releasedFenceProof();
    EXPECT_EQ(decodeFenceRecord<TrustedUnifiedRegistryReleasedFenceProof>(
                  withExtraKeys(TrustedActivationCanonical::data(proof), "fence")),
              proof);
    const auto receipt = abandonedFenceReceipt();
    EXPECT_EQ(decodeFenceRecord<TrustedUnifiedRegistryAbandonedFenceReceipt>(
                  withExtraKeys(TrustedActivationCanonical::data(receipt), "abortedAuthorityReceipt")),
              receipt);
}

// One release operation yields three different operation IDs, one for each step, by prefix alone:
// "r-1" becomes "release-fence-acquire-r-1" and so on. The resource key is "releaseFence:" plus
// the resource ID, the same form that TrustedAuthorityRegistryKeys::resourceKey gives for this
// kind.
TEST(TrustedRegistryFenceRecords, TheFenceOperationIDsAndResourceKeyFollowTheReleaseOperation) {
    const auto fence = heldFence();
    EXPECT_EQ(TrustedUnifiedRegistryReleaseFence::acquireID("r-1"), "release-fence-acquire-r-1");
    EXPECT_EQ(TrustedUnifiedRegistryReleaseFence::releaseID("r-1"), "release-fence-release-r-1");
    EXPECT_EQ(TrustedUnifiedRegistryReleaseFence::abandonID("r-1"), "release-fence-abandon-r-1");
    EXPECT_EQ(fence.resourceKey(), std::string("releaseFence:") + kFenceDigest);
}

TEST(TrustedRegistryFenceRecords, AReleasedProofReadsBackToTheSameBytesAndCapability) {
    const auto proof = releasedFenceProof();
    const std::string bytes = TrustedActivationCanonical::data(proof);
    EXPECT_EQ(writtenKeyOrder(bytes),
              (std::vector<std::string>{"activatedAuthorityCapabilityDigest", "activatedAuthorityProof", "fence",
                                        "registryReceipt", "registryReleaseDigest"}));

    // Goes from record to bytes to record and back to bytes. Equal bytes mean that digest() on a
    // decoded proof matches the digest of the text it was read from, and the capability built from
    // either copy is the same.
    const auto decoded = decodeFenceRecord<TrustedUnifiedRegistryReleasedFenceProof>(bytes);
    EXPECT_EQ(decoded, proof);
    EXPECT_EQ(TrustedActivationCanonical::data(decoded), bytes);
    EXPECT_EQ(decoded.digest(), TrustedActivationCanonical::digest(bytes));
    EXPECT_EQ(TrustedUnifiedRegistryReleasedFenceCapability::of(decoded),
              TrustedUnifiedRegistryReleasedFenceCapability::of(proof));
}

TEST(TrustedRegistryFenceRecords, AnyAlteredFieldOfAReleasedProofBreaksItsDigest) {
    const auto capability = TrustedUnifiedRegistryReleasedFenceCapability::of(releasedFenceProof());
    using Proof = TrustedUnifiedRegistryReleasedFenceProof;
    // The field name is just a label for failure messages; alter changes a single field of the
    // copy it is given.
    struct Row {
        const char* field;
        std::function<void(Proof&)> alter;
    };
    // Each replacement character has to differ from the one it overwrites: the resource ID starts
    // with 'b' and gets 'c'. Likewise, resetting previousAuthorityID changes something only if the
    // fixture has set it.
    const Row rows[] = {
        {"fence.handle.activationEpoch", [](Proof& p) { p.fence.handle.activationEpoch += 1; }},
        {"fence.releaseOperationID", [](Proof& p) { p.fence.releaseOperationID += "0"; }},
        {"fence.signedEnvelopeDigest", [](Proof& p) { p.fence.signedEnvelopeDigest[0] = 'f'; }},
        {"fence.resourceID", [](Proof& p) { p.fence.resourceID[0] = 'c'; }},
        {"fence.releasedAfterActivation", [](Proof& p) { p.fence.releasedAfterActivation = false; }},
        {"fence.abandonedBeforeActivation", [](Proof& p) { p.fence.abandonedBeforeActivation = true; }},
        {"activatedAuthorityProof.authorizationDigest",
         [](Proof& p) { p.activatedAuthorityProof.authorizationDigest[0] = '0'; }},
        {"activatedAuthorityProof.activatedReceipt.revision",
         [](Proof& p) { p.activatedAuthorityProof.activatedReceipt.revision += 1; }},
        {"activatedAuthorityCapabilityDigest", [](Proof& p) { p.activatedAuthorityCapabilityDigest[0] = '0'; }},
        {"registryReleaseDigest", [](Proof& p) { p.registryReleaseDigest[0] = '0'; }},
        {"registryReceipt.revision", [](Proof& p) { p.registryReceipt.revision += 1; }},
        {"registryReceipt.authorityReceiptHash", [](Proof& p) { p.registryReceipt.authorityReceiptHash[0] = '0'; }},
        {"registryReceipt.previousAuthorityID", [](Proof& p) { p.registryReceipt.previousAuthorityID.reset(); }},
    };
    // Starts with the unaltered proof's digest, so the uniqueness check below covers the original
    // as well.
    std::set<std::string> digests{capability.canonicalProofDigest};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        Proof altered = capability.proof;
        row.alter(altered);
        // Stops the test if an alteration changed nothing, for example by writing '0' over a '0';
        // the digest checks after it would then fail for a misleading reason.
        ASSERT_NE(altered, capability.proof);
        EXPECT_NE(altered.digest(), capability.canonicalProofDigest);
        // Pairs the altered proof with the old digest. The two capabilities must still differ, so
        // comparing them has to look at the proof and not at the digest text alone.
        EXPECT_NE((TrustedUnifiedRegistryReleasedFenceCapability{altered, capability.canonicalProofDigest}),
                  capability);
        // insert reports false for a digest already in the set. With thirteen alterations and the
        // original, fourteen different digests are required.
        EXPECT_TRUE(digests.insert(altered.digest()).second) << "two alterations give one digest";
    }
}

TEST(TrustedRegistryFenceRecords, AProofWithoutAnyOfItsKeysDoesNotDecode) {
    const std::string bytes = TrustedActivationCanonical::data(releasedFenceProof());
    for (const char* key : {"activatedAuthorityCapabilityDigest", "activatedAuthorityProof", "fence",
                            "registryReceipt", "registryReleaseDigest"}) {
        SCOPED_TRACE(key);
        // Parses afresh for each key, so exactly one key is missing at a time. The list repeats
        // the five keys of the round-trip test above, and a key added to the proof belongs in
        // both.
        auto value = adapter_build_test::parsed(bytes);
        value.erase(key);
        EXPECT_THROW(decodeFenceRecord<TrustedUnifiedRegistryReleasedFenceProof>(
                         TrustedActivationCanonical::jsonData(value)),
                     JsonError);
    }
}

TEST(TrustedRegistryFenceRecords, AnAbandonedReceiptReadsBackToTheSameBytes) {
    const auto receipt = abandonedFenceReceipt();
    EXPECT_TRUE(receipt.fence.abandonedBeforeActivation);
    EXPECT_FALSE(receipt.fence.releasedAfterActivation);
    const std::string bytes = TrustedActivationCanonical::data(receipt);
    EXPECT_EQ(writtenKeyOrder(bytes),
              (std::vector<std::string>{"abortedAuthorityReceipt", "fence", "registryAbandonDigest"}));
    const auto decoded = decodeFenceRecord<TrustedUnifiedRegistryAbandonedFenceReceipt>(bytes);
    EXPECT_EQ(decoded, receipt);
    EXPECT_EQ(TrustedActivationCanonical::data(decoded), bytes);

    // Changes a number inside the nested receipt, which shows that both equality and the written
    // bytes reach into the nested record.
    auto other = receipt;
    other.abortedAuthorityReceipt.revision += 1;
    EXPECT_NE(other, receipt);
    EXPECT_NE(TrustedActivationCanonical::data(other), bytes);
}

}  // namespace
}  // namespace orvel::registry_fence_records_test
