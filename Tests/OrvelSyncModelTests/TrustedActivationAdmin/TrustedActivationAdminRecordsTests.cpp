#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminFailpoint.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPhase.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminStatus.hpp"
#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::trusted_activation_admin_records_tests {
namespace {

namespace fixtures = test_support::activation_admin;
using Json = platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;

template <class F>
TrustedActivationAdminError activationAdminRecordsError(F&& body) {
    try {
        body();
    } catch (const TrustedActivationAdminError& error) {
        return error;
    }
    ADD_FAILURE() << "no TrustedActivationAdminError";
    return TrustedActivationAdminError::executorDisabled();
}

// The canonical text of the sample plan, written out by hand in member order.
std::string activationAdminSamplePlanCanonicalText() {
    const auto d = fixtures::digestOf;
    return std::string("{") + "\"accountBindingDigest\":\"" + d('8') + "\"," +
           "\"activationID\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"," + "\"adminCodeDigest\":\"" + d('6') +
           "\"," + "\"adminCodeIdentity\":\"com.vorne.orvel.activation-admin\"," +
           "\"appArtifact\":{\"appBuild\":\"2026.1.7\",\"appCodeDigest\":\"" + d('2') + "\",\"fsKitCodeDigest\":\"" +
           d('4') + "\",\"fsKitCodeIdentity\":\"com.vorne.orvel.fskit\",\"helperCodeDigest\":\"" + d('3') +
           "\",\"helperCodeIdentity\":\"com.vorne.orvel.helper\",\"verifierCodeDigest\":\"" + d('5') + "\"}," +
           "\"authoritySnapshotDigest\":\"" + d('c') + "\"," +
           "\"cartridgeBackingIdentityDigest\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"," +
           "\"cartridgeBindingDigest\":\"" + d('e') + "\"," + "\"cartridgeBlockSize\":4096," +
           "\"cartridgeByteCount\":16777216," + "\"cartridgeHeaderDigest\":\"" + d('f') + "\"," +
           "\"cartridgeVolumeUUID\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"," +
           "\"compatibilityDomainWasPresent\":true," + "\"compatibilitySourceInventoryDigest\":\"" + d('a') + "\"," +
           "\"currentViewHash\":\"" + d('d') + "\"," + "\"generationID\":\"generation:42\"," +
           "\"hostBindingDigest\":\"" + d('7') + "\"," + "\"namespaceDigest\":\"" + d('9') + "\"," +
           "\"protectedStoreSchemaVersion\":2," + "\"protocolFloor\":2," + "\"targetEnrollmentDigest\":\"" + d('b') +
           "\"," + "\"verificationEvidenceDigest\":\"" + d('1') + "\"}";
}

TEST(TrustedActivationAdminPlan, CanonicalDigestHashesTheTwentyTwoMembersInNameOrder) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string expected = activationAdminSamplePlanCanonicalText();
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(plan.canonicalObject()), expected);
    EXPECT_EQ(plan.canonicalObject().size(), 22U);
    EXPECT_EQ(plan.canonicalDigest(), platform::crypto::Sha256::hex(std::string_view(expected)));
    EXPECT_EQ(validatedPlanDigest(plan), plan.canonicalDigest());
    // The digest as an independent SHA-256 of that text gives it: 64 lowercase hexadecimal digits.
    EXPECT_EQ(plan.canonicalDigest(), "dbf607ccd2b44759f63add37eb901f5ced839494349c5cb9540920eaa9d1e2b9");
}

TEST(TrustedActivationAdminPlan, DigestCoversEveryFieldAndIgnoresStorageEncoding) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    TrustedActivationAdminPlan flipped = plan;
    flipped.compatibilityDomainWasPresent = false;
    EXPECT_NE(flipped.canonicalDigest(), plan.canonicalDigest());

    // A solidus is hashed as itself, whatever a storage encoder does with it.
    TrustedActivationAdminPlan slashed = plan;
    slashed.adminCodeIdentity = "com.vorne/orvel";
    const std::string canonical = OrvelCanonicalJSON::canonicalString(slashed.canonicalObject());
    EXPECT_NE(canonical.find("\"com.vorne/orvel\""), std::string::npos);
    platform::json::CanonicalJsonOptions escaping;
    escaping.escapeSlash = true;
    const std::string stored = platform::json::writeCanonical(slashed.encode(), escaping);
    EXPECT_NE(stored.find("com.vorne\\/orvel"), std::string::npos);
    const Json reread = platform::json::parseStrict(stored);
    EXPECT_EQ(TrustedActivationAdminPlan::decode(JsonView(reread)).canonicalDigest(), slashed.canonicalDigest());
}

// Text members are hashed with the canonical escapes: the seven short forms,
// "\u" and four lowercase digits for other controls, everything else as itself.
TEST(TrustedActivationAdminPlan, CanonicalTextEscapesOnlyQuotesBackslashesAndControls) {
    TrustedActivationAdminPlan plan = fixtures::samplePlan();
    plan.adminCodeIdentity = "q\"b\\t\tn\nc\x01\x1f/\xC3\xA9\x7f";
    plan.appArtifact.helperCodeIdentity = "\b\f\r";
    ASSERT_EQ(validatedPlanDigest(plan), plan.canonicalDigest());
    const std::string canonical = OrvelCanonicalJSON::canonicalString(plan.canonicalObject());
    EXPECT_NE(canonical.find(std::string("\"adminCodeIdentity\":\"q\\\"b\\\\t\\tn\\nc\\u0001\\u001f/\xC3\xA9\x7f\",")),
              std::string::npos)
        << canonical;
    EXPECT_NE(canonical.find("\"helperCodeIdentity\":\"\\b\\f\\r\""), std::string::npos) << canonical;
    EXPECT_EQ(plan.canonicalDigest(), platform::crypto::Sha256::hex(std::string_view(canonical)));
}

// Every one of the sixteen digest members of the plan admits only 64 lowercase hexadecimal characters.
TEST(TrustedActivationAdminPlan, EveryDigestMemberMustBeLowercaseSixtyFourHex) {
    using Member = std::string TrustedActivationAdminPlan::*;
    const std::vector<Member> planDigests = {
        &TrustedActivationAdminPlan::verificationEvidenceDigest, &TrustedActivationAdminPlan::adminCodeDigest,
        &TrustedActivationAdminPlan::hostBindingDigest, &TrustedActivationAdminPlan::accountBindingDigest,
        &TrustedActivationAdminPlan::namespaceDigest, &TrustedActivationAdminPlan::compatibilitySourceInventoryDigest,
        &TrustedActivationAdminPlan::targetEnrollmentDigest, &TrustedActivationAdminPlan::authoritySnapshotDigest,
        &TrustedActivationAdminPlan::currentViewHash, &TrustedActivationAdminPlan::cartridgeBindingDigest,
        &TrustedActivationAdminPlan::cartridgeHeaderDigest,
        &TrustedActivationAdminPlan::cartridgeBackingIdentityDigest};
    using ArtifactMember = std::string TrustedBuildIdentity::*;
    const std::vector<ArtifactMember> artifactDigests = {
        &TrustedBuildIdentity::appCodeDigest, &TrustedBuildIdentity::helperCodeDigest,
        &TrustedBuildIdentity::fsKitCodeDigest, &TrustedBuildIdentity::verifierCodeDigest};
    const std::vector<std::function<void(std::string&)>> breakings = {
        [](std::string& d) { d[10] = 'A'; }, [](std::string& d) { d.pop_back(); },
        [](std::string& d) { d += "a"; }, [](std::string& d) { d[0] = 'g'; }};
    const auto expectMalformed = [](const TrustedActivationAdminPlan& plan) {
        EXPECT_EQ(activationAdminRecordsError([&] { validatedPlanDigest(plan); }),
                  TrustedActivationAdminError::invalidAdmission("activation plan is malformed"));
    };
    for (std::size_t m = 0; m < planDigests.size(); ++m)
        for (std::size_t b = 0; b < breakings.size(); ++b) {
            SCOPED_TRACE("plan member " + std::to_string(m) + " breaking " + std::to_string(b));
            TrustedActivationAdminPlan plan = fixtures::samplePlan();
            breakings[b](plan.*planDigests[m]);
            expectMalformed(plan);
        }
    for (std::size_t m = 0; m < artifactDigests.size(); ++m)
        for (std::size_t b = 0; b < breakings.size(); ++b) {
            SCOPED_TRACE("artifact member " + std::to_string(m) + " breaking " + std::to_string(b));
            TrustedActivationAdminPlan plan = fixtures::samplePlan();
            breakings[b](plan.appArtifact.*artifactDigests[m]);
            expectMalformed(plan);
        }
}

struct ActivationAdminPlanRuleCase {
    std::string name;
    std::function<void(TrustedActivationAdminPlan&)> change;
    bool valid;
};

class TrustedActivationAdminPlanRules : public ::testing::TestWithParam<ActivationAdminPlanRuleCase> {};

TEST_P(TrustedActivationAdminPlanRules, ValidatesEachRule) {
    TrustedActivationAdminPlan plan = fixtures::samplePlan();
    GetParam().change(plan);
    if (GetParam().valid) {
        EXPECT_EQ(validatedPlanDigest(plan), plan.canonicalDigest());
    } else {
        EXPECT_EQ(activationAdminRecordsError([&] { validatedPlanDigest(plan); }),
                  TrustedActivationAdminError::invalidAdmission("activation plan is malformed"));
    }
}

using PlanT = TrustedActivationAdminPlan;
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAdminPlanRules,
    ::testing::Values(
        ActivationAdminPlanRuleCase{"activationIdNotUUID", [](PlanT& p) { p.activationID = "activation-1"; }, false},
        ActivationAdminPlanRuleCase{"activationIdUppercase",
                                    [](PlanT& p) { p.activationID = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, true},
        ActivationAdminPlanRuleCase{"activationIdNoHyphens",
                                    [](PlanT& p) { p.activationID = "0f8fad5bd9cb469fa16570867728950e"; }, false},
        ActivationAdminPlanRuleCase{"activationIdTrailingLF",
                                    [](PlanT& p) { p.activationID += "\n"; }, false},
        ActivationAdminPlanRuleCase{"volumeUUIDBroken",
                                    [](PlanT& p) { p.cartridgeVolumeUUID = "7c9e6679-7425-40de-944b-e07fc1f90aeg"; },
                                    false},
        ActivationAdminPlanRuleCase{"uppercaseDigest",
                                    [](PlanT& p) { p.hostBindingDigest = std::string(64, 'A'); }, false},
        ActivationAdminPlanRuleCase{"shortDigest",
                                    [](PlanT& p) { p.currentViewHash = std::string(63, 'a'); }, false},
        ActivationAdminPlanRuleCase{"digestTrailingLF",
                                    [](PlanT& p) { p.verificationEvidenceDigest += "\n"; }, false},
        ActivationAdminPlanRuleCase{"artifactDigest",
                                    [](PlanT& p) { p.appArtifact.verifierCodeDigest = "x"; }, false},
        ActivationAdminPlanRuleCase{"backingDigest",
                                    [](PlanT& p) { p.cartridgeBackingIdentityDigest = ""; }, false},
        ActivationAdminPlanRuleCase{"byteCount4096", [](PlanT& p) { p.cartridgeByteCount = 4096; }, true},
        ActivationAdminPlanRuleCase{"byteCount0", [](PlanT& p) { p.cartridgeByteCount = 0; }, false},
        ActivationAdminPlanRuleCase{"byteCount4095", [](PlanT& p) { p.cartridgeByteCount = 4095; }, false},
        ActivationAdminPlanRuleCase{"byteCount4097", [](PlanT& p) { p.cartridgeByteCount = 4097; }, false},
        ActivationAdminPlanRuleCase{"byteCount6144", [](PlanT& p) { p.cartridgeByteCount = 6144; }, false},
        ActivationAdminPlanRuleCase{"byteCountNegative", [](PlanT& p) { p.cartridgeByteCount = -4096; }, false},
        ActivationAdminPlanRuleCase{"blockSize512", [](PlanT& p) { p.cartridgeBlockSize = 512; }, false},
        ActivationAdminPlanRuleCase{"protocolFloor3", [](PlanT& p) { p.protocolFloor = 3; }, false},
        ActivationAdminPlanRuleCase{"storeSchema1", [](PlanT& p) { p.protectedStoreSchemaVersion = 1; }, false},
        ActivationAdminPlanRuleCase{"generation128", [](PlanT& p) { p.generationID = std::string(128, 'g'); },
                                    true},
        ActivationAdminPlanRuleCase{"generation129", [](PlanT& p) { p.generationID = std::string(129, 'g'); },
                                    false},
        ActivationAdminPlanRuleCase{"generationSlash", [](PlanT& p) { p.generationID = "gen/1"; }, false},
        ActivationAdminPlanRuleCase{"generationSpace", [](PlanT& p) { p.generationID = "gen 1"; }, false},
        ActivationAdminPlanRuleCase{"generationEmpty", [](PlanT& p) { p.generationID = ""; }, false},
        ActivationAdminPlanRuleCase{"adminIdentity255",
                                    [](PlanT& p) { p.adminCodeIdentity = std::string(255, 'i'); }, true},
        ActivationAdminPlanRuleCase{"adminIdentity256",
                                    [](PlanT& p) { p.adminCodeIdentity = std::string(256, 'i'); }, false},
        ActivationAdminPlanRuleCase{"adminIdentityEmpty", [](PlanT& p) { p.adminCodeIdentity.clear(); }, false},
        // 255 user-perceived characters of two bytes each pass; the count is not in bytes.
        ActivationAdminPlanRuleCase{"adminIdentity255Graphemes",
                                    [](PlanT& p) {
                                        p.adminCodeIdentity.clear();
                                        for (int i = 0; i < 255; ++i) p.adminCodeIdentity += "\xC3\xA9";
                                    },
                                    true},
        // Text that is not well-formed UTF-8 has no characters to count.
        ActivationAdminPlanRuleCase{"adminIdentityIllFormedUtf8",
                                    [](PlanT& p) { p.adminCodeIdentity = "com.vorne\xFF"; }, false},
        ActivationAdminPlanRuleCase{"appBuildIllFormedUtf8",
                                    [](PlanT& p) { p.appArtifact.appBuild = "2026.\xC3"; }, false},
        ActivationAdminPlanRuleCase{"appBuild64", [](PlanT& p) { p.appArtifact.appBuild = std::string(64, '1'); },
                                    true},
        ActivationAdminPlanRuleCase{"appBuild65", [](PlanT& p) { p.appArtifact.appBuild = std::string(65, '1'); },
                                    false},
        ActivationAdminPlanRuleCase{"appBuildEmpty", [](PlanT& p) { p.appArtifact.appBuild.clear(); }, false},
        ActivationAdminPlanRuleCase{"helperIdentityEmpty", [](PlanT& p) { p.appArtifact.helperCodeIdentity.clear(); },
                                    false},
        ActivationAdminPlanRuleCase{"fsKitIdentityEmpty", [](PlanT& p) { p.appArtifact.fsKitCodeIdentity.clear(); },
                                    false},
        ActivationAdminPlanRuleCase{"domainFlagUnchecked",
                                    [](PlanT& p) { p.compatibilityDomainWasPresent = false; }, true}),
    [](const ::testing::TestParamInfo<ActivationAdminPlanRuleCase>& info) { return info.param.name; });

struct ActivationAdminDeviceCase {
    std::string name;
    std::function<void(TrustedActivationDeviceProbe&)> change;
    bool valid;
};

class TrustedActivationAttachedDeviceRules : public ::testing::TestWithParam<ActivationAdminDeviceCase> {};

TEST_P(TrustedActivationAttachedDeviceRules, ChecksTheDeviceIsThePlansCartridge) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    TrustedActivationDeviceProbe device = fixtures::sampleDevice(plan);
    GetParam().change(device);
    if (GetParam().valid) {
        EXPECT_NO_THROW(validateAttachedDevice(device, plan));
    } else {
        EXPECT_EQ(activationAdminRecordsError([&] { validateAttachedDevice(device, plan); }),
                  TrustedActivationAdminError::invalidAdmission("attached device identity is mismatched"));
    }
}

using DeviceT = TrustedActivationDeviceProbe;
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationAttachedDeviceRules,
    ::testing::Values(
        ActivationAdminDeviceCase{"sample", [](DeviceT&) {}, true},
        ActivationAdminDeviceCase{"uuidOtherCase",
                                  [](DeviceT& d) { d.cartridgeVolumeUUID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; },
                                  true},
        ActivationAdminDeviceCase{"loop0", [](DeviceT& d) { d.bsdWholeDisk = "/dev/loop0"; }, true},
        ActivationAdminDeviceCase{"partition", [](DeviceT& d) { d.bsdWholeDisk = "/dev/loop7p1"; }, false},
        ActivationAdminDeviceCase{"darwinDisk", [](DeviceT& d) { d.bsdWholeDisk = "/dev/disk7"; }, false},
        ActivationAdminDeviceCase{"trailingLF", [](DeviceT& d) { d.bsdWholeDisk = "/dev/loop7\n"; }, false},
        ActivationAdminDeviceCase{"noNumber", [](DeviceT& d) { d.bsdWholeDisk = "/dev/loop"; }, false},
        ActivationAdminDeviceCase{"identityDigest", [](DeviceT& d) { d.deviceIdentityDigest = std::string(64, 'G'); },
                                  false},
        ActivationAdminDeviceCase{"otherUUID",
                                  [](DeviceT& d) { d.cartridgeVolumeUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae8"; },
                                  false},
        ActivationAdminDeviceCase{"binding", [](DeviceT& d) { d.cartridgeBindingDigest = std::string(64, '0'); },
                                  false},
        ActivationAdminDeviceCase{"header", [](DeviceT& d) { d.headerDigest = std::string(64, '0'); }, false},
        ActivationAdminDeviceCase{"backingCase",
                                  [](DeviceT& d) {
                                      d.backingIdentityDigest =
                                          "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
                                  },
                                  false},
        ActivationAdminDeviceCase{"byteCount", [](DeviceT& d) { d.byteCount += 4096; }, false},
        ActivationAdminDeviceCase{"blockSize", [](DeviceT& d) { d.blockSize = 512; }, false}),
    [](const ::testing::TestParamInfo<ActivationAdminDeviceCase>& info) { return info.param.name; });

TEST(TrustedActivationRollbackAuthorization, AbsentMountIdentityIsNeitherReadNorWritten) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const TrustedActivationRollbackAuthorization authorization =
        fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::retryRollbackRequired, 1000);
    const Json encoded = authorization.encode();
    EXPECT_FALSE(encoded.contains("mountIdentityDigest"));
    EXPECT_EQ(encoded.size(), 11U);
    EXPECT_EQ(encoded.at("action"), "retry-rollback-required");
    EXPECT_EQ(TrustedActivationRollbackAuthorization::decode(JsonView(encoded)), authorization);

    Json withNull = encoded;
    withNull["mountIdentityDigest"] = nullptr;
    withNull["futureKey"] = 7;
    EXPECT_EQ(TrustedActivationRollbackAuthorization::decode(JsonView(withNull)), authorization);

    TrustedActivationRollbackAuthorization mounted = authorization;
    mounted.mountIdentityDigest = fixtures::digestOf('9');
    const Json mountedJson = mounted.encode();
    EXPECT_EQ(TrustedActivationRollbackAuthorization::decode(JsonView(mountedJson)), mounted);

    Json wrongType = encoded;
    wrongType["mountIdentityDigest"] = 5;
    EXPECT_THROW(TrustedActivationRollbackAuthorization::decode(JsonView(wrongType)), JsonError);
    Json unknownAction = encoded;
    unknownAction["action"] = "Deactivate";
    EXPECT_THROW(TrustedActivationRollbackAuthorization::decode(JsonView(unknownAction)), JsonError);
}

struct ActivationAdminAuthorizationCase {
    std::string name;
    std::function<void(TrustedActivationRollbackAuthorization&)> change;
    std::int64_t nowMs;
    bool valid;
};

class TrustedActivationRollbackAuthorizationRules
    : public ::testing::TestWithParam<ActivationAdminAuthorizationCase> {};

TEST_P(TrustedActivationRollbackAuthorizationRules, AppliesFormBindingAndClock) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    TrustedActivationRollbackAuthorization authorization =
        fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::deactivate, 1'000'000);
    GetParam().change(authorization);
    const auto check = [&] {
        authorization.validateForAction(TrustedActivationRollbackAction::deactivate, plan, planDigest,
                                        GetParam().nowMs);
    };
    if (GetParam().valid) {
        EXPECT_NO_THROW(check());
    } else {
        EXPECT_EQ(activationAdminRecordsError(check), TrustedActivationAdminError::invalidAdmission(
                                                          "rollback authorization is malformed, stale, or mismatched"));
    }
}

using AuthT = TrustedActivationRollbackAuthorization;
constexpr std::int64_t activationAdminInt64Max = std::numeric_limits<std::int64_t>::max();
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedActivationRollbackAuthorizationRules,
    ::testing::Values(
        ActivationAdminAuthorizationCase{"sample", [](AuthT&) {}, 1'000'000, true},
        ActivationAdminAuthorizationCase{"lastMillisecond", [](AuthT&) {}, 1'059'999, true},
        ActivationAdminAuthorizationCase{"expired", [](AuthT&) {}, 1'060'000, false},
        ActivationAdminAuthorizationCase{"notYetIssued", [](AuthT&) {}, 999'999, false},
        ActivationAdminAuthorizationCase{"fiveMinutes", [](AuthT& a) { a.expiresAtMs = 1'300'000; }, 1'000'000,
                                         true},
        ActivationAdminAuthorizationCase{"overFiveMinutes", [](AuthT& a) { a.expiresAtMs = 1'300'001; }, 1'000'000,
                                         false},
        ActivationAdminAuthorizationCase{"issuedAtZero",
                                         [](AuthT& a) {
                                             a.issuedAtMs = 0;
                                             a.expiresAtMs = 100;
                                         },
                                         50, false},
        ActivationAdminAuthorizationCase{"extremeTimes",
                                         [](AuthT& a) {
                                             a.issuedAtMs = 1;
                                             a.expiresAtMs = activationAdminInt64Max;
                                         },
                                         activationAdminInt64Max - 1, false},
        ActivationAdminAuthorizationCase{"schema2", [](AuthT& a) { a.schemaVersion = 2; }, 1'000'000, false},
        ActivationAdminAuthorizationCase{"kind", [](AuthT& a) { a.kind = "quillbank-rollback"; }, 1'000'000, false},
        ActivationAdminAuthorizationCase{"action",
                                         [](AuthT& a) { a.action = TrustedActivationRollbackAction::recoverPoisoned; },
                                         1'000'000, false},
        ActivationAdminAuthorizationCase{"activation",
                                         [](AuthT& a) { a.activationID = "0f8fad5b-d9cb-469f-a165-70867728950f"; },
                                         1'000'000, false},
        ActivationAdminAuthorizationCase{"planDigest", [](AuthT& a) { a.planDigest = std::string(64, '0'); },
                                         1'000'000, false},
        ActivationAdminAuthorizationCase{"snapshot",
                                         [](AuthT& a) { a.authoritySnapshotDigest = std::string(64, '0'); },
                                         1'000'000, false},
        ActivationAdminAuthorizationCase{"keyWithColon", [](AuthT& a) { a.authorityKeyID = "key:1"; }, 1'000'000,
                                         false},
        ActivationAdminAuthorizationCase{"authorizationDigest", [](AuthT& a) { a.authorizationDigest += "\n"; },
                                         1'000'000, false},
        ActivationAdminAuthorizationCase{"signature63",
                                         [](AuthT& a) {
                                             a.authoritySignature = platform::encoding::base64Encode(
                                                 platform::crypto::Bytes(63, 1));
                                         },
                                         1'000'000, false},
        ActivationAdminAuthorizationCase{"signatureNotBase64", [](AuthT& a) { a.authoritySignature = "!!"; },
                                         1'000'000, false}),
    [](const ::testing::TestParamInfo<ActivationAdminAuthorizationCase>& info) { return info.param.name; });

// The signature is standard Base64 of exactly 64 bytes: the "+" and "/"
// alphabet, "=" padding, no white space or line breaks anywhere.
TEST(TrustedActivationRollbackAuthorization, SignatureIsStrictStandardBase64OfSixtyFourBytes) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const std::string planDigest = validatedPlanDigest(plan);
    const auto encodedBytes = [](std::size_t count, std::uint8_t fill) {
        return platform::encoding::base64Encode(platform::crypto::Bytes(count, fill));
    };
    // 0xfb bytes encode to "+/v7" groups, so the standard alphabet's two
    // symbols both occur.
    const std::string signature = encodedBytes(64, 0xfb);
    ASSERT_EQ(signature.size(), 88U);
    ASSERT_EQ(signature.substr(0, 4), "+/v7");
    ASSERT_EQ(signature.substr(86), "==");
    std::string urlSafe = signature;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    struct SignatureCase {
        std::string name;
        std::string text;
        bool valid;
    };
    const std::vector<SignatureCase> cases = {
        {"sixtyFour", signature, true},
        {"sixtyFourOtherBytes", encodedBytes(64, 0x00), true},
        {"sixtyThree", encodedBytes(63, 0xfb), false},
        {"sixtyFive", encodedBytes(65, 0xfb), false},
        {"sixtySixUnpadded", encodedBytes(66, 0xfb), false},
        {"paddingLeftOut", signature.substr(0, 86), false},
        {"onePaddingLeftOut", signature.substr(0, 87), false},
        {"urlSafeAlphabet", urlSafe, false},
        {"trailingLineFeed", signature + "\n", false},
        {"lineBreakInside", signature.substr(0, 76) + "\n" + signature.substr(76), false},
        {"leadingSpace", " " + signature, false},
        {"paddingInside", signature.substr(0, 42) + "==" + signature.substr(44), false},
        {"empty", "", false},
    };
    for (const SignatureCase& signatureCase : cases) {
        SCOPED_TRACE(signatureCase.name);
        TrustedActivationRollbackAuthorization authorization =
            fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::deactivate, 1'000'000);
        authorization.authoritySignature = signatureCase.text;
        const auto check = [&] {
            authorization.validateForAction(TrustedActivationRollbackAction::deactivate, plan, planDigest, 1'000'000);
        };
        if (signatureCase.valid) {
            EXPECT_NO_THROW(check());
        } else {
            EXPECT_EQ(activationAdminRecordsError(check),
                      TrustedActivationAdminError::invalidAdmission(
                          "rollback authorization is malformed, stale, or mismatched"));
        }
    }
}

TEST(TrustedActivationAdminRecords, RecordsRoundTripAndRequireEveryKey) {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const TrustedProtectedActivationAdmission admission = fixtures::sampleAdmission(plan, fixtures::digestOf('2'));
    const TrustedActivationDeviceProbe device = fixtures::sampleDevice(plan);
    const TrustedActivationMountReceipt receipt = fixtures::sampleMountReceipt(plan, admission, device);

    const Json planJson = plan.encode();
    const Json admissionJson = admission.encode();
    const Json deviceJson = device.encode();
    const Json receiptJson = receipt.encode();
    EXPECT_EQ(TrustedActivationAdminPlan::decode(JsonView(planJson)), plan);
    EXPECT_EQ(TrustedProtectedActivationAdmission::decode(JsonView(admissionJson)), admission);
    EXPECT_EQ(TrustedActivationDeviceProbe::decode(JsonView(deviceJson)), device);
    EXPECT_EQ(TrustedActivationMountReceipt::decode(JsonView(receiptJson)), receipt);
    EXPECT_EQ(admission.encode().size(), 12U);
    EXPECT_EQ(device.encode().size(), 8U);
    EXPECT_EQ(receipt.encode().size(), 15U);
    EXPECT_EQ(admission.admissionOperationID.size(), 57U);

    for (const auto& [key, value] : receiptJson.items()) {
        Json missing = receipt.encode();
        missing.erase(key);
        EXPECT_THROW(TrustedActivationMountReceipt::decode(JsonView(missing)), JsonError) << key;
        Json wrongType = receipt.encode();
        wrongType[key] = 1;
        EXPECT_THROW(TrustedActivationMountReceipt::decode(JsonView(wrongType)), JsonError) << key;
    }
    for (const auto& [key, value] : admissionJson.items()) {
        Json missing = admission.encode();
        missing.erase(key);
        EXPECT_THROW(TrustedProtectedActivationAdmission::decode(JsonView(missing)), JsonError) << key;
    }
    Json fractional = device.encode();
    fractional["byteCount"] = 4096.5;
    EXPECT_THROW(TrustedActivationDeviceProbe::decode(JsonView(fractional)), JsonError);
}

TEST(TrustedActivationAdminRecords, RawValuesAreExactAndDistinctPerEnumeration) {
    EXPECT_EQ(trustedActivationAdminStatus("verified-ready"), TrustedActivationAdminStatus::verifiedReady);
    EXPECT_EQ(trustedActivationAdminPhase("verified-ready"), std::nullopt);
    EXPECT_EQ(trustedActivationAdminPhase("verifiedReady"), TrustedActivationAdminPhase::verifiedReady);
    EXPECT_EQ(trustedActivationAdminStatus("verifiedReady"), std::nullopt);
    EXPECT_EQ(trustedActivationAdminPhase("Poisoned"), std::nullopt);
    EXPECT_EQ(rawValue(TrustedActivationAdminStatus::degradedPoisoned), "degraded-poisoned");
    EXPECT_EQ(rawValue(TrustedActivationAdminStatus::rollbackRequired), "rollback-required");
    EXPECT_EQ(rawValue(TrustedActivationAdminPhase::admissionAccepted), "admissionAccepted");
    EXPECT_EQ(rawValue(TrustedActivationRollbackAction::recoverPoisoned), "recover-poisoned");
    EXPECT_EQ(trustedActivationRollbackAction("retry-rollback-required"),
              TrustedActivationRollbackAction::retryRollbackRequired);

    ASSERT_EQ(allTrustedActivationAdminFailpoints.size(), 10U);
    EXPECT_EQ(allTrustedActivationAdminFailpoints.front(), TrustedActivationAdminFailpoint::beforeAdmission);
    EXPECT_EQ(allTrustedActivationAdminFailpoints.back(), TrustedActivationAdminFailpoint::afterActiveJournal);
    for (const auto point : allTrustedActivationAdminFailpoints)
        EXPECT_EQ(trustedActivationAdminFailpoint(rawValue(point)), point);
    EXPECT_EQ(rawValue(TrustedActivationAdminFailpoint::afterActiveReceiptBeforeActiveJournal),
              "afterActiveReceiptBeforeActiveJournal");
}

TEST(TrustedActivationAdminError, ComparesCaseAndPayloadAndDescribesItself) {
    using Error = TrustedActivationAdminError;
    EXPECT_EQ(Error::poisoned("a"), Error::poisoned("a"));
    EXPECT_NE(Error::poisoned("a"), Error::commandFailed("a"));
    EXPECT_NE(Error::poisoned("a"), Error::poisoned("b"));
    EXPECT_NE(Error::simulatedCrash(TrustedActivationAdminFailpoint::afterMount),
              Error::simulatedCrash(TrustedActivationAdminFailpoint::beforeMount));
    EXPECT_EQ(Error::simulatedCrash(TrustedActivationAdminFailpoint::afterMount).failpoint(),
              TrustedActivationAdminFailpoint::afterMount);
    EXPECT_STREQ(Error::rollbackFailed("undo failed").what(), "undo failed");
    EXPECT_STREQ(Error::executorDisabled().what(), "activation executor is disabled");
    EXPECT_STREQ(Error::lockUnavailable().what(), "activation lock is unavailable");
    EXPECT_STREQ(Error::simulatedCrash(TrustedActivationAdminFailpoint::afterAttach).what(),
                 "simulated crash at afterAttach");
    EXPECT_NE(Error::executorDisabled(), Error::lockUnavailable());
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_admin_records_tests
