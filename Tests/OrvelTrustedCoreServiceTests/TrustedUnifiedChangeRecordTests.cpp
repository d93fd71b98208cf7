/*
 * Checks the canonical JSON of the change records and the equality of the plans and answers built
 * from them. Sample builders supply filled records; the tests encode them, compare exact bytes or
 * fragments, then damage the bytes by hand and expect a particular decoding error. Several of
 * those edits use fixed offsets and lengths, so they rely on the canonical form having sorted keys
 * and no spaces. The last test takes another path: it copies a base value, changes one thing in
 * each copy and expects none of them to equal the base.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseViewAdvance.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoverableMount.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRefreshPlan.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedTerminationPlan.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedValidatedOpenPin.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_change_record_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;
using Successor = TrustedUnifiedLifecycleSuccessor;
using trusted_ipc::TrustedVolumeOpenMode;

// Sets the kind and the three identity fields and leaves the optional ones absent, so a test adds
// just what it needs. The hashes use different letters, so two swapped fields show up in the
// output.
Successor successorOf(Successor::Kind kind) {
    Successor successor;
    successor.kind = kind;
    successor.mountID = "mount-1";
    successor.mountIncarnationID = repeated('a');
    successor.peerSessionBindingHash = repeated('b');
    return successor;
}

// The initializers are positional and must follow the declared field order. The record carries two
// modes, the open mode readWrite and the node mode 0644, so that a mix-up of them can be noticed.
TrustedUnifiedOpenPinChange samplePin() {
    return TrustedUnifiedOpenPinChange{TrustedUnifiedOpenPinChange::Kind::pin,
                                       "open-1",
                                       "mount-1",
                                       "lease-1",
                                       repeated('a'),
                                       "node-7",
                                       7,
                                       "node-7",
                                       TrustedVolumeOpenMode::readWrite,
                                       0644,
                                       repeated('b'),
                                       repeated('c'),
                                       10,
                                       20};
}

TEST(TrustedUnifiedLifecycleSuccessor, DetachWritesOnlyItsFourKeys) {
    const Successor detach = successorOf(Successor::Kind::detach);
    const std::string bytes = TrustedUnifiedCanonical::data(detach);
    // Fixes the byte form: keys in alphabetical order, no spaces, and absent optionals left out
    // instead of written as null.
    EXPECT_EQ(bytes, "{\"kind\":\"detach\",\"mountID\":\"mount-1\",\"mountIncarnationID\":\"" + repeated('a') +
                         "\",\"peerSessionBindingHash\":\"" + repeated('b') + "\"}");
    const auto decoded = TrustedUnifiedCanonical::decode<Successor>(bytes);
    // Each operand tests whether an optional holds a value, not what the value is. A decoded
    // readOnly of false would therefore count as present and fail this check.
    EXPECT_FALSE(decoded.previousPeerSessionBindingHash || decoded.recoveryIdentityHash ||
                 decoded.rebindCapability || decoded.leaseID || decoded.leaseExpiresAtMilliseconds ||
                 decoded.readOnly);
    expectCanonicalRoundTrip(detach);
}

TEST(TrustedUnifiedLifecycleSuccessor, EveryKindRoundTripsByItsExactText) {
    const std::pair<Successor::Kind, const char*> kinds[] = {
        {Successor::Kind::mount, "mount"},     {Successor::Kind::rebind, "rebind"},
        {Successor::Kind::acquire, "acquire"}, {Successor::Kind::renew, "renew"},
        {Successor::Kind::release, "release"}, {Successor::Kind::detach, "detach"},
        {Successor::Kind::close, "close"},     {Successor::Kind::revoke, "revoke"},
    };
    for (const auto& [kind, raw] : kinds) {
        // Fills the optional fields too, whatever the kind, because the encoding does not tie the
        // set of fields to the kind.
        Successor successor{kind, "mount-1", repeated('a'), repeated('b'), repeated('c'), repeated('d'),
                            repeated('e'), "lease-1", 1700000000000, false};
        expectCanonicalRoundTrip(successor);
        const std::string bytes = TrustedUnifiedCanonical::data(successor);
        // rfind with position 0 can match only at the start, which makes it a prefix test. "kind"
        // comes first because it sorts before the lease, mount and other keys.
        EXPECT_EQ(bytes.rfind(std::string("{\"kind\":\"") + raw + "\",", 0), 0u) << bytes;
        std::string shouted = bytes;
        // The opening {"kind":" is nine characters long, so index 9 is the first letter of the
        // kind: "mount" becomes "Mount". Should another key ever sort before "kind", this offset
        // and the one in substr below would point elsewhere.
        shouted[9] = static_cast<char>(shouted[9] - 'a' + 'A');
        EXPECT_EQ(decodeFailure<Successor>(shouted), JsonCase::wrongType) << shouted;
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(fromRawValue<Successor::Kind>(raw), kind);
        // Cuts the altered kind back out of the JSON, for example five characters from index 9 for
        // "Mount", to show that the plain text lookup refuses it as the decoder does.
        EXPECT_FALSE(fromRawValue<Successor::Kind>(shouted.substr(9, std::strlen(raw))).has_value()) << raw;
    }
    EXPECT_FALSE(fromRawValue<Successor::Kind>("unmount").has_value());
    using ProvisionalKind = TrustedUnifiedProvisionalMountChange::Kind;
    using PinKind = TrustedUnifiedOpenPinChange::Kind;
    EXPECT_EQ(rawValue(ProvisionalKind::prepare), "prepare");
    EXPECT_EQ(rawValue(ProvisionalKind::abort), "abort");
    EXPECT_EQ(fromRawValue<ProvisionalKind>("commit"), ProvisionalKind::commit);
    EXPECT_FALSE(fromRawValue<ProvisionalKind>("Commit").has_value());
    EXPECT_EQ(rawValue(PinKind::unpin), "unpin");
    EXPECT_EQ(fromRawValue<PinKind>("pin"), PinKind::pin);
    EXPECT_FALSE(fromRawValue<PinKind>("repin").has_value());
    // The object also lacks peerSessionBindingHash, yet the expected error is the one for the
    // unknown kind.
    EXPECT_EQ(decodeFailure<Successor>(R"({"kind":"unmount","mountID":"m","mountIncarnationID":"i"})"),
              JsonCase::wrongType);
    // A readOnly written false stays present and differs from an absent one.
    Successor mount = successorOf(Successor::Kind::mount);
    mount.rebindCapability = repeated('c');
    auto readWrite = mount;
    // An optional bool has three states here: absent, false and true. Treating false as absent
    // would lose the difference between a stated read-write mount and one that says nothing.
    readWrite.readOnly = false;
    EXPECT_FALSE(mount == readWrite);
    EXPECT_NE(TrustedUnifiedCanonical::data(readWrite).find("\"readOnly\":false"), std::string::npos);
    expectCanonicalRoundTrip(readWrite);
}

TEST(TrustedUnifiedOpenPinChange, NodeBindingTakesTheNodeModeNotTheOpenMode) {
    const auto pin = samplePin();
    const auto node = pin.nodeBinding();
    EXPECT_EQ(node.mode, 0644u);
    // The node binding takes its fields in another order than the pin: mode and the two times come
    // before the hashes. Comparing the whole value catches a time or hash put in the wrong place.
    EXPECT_EQ(node, (TrustedUnifiedNodeBinding{"node-7", 7, "node-7", 0644, 10, 20, repeated('b'), repeated('c')}));
    expectCanonicalRoundTrip(pin);
    // The octal 0644 is written in decimal, 6*64 + 4*8 + 4 = 420, under "nodeMode", while "mode"
    // holds the open mode as text.
    EXPECT_NE(TrustedUnifiedCanonical::data(pin).find("\"mode\":\"readWrite\",\"modifiedMilliseconds\":20,"
                                                      "\"mountID\":\"mount-1\",\"nodeMode\":420,"),
              std::string::npos);

    // A null content digest reads as absent and is left out again.
    auto withoutDigest = pin;
    withoutDigest.contentDigest.reset();
    withoutDigest.kind = TrustedUnifiedOpenPinChange::Kind::unpin;
    std::string bytes = TrustedUnifiedCanonical::data(withoutDigest);
    EXPECT_EQ(bytes.find("contentDigest"), std::string::npos);
    std::string withNull = bytes;
    // Index 1 is just after the opening brace. The inserted text ends with a comma because other
    // keys follow, so the object stays valid JSON.
    withNull.insert(1, "\"contentDigest\":null,");
    EXPECT_EQ(TrustedUnifiedCanonical::decode<TrustedUnifiedOpenPinChange>(withNull), withoutDigest);
    EXPECT_FALSE(withoutDigest.nodeBinding().contentDigest);

    std::string badMode = bytes;
    // The count 11 is the nine letters of readWrite plus its two quotes. Changing the case of one
    // letter is enough for the decoder to refuse the mode.
    badMode.replace(badMode.find("\"readWrite\""), 11, "\"ReadWrite\"");
    EXPECT_EQ(decodeFailure<TrustedUnifiedOpenPinChange>(badMode), JsonCase::wrongType);
}

TEST(TrustedUnifiedLeaseViewAdvance, ResultingLeaseIsTheSuccessorWhenThereIsOne) {
    TrustedUnifiedLeaseViewAdvance advance{"mount-1", "lease-1", std::nullopt, std::nullopt, repeated('a'),
                                           repeated('b')};
    // With no successor the advance keeps the current lease, so only the view hash changes.
    EXPECT_EQ(advance.resultingLeaseID(), "lease-1");
    expectCanonicalRoundTrip(advance);
    // Both successor fields are absent, so neither key appears in the bytes.
    EXPECT_EQ(TrustedUnifiedCanonical::data(advance),
              "{\"leaseID\":\"lease-1\",\"mountID\":\"mount-1\",\"newViewHash\":\"" + repeated('b') +
                  "\",\"oldViewHash\":\"" + repeated('a') + "\"}");
    // A successor lease takes over as the result, while leaseID still names the lease being
    // advanced.
    advance.successorLeaseID = "lease-2";
    advance.successorExpiresAtMilliseconds = 5;
    EXPECT_EQ(advance.resultingLeaseID(), "lease-2");
    expectCanonicalRoundTrip(advance);
}

TEST(TrustedUnifiedProvisionalMountChange, WritesEveryFieldAndRequiresEach) {
    const TrustedUnifiedProvisionalMountChange change{TrustedUnifiedProvisionalMountChange::Kind::commit,
                                                      "provisional-1",
                                                      "mount-1",
                                                      repeated('a'),
                                                      repeated('b'),
                                                      repeated('c'),
                                                      repeated('d'),
                                                      repeated('e'),
                                                      "lease-1",
                                                      1,
                                                      false};
    expectCanonicalRoundTrip(change);
    const std::string bytes = TrustedUnifiedCanonical::data(change);
    EXPECT_NE(bytes.find("\"kind\":\"commit\""), std::string::npos);
    EXPECT_NE(bytes.find("\"readOnly\":false"), std::string::npos);
    std::string noFlag = bytes;
    // The 17 characters are the comma, the quoted key (10), the colon and false (5). Removing the
    // leading comma with the pair keeps the object valid, so the decoder fails on the missing key
    // and not on syntax. Unlike in the lifecycle successor, readOnly is required here.
    noFlag.replace(noFlag.find(",\"readOnly\":false"), 17, "");
    EXPECT_EQ(decodeFailure<TrustedUnifiedProvisionalMountChange>(noFlag), JsonCase::missingKey);
}

// The store's answers are compared whole: every field, an absent optional
// differing from a present one.
template <typename Value>
void expectEachVariantDiffers(const Value& base, const std::vector<Value>& variants) {
    // Without this check, an equality operator that returned false for everything would pass the
    // loop below.
    EXPECT_TRUE(base == Value(base));
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_FALSE(variants[i] == base) << "variant " << i;
}

TEST(TrustedUnifiedStoreAnswers, CompareEveryField) {
    const TrustedUnifiedRecoverableMount mount{"mount-1",     repeated('a'), repeated('b'), std::nullopt,
                                               repeated('c'), true,          "lease-1",     1700000000000};
    // Starts with eight equal copies, and each gets exactly one change. A copy left unchanged
    // would equal the base and fail, so the size must match the number of edits below.
    std::vector<TrustedUnifiedRecoverableMount> mounts(8, mount);
    mounts[0].mountID = "mount-2";
    mounts[1].mountIncarnationID = repeated('d');
    mounts[2].activePeerSessionBindingHash.reset();
    // Goes from absent to present, the reverse of the resets around it. The value equals the
    // active hash of the base, so the comparison has to keep the two fields apart.
    mounts[3].detachedPeerSessionBindingHash = repeated('b');
    mounts[4].rebindCapability = repeated('d');
    mounts[5].readOnly = false;
    mounts[6].leaseID.reset();
    mounts[7].leaseExpiresAtMilliseconds.reset();
    expectEachVariantDiffers(mount, mounts);

    const Successor renew = successorOf(Successor::Kind::renew);
    const TrustedUnifiedRefreshPlan refresh{false, "lease-1", {renew}};
    std::vector<TrustedUnifiedRefreshPlan> refreshes(3, refresh);
    refreshes[0].readOnly = true;
    refreshes[1].resultingLeaseID = "lease-2";
    // Leaves the scalar fields alone and empties the list, so equality has to look at the planned
    // lifecycles as well.
    refreshes[2].lifecycles.clear();
    expectEachVariantDiffers(refresh, refreshes);

    auto unpinA = samplePin();
    unpinA.kind = TrustedUnifiedOpenPinChange::Kind::unpin;
    auto unpinB = unpinA;
    // The two changes must differ, because swapping two equal entries would give back the same
    // list and the order check below would fail.
    unpinB.openID = "open-2";
    const TrustedUnifiedTerminationPlan termination{successorOf(Successor::Kind::close), {unpinA, unpinB}};
    std::vector<TrustedUnifiedTerminationPlan> terminations(2, termination);
    terminations[0].lifecycle.kind = Successor::Kind::revoke;
    // The same two changes in reverse order make a different plan: the list is compared as a
    // sequence, not as a set.
    terminations[1].openPinChanges = {unpinB, unpinA};
    expectEachVariantDiffers(termination, terminations);

    const auto pin = samplePin();
    const TrustedUnifiedPublishedView view{pin.viewHash, repeated('d'), repeated('e')};
    // Built from the sample pin, with the node taken from nodeBinding(), so the base is consistent
    // before single fields are changed.
    const TrustedUnifiedValidatedOpenPin validated{pin.openID, pin.mountID,        pin.leaseID,
                                                   view,       pin.nodeBinding(), pin.mode};
    std::vector<TrustedUnifiedValidatedOpenPin> pins(6, validated);
    pins[0].openID = "open-2";
    pins[1].mountID = "mount-2";
    pins[2].leaseID = "lease-2";
    // This edit and the next reach into the nested view and node, so equality has to go down into
    // both instead of stopping at the identifiers.
    pins[3].view.routeHash = repeated('f');
    pins[4].node.contentDigest.reset();
    pins[5].mode = TrustedVolumeOpenMode::read;
    expectEachVariantDiffers(validated, pins);
}

}  // namespace orvel::trusted_core_service::unified_change_record_tests
