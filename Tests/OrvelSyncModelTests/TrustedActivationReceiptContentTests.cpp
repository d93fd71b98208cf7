/*
 * Checks the content rules for activation receipts, one receipt at a time. A fixture supplies a
 * manifest, the expected values, a current time and a matching set of receipts, built for a domain
 * that is present or absent. The tests first show that the untouched receipts are accepted, then
 * alter one member and encode the object canonically again, then damage the encoding itself. The
 * helper checkReceipt turns the verifier's exception into an optional, so that acceptance and
 * refusal can be compared in the same way. The last test covers the small functions that read
 * typed members.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"

namespace orvel::sync_model::trusted_activation_receipt_content_tests {
namespace {

using Json = platform::json::Json;
using platform::crypto::Bytes;
using platform::crypto::toBytes;
using platform::crypto::toString;
using receipt_fixtures::ActivationFixture;
using receipt_fixtures::canonical;
using receipt_fixtures::makeActivationFixture;
using R = TrustedActivationReceiptSet;
using V = TrustedActivationReceiptVerifier;
using Error = TrustedActivationReceiptError;

// The error of checking one receipt, or none when it is accepted.
std::optional<Error> checkReceipt(const ActivationFixture& f, std::string_view name, const Bytes& bytes) {
    // Only the receipt error is turned into a result. An exception of another type passes through
    // and fails the test, so it cannot be mistaken for a refusal.
    try {
        // Manifest, expected values and time are read from the fixture at this moment, so changes
        // made to it beforehand count.
        V::verifyReceipt(name, bytes, f.manifest, f.expected(), f.nowMs);
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// Used only for failure messages, where an accepted receipt needs a visible text as well.
std::string describe(const std::optional<Error>& e) { return e ? e->description() : "<accepted>"; }

TEST(TrustedActivationReceiptContent, EveryReceiptOfBothFixturesIsAccepted) {
    // The two fixtures differ in the form of the compatibilityUnmounted receipt: a removal when
    // the domain is present, a never-present observation when it is absent.
    for (const bool present : {true, false}) {
        const auto f = makeActivationFixture(present);
        for (const auto& [name, bytes] : f.receipts()) {
            // The second check runs only when the expectation fails, since the message is not
            // evaluated otherwise.
            EXPECT_FALSE(checkReceipt(f, name, bytes)) << name << ": " << describe(checkReceipt(f, name, bytes));
        }
    }
}

TEST(TrustedActivationReceiptContent, RefusesEachDeviationWithItsText) {
    struct Case {
        std::string name;
        std::string file;
        // Gets the receipt to alter and the fixture, from which it takes bounds such as the issue
        // time and the current time.
        std::function<void(Json&, ActivationFixture&)> mutate;
        // Error::invalid("") is a marker here and means that the altered receipt must still be
        // accepted.
        Error error;
        // Rows that end in false use the fixture for an absent domain; the others rely on this
        // default.
        bool domainPresent = true;
    };
    const auto wrongSchema = [](std::string_view file) {
        return Error::invalid("activation receipt has wrong schema or activation ID: " + std::string(file));
    };
    const auto notExact = [](std::string_view file) {
        return Error::invalid("activation receipt fields are not exact: " + std::string(file));
    };
    const std::string attest(R::authorityAttestation);
    const std::string mount(R::mountAdmission);
    const std::string device(R::cartridgeDeviceAdmission);
    const std::string compat(R::compatibilityUnmounted);
    const std::string attested(V::attestedAtMsKey);
    const Error attestMismatch = Error::bindingMismatch("authority attestation is not current or bound");
    // The rows also fix the order of the checks. An empty object is reported for its schema and
    // not for its missing fields, so schema and activation ID come first, then the exact set of
    // fields, then the binding. Types are strict: true and "1" do not pass as schema 1, nor does 1
    // pass for readWrite. The attestation time may equal the issue time or the current time, but
    // one millisecond outside either end is refused.
    const std::vector<Case> cases = {
        {"empty object", attest, [](Json& j, ActivationFixture&) { j = Json::object(); }, wrongSchema(attest)},
        {"schema true", attest, [](Json& j, ActivationFixture&) { j["schemaVersion"] = true; }, wrongSchema(attest)},
        {"schema as text", attest, [](Json& j, ActivationFixture&) { j["schemaVersion"] = "1"; }, wrongSchema(attest)},
        {"schema 2", attest, [](Json& j, ActivationFixture&) { j["schemaVersion"] = 2; }, wrongSchema(attest)},
        {"other activation", attest,
         [](Json& j, ActivationFixture&) { j["activationID"] = "7d4f6a10-2b3c-4d5e-8f90-a1b2c3d4e5f7"; },
         wrongSchema(attest)},
        {"extra member", attest, [](Json& j, ActivationFixture&) { j["extra"] = 1; }, notExact(attest)},
        {"member missing", attest, [](Json& j, ActivationFixture&) { j.erase("authoritySnapshotDigest"); },
         notExact(attest)},
        {"kind of another receipt", attest,
         [](Json& j, ActivationFixture&) { j["kind"] = "quillbank-trusted-enrollment"; }, notExact(attest)},
        {"attested at issue", attest,
         [&](Json& j, ActivationFixture& f) { j[attested] = f.manifest.issuedAtMs; }, Error::invalid("")},
        {"attested now", attest, [&](Json& j, ActivationFixture& f) { j[attested] = f.nowMs; }, Error::invalid("")},
        {"attested before issue", attest,
         [&](Json& j, ActivationFixture& f) { j[attested] = f.manifest.issuedAtMs - 1; }, attestMismatch},
        {"attested after now", attest, [&](Json& j, ActivationFixture& f) { j[attested] = f.nowMs + 1; },
         attestMismatch},
        {"attested as text", attest, [&](Json& j, ActivationFixture& f) { j[attested] = std::to_string(f.nowMs); },
         attestMismatch},
        {"attestation of another host", attest,
         [](Json& j, ActivationFixture&) { j["hostBindingDigest"] = std::string(64, '0'); }, attestMismatch},
        {"head sequence off by one", attest, [](Json& j, ActivationFixture&) { j["headSequence"] = 43; },
         attestMismatch},
        {"enrollment of another account", std::string(R::enrollment),
         [](Json& j, ActivationFixture&) { j["accountBindingDigest"] = std::string(64, '0'); },
         Error::bindingMismatch("enrollment receipt is not bound")},
        {"migration into compatibility", std::string(R::migration),
         [](Json& j, ActivationFixture&) { j[std::string(V::targetModeKey)] = "compatibility"; },
         Error::bindingMismatch("migration receipt is not fail-closed and data preserving")},
        {"migration dropping user data", std::string(R::migration),
         [](Json& j, ActivationFixture&) { j["preserveUserData"] = false; },
         Error::bindingMismatch("migration receipt is not fail-closed and data preserving")},
        {"removal still present", compat,
         [](Json& j, ActivationFixture&) { j[std::string(V::afterPresentKey)] = true; },
         Error::bindingMismatch("Compatibility removal receipt is not bound")},
        {"removal nonce in upper case", compat,
         [](Json& j, ActivationFixture&) { j[std::string(V::removalNonceKey)] = std::string(64, 'A'); },
         Error::bindingMismatch("Compatibility removal receipt is not bound")},
        {"observation for a present domain", compat,
         [](Json& j, ActivationFixture& f) {
             // The receipt is taken whole from the other fixture, and its activation ID is then
             // set to this manifest's. It thereby passes the first check and is refused for its
             // fields.
             j = makeActivationFixture(false).receiptObjects.at(std::string(R::compatibilityUnmounted));
             j["activationID"] = f.manifest.activationID;
         },
         notExact(compat)},
        {"removal for an absent domain", compat,
         [](Json& j, ActivationFixture&) { j = makeActivationFixture(true).receiptObjects.at(std::string(R::compatibilityUnmounted)); },
         notExact(compat), false},
        {"observation seen present", compat, [](Json& j, ActivationFixture&) { j["observedPresent"] = true; },
         Error::bindingMismatch("Compatibility never-present observation is not current or bound"), false},
        {"observation in the future", compat,
         [](Json& j, ActivationFixture& f) { j[std::string(V::observedAtMsKey)] = f.nowMs + 1; },
         Error::bindingMismatch("Compatibility never-present observation is not current or bound"), false},
        {"cartridge of another genesis", std::string(R::cartridgeBinding),
         [](Json& j, ActivationFixture&) { j["genesisViewHint"] = std::string(64, '0'); },
         Error::bindingMismatch("cartridge receipt is not bound")},
        {"mount UUID in upper case", mount,
         [](Json& j, ActivationFixture& f) {
             // A UUID in upper case is still accepted, unlike the digests and the removal nonce,
             // which are refused in upper case. The cast is needed because toupper is undefined
             // for negative char values.
             std::string upper = f.manifest.cartridgeVolumeUUID;
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             j["volumeUUID"] = upper;
         },
         Error::invalid("")},
        {"mount readWrite 1", mount, [](Json& j, ActivationFixture&) { j["readWrite"] = 1; },
         Error::bindingMismatch("mount admission receipt is not bound")},
        {"mount window moved", mount,
         [](Json& j, ActivationFixture& f) { j["expiresAtMs"] = f.manifest.expiresAtMs + 1; },
         Error::bindingMismatch("mount admission receipt is not bound")},
        {"device block size 512", device, [](Json& j, ActivationFixture&) { j["blockSize"] = 512; },
         Error::bindingMismatch("cartridge/device admission is not bound")},
        {"device policy off by one character", device,
         [](Json& j, ActivationFixture&) { j["deviceIdentityPolicy"] = "iomedia-path+bsd-major-minor+backing-dev-inode-v2"; },
         Error::bindingMismatch("cartridge/device admission is not bound")},
        {"device auto-mounts", device,
         [](Json& j, ActivationFixture&) { j[std::string(V::noAutoMountKey)] = false; },
         Error::bindingMismatch("cartridge/device admission is not bound")},
        {"rollback digest in upper case", std::string(R::rollbackPlan),
         [](Json& j, ActivationFixture&) { j["compatibilityArtifactDigest"] = std::string(64, 'A'); },
         Error::bindingMismatch("rollback plan is not data preserving or bound")},
        {"rollback to another view", std::string(R::rollbackPlan),
         [](Json& j, ActivationFixture&) { j["recoveryViewHash"] = std::string(64, '0'); },
         Error::bindingMismatch("rollback plan is not data preserving or bound")},
    };
    for (const auto& c : cases) {
        // Each row gets its own fixture, because mutate may change it, and works on a copy of the
        // receipt.
        auto f = makeActivationFixture(c.domainPresent);
        Json object = f.receiptObjects.at(c.file);
        c.mutate(object, f);
        // Encoding canonically again makes sure that a refusal is due to the altered member and
        // not to the form of the bytes.
        const auto got = checkReceipt(f, c.file, canonical(object));
        if (c.error == Error::invalid("")) {
            EXPECT_FALSE(got) << c.name << ": " << describe(got);
        } else {
            // An accepted receipt yields an empty optional, which equals no error, so a missing
            // refusal fails here too.
            EXPECT_EQ(got, std::optional<Error>(c.error)) << c.name << ": " << describe(got);
        }
    }
}

// The starting point is a valid receipt, and the variants made from it keep its values, so what is
// refused is the form of the bytes alone.
TEST(TrustedActivationReceiptContent, RefusesBytesThatAreNotOneCanonicalObject) {
    const auto f = makeActivationFixture();
    const std::string file(R::enrollment);
    const std::string good = toString(f.receipts().at(file));
    std::string spaced = good;
    // Puts one space after the first colon, which changes nothing in the parsed object.
    spaced.insert(spaced.find(':') + 1, " ");
    std::string reordered = good;  // kind first: members out of order
    // Cuts out the kind member with its leading comma and puts it back right after the opening
    // brace. For example, {"a":1,"kind":"k","z":2} has its commas at 6 and 17, so the member is
    // the 10 characters between them and the result is {"kind":"k","a":1,"z":2}. This needs kind
    // to be neither the first nor the last member and its value to hold no comma.
    const auto kindAt = reordered.find(",\"kind\":");
    const auto kindEnd = reordered.find(',', kindAt + 1);
    const std::string kindMember = reordered.substr(kindAt + 1, kindEnd - kindAt - 1);
    reordered.erase(kindAt, kindEnd - kindAt);
    reordered.insert(1, kindMember + ",");
    std::string floatSchema = good;
    // The 17 characters replaced are the quoted name, the colon and the digit. The value 1.0
    // equals 1 as a number, so only a check of the encoding can tell them apart.
    floatSchema.replace(floatSchema.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1.0");

    const Error wrong = Error::invalid("activation receipt has wrong schema or activation ID: " + file);
    const Error malformed = Error::invalid("activation receipt is malformed: " + file);
    // Input that parses to an object or an array gets the schema error, even when only its
    // spacing, order or final newline is off. Bare numbers and strings, empty input, text that is
    // not JSON and an object with a repeated member count as malformed.
    const std::vector<std::pair<std::string, Error>> cases = {
        {"[]", wrong},          {"{}", wrong},          {spaced, wrong},  {reordered, wrong},
        {floatSchema, wrong},   {good + "\n", wrong},   {"not json", malformed},
        {"1", malformed},       {"\"text\"", malformed}, {"", malformed}, {"{\"a\":1,\"a\":1}", malformed},
    };
    for (const auto& [bytes, error] : cases) {
        EXPECT_EQ(checkReceipt(f, file, toBytes(bytes)), std::optional<Error>(error)) << bytes;
    }
    // The bytes are valid here, so the refusal rests on the receipt name alone.
    EXPECT_EQ(checkReceipt(f, "other.json", toBytes(good)), std::optional<Error>(Error::invalid("unknown activation receipt")));
}

TEST(TrustedActivationReceiptContent, MemberReaders) {
    // The two large numbers sit at the edges of the signed 64-bit range: neg is the lowest value
    // that fits, and big is one more than the highest.
    const Json object = platform::json::parseStrict(
        R"({"t":"x","b":true,"one":1,"neg":-9223372036854775808,"big":9223372036854775808,"f":1.5,"whole":2.0,"n":null})");
    EXPECT_EQ(V::stringField("t", object), "x");
    // The readers do not convert between types: true is not text, 1 is not a boolean, and true is
    // not an integer.
    EXPECT_FALSE(V::stringField("b", object));
    EXPECT_EQ(V::boolField("b", object), true);
    EXPECT_FALSE(V::boolField("one", object));
    EXPECT_EQ(V::int64Field("one", object), 1);
    EXPECT_EQ(V::int64Field("neg", object), INT64_MIN);
    // A number out of range gives no value instead of a wrapped or clamped one.
    EXPECT_FALSE(V::int64Field("big", object));
    EXPECT_FALSE(V::int64Field("f", object));
    // A number written with a fraction is accepted when it is whole, so 2.0 gives 2 while 1.5
    // gives nothing.
    EXPECT_EQ(V::int64Field("whole", object), 2);
    EXPECT_FALSE(V::int64Field("b", object));
    // A null member and an absent one both read as no value.
    EXPECT_FALSE(V::int64Field("n", object));
    EXPECT_FALSE(V::int64Field("absent", object));
    EXPECT_TRUE(V::isDigest(std::string(64, 'a')));
    // A trailing newline makes 65 characters and must not be overlooked, as can happen with a
    // pattern whose end anchor also matches before a final newline.
    EXPECT_FALSE(V::isDigest(std::string(64, 'a') + "\n"));
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_receipt_content_tests
