#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseViewAdvance.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLifecycleSuccessor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedOpenPinChange.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedProvisionalMountChange.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"

namespace orvel::trusted_core_service::unified_change_record_tests {

using namespace unified_record_test_support;
using JsonCase = platform::json::JsonError::Case;
using Successor = TrustedUnifiedLifecycleSuccessor;
using trusted_ipc::TrustedVolumeOpenMode;

Successor successorOf(Successor::Kind kind) {
    Successor successor;
    successor.kind = kind;
    successor.mountID = "mount-1";
    successor.mountIncarnationID = repeated('a');
    successor.peerSessionBindingHash = repeated('b');
    return successor;
}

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
    EXPECT_EQ(bytes, "{\"kind\":\"detach\",\"mountID\":\"mount-1\",\"mountIncarnationID\":\"" + repeated('a') +
                         "\",\"peerSessionBindingHash\":\"" + repeated('b') + "\"}");
    const auto decoded = TrustedUnifiedCanonical::decode<Successor>(bytes);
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
        Successor successor{kind, "mount-1", repeated('a'), repeated('b'), repeated('c'), repeated('d'),
                            repeated('e'), "lease-1", 1700000000000, false};
        expectCanonicalRoundTrip(successor);
        const std::string bytes = TrustedUnifiedCanonical::data(successor);
        EXPECT_EQ(bytes.rfind(std::string("{\"kind\":\"") + raw + "\",", 0), 0u) << bytes;
        std::string shouted = bytes;
        shouted[9] = static_cast<char>(shouted[9] - 'a' + 'A');
        EXPECT_EQ(decodeFailure<Successor>(shouted), JsonCase::wrongType) << shouted;
        EXPECT_EQ(rawValue(kind), raw);
        EXPECT_EQ(fromRawValue<Successor::Kind>(raw), kind);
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
    EXPECT_EQ(decodeFailure<Successor>(R"({"kind":"unmount","mountID":"m","mountIncarnationID":"i"})"),
              JsonCase::wrongType);
    // A readOnly written false stays present and differs from an absent one.
    Successor mount = successorOf(Successor::Kind::mount);
    mount.rebindCapability = repeated('c');
    auto readWrite = mount;
    readWrite.readOnly = false;
    EXPECT_FALSE(mount == readWrite);
    EXPECT_NE(TrustedUnifiedCanonical::data(readWrite).find("\"readOnly\":false"), std::string::npos);
    expectCanonicalRoundTrip(readWrite);
}

TEST(TrustedUnifiedOpenPinChange, NodeBindingTakesTheNodeModeNotTheOpenMode) {
    const auto pin = samplePin();
    const auto node = pin.nodeBinding();
    EXPECT_EQ(node.mode, 0644u);
    EXPECT_EQ(node, (TrustedUnifiedNodeBinding{"node-7", 7, "node-7", 0644, 10, 20, repeated('b'), repeated('c')}));
    expectCanonicalRoundTrip(pin);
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
    withNull.insert(1, "\"contentDigest\":null,");
    EXPECT_EQ(TrustedUnifiedCanonical::decode<TrustedUnifiedOpenPinChange>(withNull), withoutDigest);
    EXPECT_FALSE(withoutDigest.nodeBinding().contentDigest);

    std::string badMode = bytes;
    badMode.replace(badMode.find("\"readWrite\""), 11, "\"ReadWrite\"");
    EXPECT_EQ(decodeFailure<TrustedUnifiedOpenPinChange>(badMode), JsonCase::wrongType);
}

TEST(TrustedUnifiedLeaseViewAdvance, ResultingLeaseIsTheSuccessorWhenThereIsOne) {
    TrustedUnifiedLeaseViewAdvance advance{"mount-1", "lease-1", std::nullopt, std::nullopt, repeated('a'),
                                           repeated('b')};
    EXPECT_EQ(advance.resultingLeaseID(), "lease-1");
    expectCanonicalRoundTrip(advance);
    EXPECT_EQ(TrustedUnifiedCanonical::data(advance),
              "{\"leaseID\":\"lease-1\",\"mountID\":\"mount-1\",\"newViewHash\":\"" + repeated('b') +
                  "\",\"oldViewHash\":\"" + repeated('a') + "\"}");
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
    noFlag.replace(noFlag.find(",\"readOnly\":false"), 17, "");
    EXPECT_EQ(decodeFailure<TrustedUnifiedProvisionalMountChange>(noFlag), JsonCase::missingKey);
}

}  // namespace orvel::trusted_core_service::unified_change_record_tests
