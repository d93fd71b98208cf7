/*
 * Runs the verifier over activation fixtures and compares the exact error, or the lack of one, for
 * each deviation from a valid set. A fixture is a model that is changed first and then rendered to
 * bytes, so a fault can be put in before signing or after it. verifyError turns the thrown error
 * into an optional value, which lets accepted and refused cases share one table. Several cases
 * carry two faults or keep the rest of the data consistent, and so pin down which check answers
 * first. The last test does the same for expectedBinding, which turns protected binding bytes into
 * the expectation that verify takes as input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::trusted_activation_receipt_verifier_tests {
namespace {

using Json = platform::json::Json;
using platform::crypto::Bytes;
using platform::crypto::toBytes;
using platform::crypto::toString;
using namespace receipt_fixtures;
using R = TrustedActivationReceiptSet;
using V = TrustedActivationReceiptVerifier;
using Error = TrustedActivationReceiptError;

// The bytes handed to the verifier, rendered from a fixture.
struct Inputs {
    // The fields stand in the order of the arguments of V::verify, and render fills them by
    // position. Moving a field means changing render too, since the first two have the same type
    // and a swap would still compile.
    Bytes signedManifest;
    Bytes keyring;
    std::map<std::string, Bytes> receipts;
    TrustedActivationExpectedBinding expected;
    // Milliseconds on the same scale as notBeforeMs and expiresAtMs of the manifest. The time is
    // passed in, so boundary cases can hit an exact millisecond.
    std::int64_t nowMs = 0;
};

// Takes a snapshot: the envelope, the keyring bytes and the expected binding are produced here,
// from the fixture as it is at this moment. Changes made to the fixture afterwards do not reach
// the returned bytes, which is why the table has one hook before this call and one after it.
Inputs render(const ActivationFixture& f) {
    return {f.signedManifestData(), f.keyringData(), f.receipts(), f.expected(), f.nowMs};
}

// Catches the verifier's own error type and nothing else. Another exception, such as a JSON error
// that was not translated, leaves this function and fails the test instead of passing for a
// refusal.
std::optional<Error> verifyError(const Inputs& in) {
    try {
        (void)V::verify(in.signedManifest, in.keyring, in.receipts, in.expected, in.nowMs);
    } catch (const Error& e) {
        return e;
    }
    // An empty result means that verify returned normally, so it stands for acceptance in the
    // tables below.
    return std::nullopt;
}

// Gives failure messages a readable text for both outcomes, since an empty optional has no
// description of its own.
std::string describe(const std::optional<Error>& e) { return e ? e->description() : "<accepted>"; }

// Replaces the first occurrence only. For repeated text such as a schemaVersion member, the
// pattern must therefore contain enough of its surroundings to pick the right one.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    // A pattern that no longer matches yields a marker naming it instead of the unchanged text.
    // Otherwise a case could go on with valid input while its name claims a fault.
    if (at == std::string::npos) return "<" + std::string(from) + " not found>";
    return text.replace(at, from.size(), to);
}

// Runs with the compatibility domain present and absent, because the flag must come through to the
// result in both states. The other comparisons tie the result to the signed manifest, the signing
// key ID and the keyring bytes.
TEST(TrustedActivationReceiptVerifier, AcceptsTheValidSetAndReportsWhatItProved) {
    for (const bool present : {true, false}) {
        const auto f = makeActivationFixture(present);
        const Inputs in = render(f);
        const auto v = V::verify(in.signedManifest, in.keyring, in.receipts, in.expected, in.nowMs);
        EXPECT_EQ(v.activationID, f.manifest.activationID);
        EXPECT_EQ(v.authorityKeyID, f.keyID);
        EXPECT_EQ(v.authorizationIssuedAtMs, f.manifest.issuedAtMs);
        EXPECT_EQ(v.authorizationNotBeforeMs, f.manifest.notBeforeMs);
        EXPECT_EQ(v.expiresAtMs, f.manifest.expiresAtMs);
        // The digest covers the keyring bytes exactly as passed in, not a parsed or reordered form
        // of them.
        EXPECT_EQ(v.keyringDigest, platform::crypto::Sha256::hex(in.keyring));
        EXPECT_EQ(v.artifactIdentity, f.manifest.artifactIdentity);
        EXPECT_EQ(v.receiptDigests, f.manifest.receiptDigests);
        EXPECT_EQ(v.compatibilityDomainWasPresent, present);
        // Only the length is fixed here: 64 characters is a SHA-256 digest in hex. That the value
        // depends on the keyring is shown by the next test.
        EXPECT_EQ(v.evidenceDigest.size(), 64u);
        // Pure: the same inputs give the same result.
        EXPECT_EQ(V::verify(in.signedManifest, in.keyring, in.receipts, in.expected, in.nowMs), v);
    }
}

// The signer and the manifest stay the same and one unused key is added, so a difference in the
// evidence digest can be traced to the keyring. Both calls must succeed, as a throw would end the
// test before the comparisons.
TEST(TrustedActivationReceiptVerifier, AnotherPinnedKeyringChangesBothDigests) {
    auto f = makeActivationFixture();
    const Inputs before = render(f);
    const auto first = V::verify(before.signedManifest, before.keyring, before.receipts, before.expected, before.nowMs);
    f.keyring["activation-authority-3"] = spkiBase64(signingKey("activation-authority-3"));
    const Inputs after = render(f);  // the host pinned the larger keyring
    const auto second = V::verify(after.signedManifest, after.keyring, after.receipts, after.expected, after.nowMs);
    EXPECT_NE(first.keyringDigest, second.keyringDigest);
    EXPECT_NE(first.evidenceDigest, second.evidenceDigest);
}

// Table of cases that each start from a fresh valid fixture. The expected error includes its text,
// so rewording a message in the verifier means changing it here as well.
TEST(TrustedActivationReceiptVerifier, RefusesEachSingleChangeWithItsError) {
    struct Case {
        std::string name;
        // Changes made here go into the manifest before it is signed, so the signature stays valid
        // and the check behind it is reached.
        std::function<void(ActivationFixture&)> model;  // before rendering
        // Changes made here act on finished bytes. The fixture is passed along so that a case can
        // build a new envelope from it and overwrite the rendered one.
        std::function<void(ActivationFixture&, Inputs&)> bytes;  // after rendering
        std::optional<Error> error;  // none: accepted
    };
    // These two do nothing and fill the hook that a case does not need. The hooks are called
    // without a check, and calling an empty std::function would throw.
    const auto none = [](ActivationFixture&) {};
    const auto keep = [](ActivationFixture&, Inputs&) {};
    // One message serves for a malformed keyring entry, too many keys, a digest that differs from
    // the pinned one and an absent signing key. The cases that expect it therefore build their
    // input so that the intended reason applies.
    const Error notAdmitted = Error::invalid("activation authority key is not admitted");
    const Error authorityFields = Error::invalid("activation manifest has invalid authority fields");
    const Error mismatch =
        Error::bindingMismatch("activation manifest does not match the signed artifact, host, account, or namespace");
    // Builds the message with the file name of the receipt, so the cases also check which receipt
    // is reported.
    const auto digestMismatch = [](std::string_view name) {
        return Error::invalid("activation receipt digest mismatch: " + std::string(name));
    };
    // Edits the keyring after rendering. The expected keyring digest was taken before that and
    // still belongs to the unedited bytes.
    const auto keyringText = [](Inputs& in, std::string_view from, std::string_view to) {
        in.keyring = toBytes(replaced(toString(in.keyring), from, to));
    };
    // Changes the content of a receipt and then recomputes the digests in the manifest. Without
    // the second step the digest comparison would refuse the receipt and the checks on its fields
    // would not be reached. The name is copied into the returned closure, which runs later than
    // this call.
    const auto bumpReceipt = [](std::string_view name, std::function<void(Json&)> change) {
        return [name = std::string(name), change](ActivationFixture& f) {
            change(f.receiptObjects.at(name));
            f.sealReceiptDigests();
        };
    };
    const std::vector<Case> cases = {
        {"valid", none, keep, std::nullopt},
        // The envelope.
        {"envelope not JSON", none, [](ActivationFixture&, Inputs& in) { in.signedManifest = toBytes("{"); },
         Error::invalid("signed activation manifest is malformed")},
        {"envelope without signature", none,
         [](ActivationFixture& f, Inputs& in) {
             // The member is removed from the object and the rest is rendered canonically again.
             // The form is thus in order, and the missing member is what makes the envelope
             // malformed.
             Json j = f.envelope().jsonObject();
             j.erase("authoritySignature");
             in.signedManifest = canonical(j);
         },
         Error::invalid("signed activation manifest is malformed")},
        {"envelope with a space", none,
         [](ActivationFixture&, Inputs& in) {
             // The closing brace in the pattern selects the schemaVersion at the end of the
             // envelope; the one inside the manifest is followed by another member. The content
             // stays the same and only the bytes differ.
             in.signedManifest = toBytes(replaced(toString(in.signedManifest), "\"schemaVersion\":1}", "\"schemaVersion\": 1}"));
         },
         Error::invalid("signed activation manifest must be exact canonical JSON")},
        {"envelope with a trailing line feed", none,
         [](ActivationFixture&, Inputs& in) { in.signedManifest.push_back('\n'); },
         Error::invalid("signed activation manifest must be exact canonical JSON")},
        {"envelope members in field order", none,
         [](ActivationFixture&, Inputs& in) {
             // Moves the last member to the front. The text without its tail still begins with a
             // brace, so substr(1) drops that brace before the new opening is put before it.
             // Members and values are unchanged, and only their order is refused.
             const std::string text = replaced(toString(in.signedManifest), ",\"schemaVersion\":1}", "}");
             in.signedManifest = toBytes("{\"schemaVersion\":1," + text.substr(1));
         },
         Error::invalid("signed activation manifest must be exact canonical JSON")},
        {"envelope with an extra member", none,
         [](ActivationFixture& f, Inputs& in) {
             // An unknown member is not a decoding failure, so the error is the one about exact
             // form and not the one about a malformed envelope. These bytes are themselves
             // rendered canonically, which shows that sorted, compact JSON alone is not enough.
             Json j = f.envelope().jsonObject();
             j["extra"] = 1;
             in.signedManifest = canonical(j);
         },
         Error::invalid("signed activation manifest must be exact canonical JSON")},
        {"envelope schema 2", [](ActivationFixture& f) { f.envelopeSchemaVersion = 2; }, keep,
         Error::invalid("unsupported signed activation manifest schema")},
        {"key ID with a colon", [](ActivationFixture& f) { f.keyID = "activation:1"; }, keep,
         Error::invalid("activation authority key ID is malformed")},
        {"key ID with a plus", [](ActivationFixture& f) { f.keyID = "activation+1"; }, keep,
         Error::invalid("activation authority key ID is malformed")},
        {"key ID of 129", [](ActivationFixture& f) { f.keyID = std::string(129, 'k'); }, keep,
         Error::invalid("activation authority key ID is malformed")},
        {"key ID of 128", [](ActivationFixture& f) {
             // Renames the signing key in both places and keeps the key itself. The ID at the
             // upper limit of 128 characters is then found in the keyring, and the set is
             // accepted; 129 characters are refused above.
             f.keyring.erase(f.keyID);
             f.keyID = std::string(128, 'k');
             f.keyring[f.keyID] = spkiBase64(signingKey(f.signingLabel));
         },
         keep, std::nullopt},
        // The keyring.
        {"keyring as an array", none, [](ActivationFixture&, Inputs& in) { in.keyring = toBytes("[]"); },
         Error::invalid("activation authority keyring is malformed")},
        {"keyring value not text", none,
         [](ActivationFixture&, Inputs& in) { in.keyring = toBytes("{\"activation-authority-1\":1}"); },
         Error::invalid("activation authority keyring is malformed")},
        {"keyring with a space", none,
         [&](ActivationFixture&, Inputs& in) { keyringText(in, "\":\"", "\": \""); }, notAdmitted},
        {"keyring of 33 keys",
         [](ActivationFixture& f) {
             // The fixture begins with two keys, so 31 more make 33, one above the limit. The
             // added keys are well formed, which leaves the count as the reason.
             for (int i = 0; i < 31; ++i) {
                 f.keyring["extra-" + std::to_string(i)] = spkiBase64(signingKey("extra-" + std::to_string(i)));
             }
         },
         keep, notAdmitted},
        {"keyring of 32 keys",
         [](ActivationFixture& f) {
             // The two keys of the fixture and 30 more make 32, the largest keyring that is
             // admitted.
             for (int i = 0; i < 30; ++i) {
                 f.keyring["extra-" + std::to_string(i)] = spkiBase64(signingKey("extra-" + std::to_string(i)));
             }
         },
         keep, std::nullopt},
        {"keyring name with a colon",
         [](ActivationFixture& f) { f.keyring["other:key"] = f.keyring.at("activation-authority-2"); }, keep,
         notAdmitted},
        {"keyring value without padding",
         [](ActivationFixture& f) {
             // An Ed25519 key in SPKI form has 44 bytes, which encode to 60 Base64 characters with
             // one equals sign at the end. Removing it leaves the key data intact, so lenient
             // decoding would still accept the value. The entry belongs to the key that does not
             // sign, so unused entries are checked too.
             auto& value = f.keyring.at("activation-authority-2");
             value.pop_back();
         },
         keep, notAdmitted},
        {"keyring value is an X25519 key",
         [](ActivationFixture& f) { f.keyring["activation-authority-2"] = OrvelSPKI::x25519SPKIDerBase64(Bytes(32, 9)); },
         keep, notAdmitted},
        {"keyring value is a bare raw key",
         [](ActivationFixture& f) {
             // The right key, but as its 32 raw bytes without the SPKI wrapping that names the
             // algorithm.
             const auto raw = platform::crypto::ed25519::publicKeyFor(signingKey("activation-authority-2"));
             f.keyring["activation-authority-2"] = platform::encoding::base64Encode(raw);
         },
         keep, notAdmitted},
        {"keyring without the signing key", [](ActivationFixture& f) { f.keyring.erase(f.keyID); }, keep,
         notAdmitted},
        {"empty keyring", [](ActivationFixture& f) { f.keyring.clear(); }, keep, notAdmitted},
        // A keyring shipped beside the receipts must be the pinned one.
        {"keyring other than the pinned one",
         [](ActivationFixture& f) {
             // The digest has to be taken before the key is added. The pin then describes the
             // smaller keyring, while the larger one is handed in.
             f.pinnedKeyringDigest = f.keyringDigest();
             f.keyring["activation-authority-3"] = spkiBase64(signingKey("activation-authority-3"));
         },
         keep, notAdmitted},
        {"signer outside the pinned keyring",
         [](ActivationFixture& f) {
             // Key ID, signature and keyring agree with each other here, and the signature would
             // verify against the keyring supplied with it. The pin taken from the former keyring
             // is what refuses the set.
             f.pinnedKeyringDigest = f.keyringDigest();
             f.keyID = "intruder";
             f.signingLabel = "intruder";
             f.keyring = {{"intruder", spkiBase64(signingKey("intruder"))}};
         },
         keep, notAdmitted},
        {"revoked key still in the keyring",
         [](ActivationFixture& f) {
             // Works on a copy: the pin is computed without the signing key, while the keyring
             // handed in still contains it.
             auto pinned = f.keyring;
             pinned.erase(f.keyID);
             f.pinnedKeyringDigest = platform::crypto::Sha256::hex(keyringData(pinned));
         },
         keep, notAdmitted},
        {"revoked key dropped from the keyring",
         [](ActivationFixture& f) {
             // Here the keyring and the pin agree, both without the key. The refusal therefore
             // comes from looking up the signing key ID, not from comparing digests.
             f.keyring.erase(f.keyID);
             f.pinnedKeyringDigest = f.keyringDigest();
         },
         keep, notAdmitted},
        {"no pinned keyring", none, [](ActivationFixture&, Inputs& in) { in.expected.authorityKeyringDigest.clear(); },
         notAdmitted},
        // The signature.
        {"signature of 63 bytes", none,
         [](ActivationFixture& f, Inputs& in) {
             // The shortened signature is encoded again and the envelope rendered canonically, so
             // it is valid Base64 in a valid envelope. Only its length, 63 bytes where Ed25519
             // uses 64, is at fault.
             auto envelope = f.envelope();
             auto raw = platform::encoding::base64Decode(envelope.authoritySignature);
             raw.pop_back();
             envelope.authoritySignature = platform::encoding::base64Encode(raw);
             in.signedManifest = envelope.canonicalData();
         },
         Error::invalid("activation authority signature is malformed")},
        {"signature not Base64", none,
         [](ActivationFixture& f, Inputs& in) {
             // A space and an exclamation mark are outside the Base64 alphabet, so this fails at
             // decoding, with the same error as a wrong length.
             auto envelope = f.envelope();
             envelope.authoritySignature = "not base64!";
             in.signedManifest = envelope.canonicalData();
         },
         Error::invalid("activation authority signature is malformed")},
        {"signature by the other key of the keyring", [](ActivationFixture& f) { f.signingLabel = "activation-authority-2"; },
         keep, Error::signatureInvalid()},
        {"signature over the envelope", none,
         [](ActivationFixture& f, Inputs& in) {
             // The right key signs the wrong message. The signed bytes are the envelope with its
             // earlier signature still in place, which is then overwritten by the new one.
             auto envelope = f.envelope();
             envelope.authoritySignature = signatureBase64(signingKey(f.signingLabel), envelope.canonicalData());
             in.signedManifest = envelope.canonicalData();
         },
         Error::signatureInvalid()},
        {"signature over the payload and a line feed", none,
         [](ActivationFixture& f, Inputs& in) {
             // One added byte at the end of the signed message is enough to refuse it, so the
             // payload is not trimmed before the check.
             auto envelope = f.envelope();
             Bytes payload = f.manifest.signingPayload();
             payload.push_back('\n');
             envelope.authoritySignature = signatureBase64(signingKey(f.signingLabel), payload);
             in.signedManifest = envelope.canonicalData();
         },
         Error::signatureInvalid()},
        {"manifest changed after signing", none,
         [](ActivationFixture& f, Inputs& in) {
             // The increased head also differs from the expected binding. That the signature error
             // is reported shows that the signature is checked before the binding.
             auto envelope = f.envelope();
             envelope.manifest.headSequence += 1;
             in.signedManifest = envelope.canonicalData();
         },
         Error::signatureInvalid()},
        // The manifest's authority fields and window.
        {"window of 900000",
         [](ActivationFixture& f) {
             // The longest window that is accepted is 900000 ms, or 15 minutes; the next case is
             // one millisecond longer. The mount admission receipt repeats the expiry, so it is
             // moved along and the digests are sealed again.
             f.manifest.expiresAtMs = f.manifest.notBeforeMs + 900'000;
             f.receiptObjects.at(std::string(R::mountAdmission))["expiresAtMs"] = f.manifest.expiresAtMs;
             f.sealReceiptDigests();
         },
         keep, std::nullopt},
        {"window of 900001", [](ActivationFixture& f) { f.manifest.expiresAtMs = f.manifest.notBeforeMs + 900'001; },
         keep, authorityFields},
        {"issued at 0", [](ActivationFixture& f) { f.manifest.issuedAtMs = 0; }, keep, authorityFields},
        {"other kind", [](ActivationFixture& f) { f.manifest.kind = "quillbank-trusted-build-transition"; }, keep,
         authorityFields},
        {"not destructive", [](ActivationFixture& f) { f.manifest.destructiveActivationAuthorized = false; }, keep,
         authorityFields},
        {"activation ID not a UUID", [](ActivationFixture& f) { f.manifest.activationID = "activation-1"; }, keep,
         authorityFields},
        {"bad team and not yet valid",
         [](ActivationFixture& f) {
             // Two faults at once: a team ID in lower case and a time one millisecond before the
             // window. The error about the fields wins, so they are checked before the time.
             f.manifest.teamID = "5rvd8k2lqt";
             f.nowMs = f.manifest.notBeforeMs - 1;
         },
         keep, authorityFields},
        {"byte count not whole blocks", [](ActivationFixture& f) { f.manifest.cartridgeByteCount += 1; }, keep,
         authorityFields},
        {"one before notBefore", [](ActivationFixture& f) { f.nowMs = f.manifest.notBeforeMs - 1; }, keep,
         Error::notYetValid()},
        {"at notBefore",
         [](ActivationFixture& f) {
             // The window includes both ends. This time and the expiry itself are accepted, while
             // one millisecond outside either end is refused by the cases beside them.
             f.nowMs = f.manifest.notBeforeMs;  // receipts made later than now would not be current
             f.receiptObjects.at(std::string(R::authorityAttestation))[std::string(V::attestedAtMsKey)] = f.nowMs;
             f.receiptObjects.at(std::string(R::compatibilityUnmounted))[std::string(V::removedAtMsKey)] = f.nowMs;
             f.receiptObjects.at(std::string(R::rollbackPlan))[std::string(V::createdAtMsKey)] = f.nowMs;
             // Has to follow the three edits, because the digests must describe the receipts with
             // their new times.
             f.sealReceiptDigests();
         },
         keep, std::nullopt},
        {"at expiry", [](ActivationFixture& f) { f.nowMs = f.manifest.expiresAtMs; }, keep, std::nullopt},
        {"one after expiry", [](ActivationFixture& f) { f.nowMs = f.manifest.expiresAtMs + 1; }, keep,
         Error::expired()},
        // The binding.
        {"volume UUID expected in upper case",
         [](ActivationFixture& f) { f.binding.cartridgeVolumeUUID = "0F4C5D6E-1111-4222-8333-444455556666"; }, keep,
         mismatch},
        {"another host", [](ActivationFixture& f) { f.binding.hostBindingDigest = digestOf("other-host"); }, keep,
         mismatch},
        {"another head", [](ActivationFixture& f) { f.binding.headSequence = 41; }, keep, mismatch},
        {"another artefact", [](ActivationFixture& f) { f.binding.artifactIdentity.verifierCodeDigest = digestOf("v2"); },
         keep, mismatch},
        {"domain presence differs", [](ActivationFixture& f) { f.binding.compatibilityDomainWasPresent = false; }, keep,
         mismatch},
        {"another team expected", none, [](ActivationFixture&, Inputs& in) { in.expected.teamID = "AAAAAAAAAA"; },
         mismatch},
        // The receipt set.
        {"ninth receipt handed in", none,
         [](ActivationFixture&, Inputs& in) { in.receipts["extra.json"] = toBytes("{}"); },
         Error::invalid("activation receipt set is not exact")},
        {"receipt missing", none,
         [](ActivationFixture&, Inputs& in) { in.receipts.erase(std::string(R::rollbackPlan)); },
         Error::invalid("activation receipt set is not exact")},
        {"ninth digest listed", [](ActivationFixture& f) { f.manifest.receiptDigests["extra.json"] = digestOf("x"); },
         keep, Error::invalid("activation receipt set is not exact")},
        {"receipt of one byte",
         [](ActivationFixture& f) { f.manifest.receiptDigests[std::string(R::rollbackPlan)] = platform::crypto::Sha256::hex(std::string_view("{")); },
         [](ActivationFixture&, Inputs& in) { in.receipts[std::string(R::rollbackPlan)] = toBytes("{"); },
         digestMismatch(R::rollbackPlan)},
        {"receipt of 262145 bytes",
         [](ActivationFixture& f) {
             // 262144 bytes are 256 KiB, and this receipt has one more. The manifest lists the
             // true digest of these bytes, so the size is what refuses it, although the error is
             // the one for a digest mismatch.
             f.manifest.receiptDigests[std::string(R::rollbackPlan)] =
                 platform::crypto::Sha256::hex(Bytes(262'145, ' '));
         },
         [](ActivationFixture&, Inputs& in) { in.receipts[std::string(R::rollbackPlan)] = Bytes(262'145, ' '); },
         digestMismatch(R::rollbackPlan)},
        {"digest in upper case",
         [](ActivationFixture& f) {
             auto& digest = f.manifest.receiptDigests.at(std::string(R::enrollment));
             // The hash keeps its value and only the letters change, so digests count as equal in
             // lower case only. The cast is needed because std::toupper is undefined for negative
             // values, which a plain char can hold.
             for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         keep, digestMismatch(R::enrollment)},
        {"receipt altered after signing", none,
         [](ActivationFixture&, Inputs& in) { in.receipts.at(std::string(R::mountAdmission)).back() = ' '; },
         digestMismatch(R::mountAdmission)},
        {"two receipts altered", none,
         [](ActivationFixture&, Inputs& in) {
             // The rollback plan is altered first, but the error names the cartridge binding. The
             // report follows the order of the file names, in which cartridge-binding.json comes
             // before rollback-plan.json, and stops at the first mismatch.
             in.receipts.at(std::string(R::rollbackPlan)).push_back(' ');
             in.receipts.at(std::string(R::cartridgeBinding)).push_back(' ');
         },
         digestMismatch(R::cartridgeBinding)},
        {"receipt content unbound", bumpReceipt(R::rollbackPlan, [](Json& j) { j["preserveCartridge"] = false; }),
         keep, Error::bindingMismatch("rollback plan is not data preserving or bound")},
        {"receipt for another activation",
         bumpReceipt(R::enrollment, [](Json& j) { j["activationID"] = "7d4f6a10-2b3c-4d5e-8f90-a1b2c3d4e5f7"; }), keep,
         Error::invalid("activation receipt has wrong schema or activation ID: enrollment-receipt.json")},
        {"receipt with an extra member", bumpReceipt(R::migration, [](Json& j) { j["extra"] = true; }), keep,
         Error::invalid("activation receipt fields are not exact: migration-receipt.json")},
    };
    // The steps have a fixed order: change the model, render and sign, change the bytes, verify. A
    // failing case does not stop the loop, and its name appears in the message.
    for (const auto& c : cases) {
        auto f = makeActivationFixture();
        c.model(f);
        Inputs in = render(f);
        c.bytes(f, in);
        const auto got = verifyError(in);
        // Compares kind and text of the error together. An empty optional equals only another
        // empty one, so a case expected to pass fails on any error.
        EXPECT_EQ(got, c.error) << c.name << ": got " << describe(got) << ", want " << describe(c.error);
    }
}

// expectedBinding has to refuse bytes that are not in exact canonical form as well as values that
// do not fit the given build. On success its result must equal the expectation that the fixture
// builds on its own.
TEST(TrustedActivationReceiptVerifier, ExpectedBindingAdmitsOnlyTheExactCurrentBinding) {
    const auto f = makeActivationFixture();
    const std::string pinned = f.keyringDigest();
    // Keeps the pinned digest fixed, so the cases vary only the binding bytes and the build.
    const auto expectedOf = [&](const Bytes& data, std::string_view build = "2026.1.7") {
        return V::expectedBinding(data, build, pinned);
    };
    EXPECT_EQ(expectedOf(f.bindingData()), f.expected());

    // The two messages separate the stages. Data that cannot be decoded is malformed; data that
    // decodes but has the wrong form, build or values gets the other message.
    const Error stale = Error::invalid("protected activation binding is noncanonical, stale, or invalid");
    const Error malformed = Error::invalid("protected activation binding is malformed");
    // Changes a copy and renders it canonically, so the value is at fault and not the form. The
    // fixture stays as it was for the cases that follow.
    const auto withBinding = [&](std::function<void(TrustedActivationProtectedBinding&)> change) {
        auto binding = f.binding;
        change(binding);
        return binding.canonicalData();
    };
    const std::string text = toString(f.bindingData());
    // Sets the build in the binding and in its artefact identity together. If they differed, the
    // binding would be refused for that reason, as the case with build 2026.1.8 shows.
    const Bytes lettered = withBinding([](auto& b) { b.appBuild = b.artifactIdentity.appBuild = "2026.1.7-rc"; });
    struct Case {
        std::string name;
        Bytes data;
        // The build passed beside the data. It has to match the build in the binding exactly,
        // including case: 2026.1.7-rc is accepted for the lettered binding and 2026.1.7-RC is not.
        std::string build;
        std::optional<Error> error;
    };
    // The first cases change the form and keep the members, and the later ones change values. For
    // the byte count, 4096 is accepted, while 0, 4095 and 4097 are refused, so it must be a
    // positive number of whole blocks.
    const std::vector<Case> cases = {
        {"space after a colon", toBytes(replaced(text, "\"kind\":", "\"kind\": ")), "2026.1.7", stale},
        {"escaped solidus", toBytes(replaced(text, "\"appBuild\":\"2026.1.7\"", "\"appBuild\":\"2026\\/1.7\"")),
         "2026/1.7", stale},
        {"members reordered", toBytes("{\"schemaVersion\":1," + replaced(text, ",\"schemaVersion\":1", "").substr(1)),
         "2026.1.7", stale},
        {"schema 2", withBinding([](auto& b) { b.schemaVersion = 2; }), "2026.1.7", stale},
        {"protocol floor 3", withBinding([](auto& b) { b.protocolFloor = 3; }), "2026.1.7", stale},
        {"4095 bytes", withBinding([](auto& b) { b.cartridgeByteCount = 4095; }), "2026.1.7", stale},
        {"4097 bytes", withBinding([](auto& b) { b.cartridgeByteCount = 4097; }), "2026.1.7", stale},
        {"0 bytes", withBinding([](auto& b) { b.cartridgeByteCount = 0; }), "2026.1.7", stale},
        {"4096 bytes", withBinding([](auto& b) { b.cartridgeByteCount = 4096; }), "2026.1.7", std::nullopt},
        {"build in another case", f.bindingData(), "2026.1.7-RC", stale},
        {"lettered build", lettered, "2026.1.7-rc", std::nullopt},
        {"lettered build in upper case", lettered, "2026.1.7-RC", stale},
        {"artefact of another build", withBinding([](auto& b) { b.artifactIdentity.appBuild = "2026.1.8"; }),
         "2026.1.7", stale},
        {"UUID malformed", withBinding([](auto& b) { b.cartridgeVolumeUUID = "0f4c5d6e"; }), "2026.1.7", stale},
        {"head 0", withBinding([](auto& b) { b.headSequence = 0; }), "2026.1.7", stale},
        {"not JSON", toBytes("{"), "2026.1.7", malformed},
        {"kind missing", [&] {
             // The lambda is called on the spot to give the bytes for this row. With kind removed
             // the object cannot be decoded, so the error is the malformed one even though the
             // rendering is canonical.
             Json j = f.binding.jsonObject();
             j.erase("kind");
             return canonical(j);
         }(), "2026.1.7", malformed},
    };
    for (const auto& c : cases) {
        // Stays empty when expectedBinding returns normally, which is what the rows without an
        // error expect.
        std::optional<Error> got;
        try {
            (void)expectedOf(c.data, c.build);
        } catch (const Error& e) {
            got = e;
        }
        EXPECT_EQ(got, c.error) << c.name << ": got " << describe(got);
    }
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_receipt_verifier_tests
