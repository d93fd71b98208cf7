/*
 * Checks how strictly the activation admin records are read from JSON, by decoding edited copies
 * of complete samples and looking at the error or at the record encoded again. One parameterized
 * suite puts every record kind through the same edits, with the decoder hidden behind a function
 * so that the tests need not know the type. The samples are built from one plan and refer to each
 * other's digests. A separate test edits the parts nested in a journal and checks that the error
 * names the path to the bad member.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::trusted_activation_admin_decoding_tests {
namespace {

namespace fixtures = test_support::activation_admin;

// One record kind: a complete sample in its JSON form, the keys it may omit,
// and a decoder that re-encodes what it read.
struct ActivationAdminDecodingRecord {
    std::string name;
    // It must hold the optional keys as well, since the tests edit only keys they find here; one
    // left out would go untested.
    platform::json::Json sample;
    std::set<std::string> optionalKeys;
    // Erases the record's type, so records of different types share one suite.
    std::function<platform::json::Json(const platform::json::Json&)> decodeAndEncode;
};

class TrustedActivationAdminDecoding : public ::testing::TestWithParam<ActivationAdminDecodingRecord> {
protected:
    using Json = platform::json::Json;
    using JsonError = platform::json::JsonError;

    // The JSON error of decoding `value`, or none when it decodes.
    static std::optional<JsonError::Case> decodingError(const Json& value) {
        // Only a JSON error is turned into a result. Another kind of exception leaves the function
        // and fails the test that called it.
        try {
            GetParam().decodeAndEncode(value);
        } catch (const JsonError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    }

    // A value of another JSON type than `value`.
    static Json otherJsonType(const Json& value) {
        // Each replacement is a near miss where there is one: a boolean becomes 1 and a number
        // becomes the text "7", so a decoder that converts between types is caught. Objects fall
        // through to a string.
        if (value.is_string()) return 7;
        if (value.is_boolean()) return 1;
        if (value.is_number()) return "7";
        return "x";
    }
};

// Every key is required with its own JSON type, except the optional ones,
// which read an absent key and null alike; unknown keys are ignored.
TEST_P(TrustedActivationAdminDecoding, EveryKeyTypedAndRequiredUnlessOptional) {
    const Json& sample = GetParam().sample;
    // The unedited sample must survive the round trip first, because the comparisons below take
    // its encoding as their measure.
    ASSERT_EQ(GetParam().decodeAndEncode(sample), sample);

    for (const auto& [key, value] : sample.items()) {
        SCOPED_TRACE(key);
        const bool optional = GetParam().optionalKeys.contains(key);
        // Each edit starts from a fresh copy, so a single key differs from the sample at a time.
        Json missing = sample;
        missing.erase(key);
        Json nulled = sample;
        nulled[key] = nullptr;
        Json retyped = sample;
        retyped[key] = otherJsonType(value);
        if (optional) {
            EXPECT_EQ(GetParam().decodeAndEncode(missing), missing);
            // The nulled record is compared with `missing`: a null is read as absent, and encoding
            // then leaves the key out instead of writing null back.
            EXPECT_EQ(GetParam().decodeAndEncode(nulled), missing);
        } else {
            // For a required key the two are told apart: an absent key is missing, while a null is
            // present with the wrong type.
            EXPECT_EQ(decodingError(missing), JsonError::Case::missingKey);
            EXPECT_EQ(decodingError(nulled), JsonError::Case::wrongType);
        }
        EXPECT_EQ(decodingError(retyped), JsonError::Case::wrongType);
    }

    Json extended = sample;
    extended["laterVersionKey"] = Json::object({{"nested", 1}});
    // The unknown key is dropped, not carried along, so the result equals the sample and not
    // `extended`.
    EXPECT_EQ(GetParam().decodeAndEncode(extended), sample);
    // The record itself must be an object: neither an array around a valid record nor a string
    // that holds JSON text is unwrapped.
    EXPECT_EQ(decodingError(Json::array({sample})), JsonError::Case::wrongType);
    EXPECT_EQ(decodingError(Json("{}")), JsonError::Case::wrongType);
}

// Integer members are signed 64-bit: both ends pass, one beyond either end
// and a fraction do not; an integral number written with a fraction part reads
// as that integer.
TEST_P(TrustedActivationAdminDecoding, IntegerMembersAreSigned64Bit) {
    const Json& sample = GetParam().sample;
    for (const auto& [key, value] : sample.items()) {
        // Records without integer members pass through the loop with nothing to check.
        if (!value.is_number_integer()) continue;
        SCOPED_TRACE(key);
        // Puts the number into the JSON as written, so that the parser meets its exact digits;
        // -9223372036854775809 has no 64-bit integer to be stored in beforehand. The old member is
        // erased first to avoid a repeated key, and the new one goes in right after the opening
        // brace: {"a":1,"b":2} with 4096.5 for "a" becomes {"a":4096.5,"b":2}. The comma after it
        // needs another member to follow.
        const auto decodeText = [&](const std::string& number) -> std::optional<JsonError::Case> {
            Json edited = sample;
            edited.erase(key);
            std::string text = edited.dump();
            text.insert(1, "\"" + key + "\":" + number + ",");
            return decodingError(platform::json::parseStrict(text));
        };
        EXPECT_EQ(decodeText("9223372036854775807"), std::nullopt);
        EXPECT_EQ(decodeText("-9223372036854775808"), std::nullopt);
        // One past 2^63 - 1; it would still fit an unsigned 64-bit integer, so the signed range
        // has to be checked.
        EXPECT_EQ(decodeText("9223372036854775808"), JsonError::Case::outOfRange);
        EXPECT_EQ(decodeText("-9223372036854775809"), JsonError::Case::outOfRange);
        EXPECT_EQ(decodeText("4096.5"), JsonError::Case::fractional);
        // The value decides and not the spelling: 4096.0 has no fractional part, unlike 4096.5
        // above.
        EXPECT_EQ(decodeText("4096.0"), std::nullopt);
        EXPECT_EQ(decodeText("true"), JsonError::Case::wrongType);
    }
}

// `Record` needs a static `decode` that takes a JsonView and an `encode` that gives JSON back.
template <class Record>
platform::json::Json activationAdminDecodeAndEncode(const platform::json::Json& value) {
    return Record::decode(platform::json::JsonView(value)).encode();
}

// The order matters, as later records are made from earlier ones: the admission takes the
// transition's receipt digest, and the mount takes the admission and the device.
std::vector<ActivationAdminDecodingRecord> activationAdminDecodingRecords() {
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const TrustedActivationCompatibilityTransition transition = fixtures::sampleTransition(plan);
    const TrustedProtectedActivationAdmission admission =
        fixtures::sampleAdmission(plan, transition.transitionReceiptDigest);
    const TrustedActivationDeviceProbe device = fixtures::sampleDevice(plan);
    const TrustedActivationMountReceipt mount = fixtures::sampleMountReceipt(plan, admission, device);
    TrustedActivationRollbackAuthorization authorization =
        fixtures::sampleRollbackAuthorization(plan, TrustedActivationRollbackAction::deactivate, 1'000'000);
    // Ties the authorization to the mount and makes sure its one optional key is in the sample.
    authorization.mountIdentityDigest = mount.mountIdentityDigest;

    // Every optional part is filled in, so that the suite can remove and null each of them in
    // turn.
    TrustedActivationAdminJournal journal;
    journal.planDigest = validatedPlanDigest(plan);
    journal.phase = TrustedActivationAdminPhase::poisoned;
    journal.admissionOperationID = expectedAdmissionOperationID(journal.planDigest);
    journal.compatibilityTransition = transition;
    journal.admission = admission;
    journal.device = device;
    journal.mount = mount;
    journal.failureDigest = fixtures::digestOf('e');

    // The third column lists the keys a record may omit. Six of the kinds have none, so a key
    // added to one of those is tested as required until it is listed here.
    return {
        {"plan", plan.encode(), {}, activationAdminDecodeAndEncode<TrustedActivationAdminPlan>},
        {"buildIdentity", plan.appArtifact.encode(), {}, activationAdminDecodeAndEncode<TrustedBuildIdentity>},
        {"transition", transition.encode(), {},
         activationAdminDecodeAndEncode<TrustedActivationCompatibilityTransition>},
        {"admission", admission.encode(), {}, activationAdminDecodeAndEncode<TrustedProtectedActivationAdmission>},
        {"device", device.encode(), {}, activationAdminDecodeAndEncode<TrustedActivationDeviceProbe>},
        {"mount", mount.encode(), {}, activationAdminDecodeAndEncode<TrustedActivationMountReceipt>},
        {"authorization", authorization.encode(), {"mountIdentityDigest"},
         activationAdminDecodeAndEncode<TrustedActivationRollbackAuthorization>},
        {"journal", journal.encode(),
         {"admissionOperationID", "compatibilityTransition", "admission", "device", "mount", "failureDigest"},
         activationAdminDecodeAndEncode<TrustedActivationAdminJournal>},
    };
}

INSTANTIATE_TEST_SUITE_P(Records, TrustedActivationAdminDecoding,
                         ::testing::ValuesIn(activationAdminDecodingRecords()),
                         [](const ::testing::TestParamInfo<ActivationAdminDecodingRecord>& info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits and underscores.
                             return info.param.name;
                         });

// A journal's nested parts are decoded as the records they are: a part that
// is not a complete record of its kind fails the whole journal.
TEST(TrustedActivationAdminJournalDecoding, NestedPartsAreWholeRecords) {
    using Json = platform::json::Json;
    using JsonError = platform::json::JsonError;
    const TrustedActivationAdminPlan plan = fixtures::samplePlan();
    const TrustedActivationCompatibilityTransition transition = fixtures::sampleTransition(plan);
    // This journal stops at an accepted admission, so device, mount and failure digest stay unset.
    TrustedActivationAdminJournal journal;
    journal.planDigest = validatedPlanDigest(plan);
    journal.phase = TrustedActivationAdminPhase::admissionAccepted;
    journal.admissionOperationID = expectedAdmissionOperationID(journal.planDigest);
    journal.compatibilityTransition = transition;
    journal.admission = fixtures::sampleAdmission(plan, transition.transitionReceiptDigest);
    const Json encoded = journal.encode();

    // One edit: the member `key` of the nested `part` is set to `value`, and decoding must fail
    // with `error`.
    struct NestedCase {
        std::string part;
        std::string key;
        Json value;
        JsonError::Case error;
    };
    // The last value is a double: 9223372036854775807.0 rounds to 2^63 and doubling gives 2^64, a
    // whole number too large for a signed 64-bit integer, so it is out of range and not
    // fractional.
    const std::vector<NestedCase> cases = {
        {"admission", "authorityDrained", nullptr, JsonError::Case::wrongType},
        {"admission", "expiresAtMs", 1.5, JsonError::Case::fractional},
        {"compatibilityTransition", "dataPreserving", "true", JsonError::Case::wrongType},
        {"compatibilityTransition", "schemaVersion", 9223372036854775807.0 * 2, JsonError::Case::outOfRange},
    };
    for (const NestedCase& nested : cases) {
        SCOPED_TRACE(nested.part + "." + nested.key);
        Json edited = encoded;
        edited[nested.part][nested.key] = nested.value;
        try {
            TrustedActivationAdminJournal::decode(platform::json::JsonView(edited));
            // Reached only when decoding threw nothing.
            ADD_FAILURE() << "decoded";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), nested.error);
            // The path starts at the journal, as in "$.admission.expiresAtMs", so the part's
            // decoder has to know where it is nested.
            EXPECT_EQ(error.path(), "$." + nested.part + "." + nested.key);
        }
    }
    // The journal may leave the admission out, but an empty object is not the same as leaving it
    // out: it is decoded as an admission and lacks the required keys.
    Json emptyPart = encoded;
    emptyPart["admission"] = Json::object();
    EXPECT_THROW(TrustedActivationAdminJournal::decode(platform::json::JsonView(emptyPart)), JsonError);
    // Phase names are matched with regard to case, so a capital first letter is refused.
    Json phaseOtherCase = encoded;
    phaseOtherCase["phase"] = "AdmissionAccepted";
    EXPECT_THROW(TrustedActivationAdminJournal::decode(platform::json::JsonView(phaseOtherCase)), JsonError);
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_admin_decoding_tests
