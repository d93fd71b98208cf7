#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptSet.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptVerifier.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::trusted_build_transition_receipt_verifier_tests {
namespace {

using Json = platform::json::Json;
using platform::crypto::Bytes;
using platform::crypto::toBytes;
using platform::crypto::toString;
using namespace receipt_fixtures;
using T = TrustedBuildTransitionReceiptSet;
using V = TrustedBuildTransitionReceiptVerifier;
using Error = TrustedActivationReceiptError;
using Op = TrustedBuildTransitionOperation;

struct Inputs {
    Bytes signedManifest;
    Bytes keyring;
    std::map<std::string, Bytes> receipts;
    TrustedProtectedBuildTransitionBinding expected;
    std::int64_t nowMs = 0;
};

Inputs render(const TransitionFixture& f) {
    return {f.signedManifestData(), f.keyringData(), f.receipts(), f.binding, f.nowMs};
}

std::optional<Error> verifyError(const Inputs& in) {
    try {
        (void)V::verify(in.signedManifest, in.keyring, in.receipts, in.expected, in.nowMs);
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

std::string describe(const std::optional<Error>& e) { return e ? e->description() : "<accepted>"; }

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return "<" + std::string(from) + " not found>";
    return text.replace(at, from.size(), to);
}

TEST(TrustedBuildTransitionReceiptVerifier, AcceptsAnUpdateAndARollback) {
    for (const Op operation : {Op::update, Op::rollback}) {
        const auto f = makeTransitionFixture(operation);
        EXPECT_EQ(V::protectedBinding(f.bindingData(), f.installedAppBuild, f.candidateAppBuild), f.binding);
        const Inputs in = render(f);
        const auto v = V::verify(in.signedManifest, in.keyring, in.receipts, in.expected, in.nowMs);
        EXPECT_EQ(v.operation, operation);
        EXPECT_EQ(v.transitionID, f.manifest.transitionID);
        EXPECT_EQ(v.authorityKeyID, f.keyID);
        EXPECT_EQ(v.current, f.binding.current);
        EXPECT_EQ(v.target, f.binding.target);
        EXPECT_EQ(v.authorityKeyringDigest, platform::crypto::Sha256::hex(in.keyring));
        EXPECT_EQ(v.authorizationIssuedAtMs, f.manifest.issuedAtMs);
        EXPECT_EQ(v.expiresAtMs, f.manifest.expiresAtMs);
        EXPECT_EQ(V::verify(in.signedManifest, in.keyring, in.receipts, in.expected, in.nowMs), v);

        // The evidence digest covers exactly the sixteen proven members.
        const auto& m = f.manifest;
        Json evidence = Json::object();
        evidence["transitionID"] = m.transitionID;
        evidence["operation"] = std::string(textOf(m.operation));
        evidence["authorityKeyID"] = f.keyID;
        evidence["current"] = m.current.jsonObject();
        evidence["target"] = m.target.jsonObject();
        evidence["currentProtocolFloor"] = m.currentProtocolFloor;
        evidence["targetProtocolFloor"] = m.targetProtocolFloor;
        evidence["currentProtectedStoreSchemaVersion"] = m.currentProtectedStoreSchemaVersion;
        evidence["targetProtectedStoreSchemaVersion"] = m.targetProtectedStoreSchemaVersion;
        evidence["authorityKeyringDigest"] = m.authorityKeyringDigest;
        evidence["drainedAuthorityDigest"] = m.drainedAuthorityDigest;
        evidence["forwardAuthorizationDigest"] = m.forwardAuthorizationDigest;
        evidence["targetArtifactDigest"] = m.targetArtifactDigest;
        evidence["rollbackArtifactDigest"] = m.rollbackArtifactDigest;
        evidence["rollbackAuthorizationDigest"] = m.rollbackAuthorizationDigest;
        Json digests = Json::object();
        for (const auto& [name, digest] : v.receiptDigests) digests[name] = digest;
        evidence["receiptDigests"] = digests;
        EXPECT_EQ(evidence.size(), 16u);
        EXPECT_EQ(v.evidenceDigest, platform::crypto::Sha256::hex(OrvelCanonicalJSON::canonicalData(evidence)));

        // The evidence object holds no times: another issue time, same digest.
        auto later = f;
        later.manifest.issuedAtMs += 1;
        const Inputs again = render(later);
        EXPECT_EQ(V::verify(again.signedManifest, again.keyring, again.receipts, again.expected, again.nowMs).evidenceDigest,
                  v.evidenceDigest);
    }
}

TEST(TrustedBuildTransitionReceiptVerifier, RefusesEachSingleChangeWithItsError) {
    struct Case {
        std::string name;
        std::function<void(TransitionFixture&)> model;
        std::function<void(TransitionFixture&, Inputs&)> bytes;
        std::optional<Error> error;
        Op operation = Op::update;
    };
    const auto none = [](TransitionFixture&) {};
    const auto keep = [](TransitionFixture&, Inputs&) {};
    const Error noncanonical = Error::invalid("signed build transition is noncanonical");
    const Error notAdmitted = Error::invalid("transition authority key is not admitted");
    const Error authorityFields = Error::invalid("build-transition authority fields are invalid");
    const Error mismatch =
        Error::bindingMismatch("build transition does not match the protected current and target identities");
    const Error inventory = Error::invalid("build-transition receipt inventory is not exact");
    const auto receipt = [](std::string_view name, std::function<void(Json&)> change) {
        return [name = std::string(name), change](TransitionFixture& f) {
            change(f.receiptObjects.at(name));
            f.sealReceiptDigests();
        };
    };
    const auto malformedReceipt = [](std::string_view name) {
        return Error::invalid("build-transition receipt is malformed: " + std::string(name));
    };
    const Error notDrained = Error::bindingMismatch("authority is not durably drained");
    const Error targetNotAdmitted = Error::bindingMismatch("target artifact is not admitted");
    const Error forwardUnbound =
        Error::bindingMismatch("forward authorization is not bound to the exact requested transition");
    const Error reverseUnbound =
        Error::bindingMismatch("rollback authorization is not bound to the exact reverse transition");
    const auto addKeys = [](TransitionFixture& f, int count) {
        for (int i = 0; i < count; ++i) {
            f.keyring["extra:" + std::to_string(i)] = spkiBase64(signingKey("extra-" + std::to_string(i)));
        }
        f.pinKeyring();
    };
    const auto uppercase = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    const std::vector<Case> cases = {
        {"valid update", none, keep, std::nullopt},
        {"valid rollback", none, keep, std::nullopt, Op::rollback},
        // The envelope.
        {"envelope not JSON", none, [](TransitionFixture&, Inputs& in) { in.signedManifest = toBytes("[]"); },
         Error::invalid("signed build transition is malformed")},
        {"envelope schema 2", [](TransitionFixture& f) { f.envelopeSchemaVersion = 2; }, keep, noncanonical},
        {"envelope with a trailing line feed", none,
         [](TransitionFixture&, Inputs& in) { in.signedManifest.push_back('\n'); }, noncanonical},
        {"envelope with an extra member", none,
         [](TransitionFixture& f, Inputs& in) {
             Json j = f.envelope().jsonObject();
             j["extra"] = 1;
             in.signedManifest = canonical(j);
         },
         noncanonical},
        {"key ID of 161", [](TransitionFixture& f) { f.keyID = std::string(161, 'k'); }, keep, noncanonical},
        {"key ID of 160 with colon and plus",
         [](TransitionFixture& f) {
             f.keyring.erase(f.keyID);
             f.keyID = "a:b+" + std::string(156, 'k');
             f.keyring[f.keyID] = spkiBase64(signingKey(f.signingLabel));
             f.pinKeyring();
         },
         keep, std::nullopt},
        // The keyring.
        {"keyring as an array", none, [](TransitionFixture&, Inputs& in) { in.keyring = toBytes("[]"); },
         Error::invalid("transition authority keyring is malformed")},
        {"keyring of 33 keys", [&](TransitionFixture& f) { addKeys(f, 31); }, keep, notAdmitted},
        {"keyring of 32 keys", [&](TransitionFixture& f) { addKeys(f, 30); }, keep, std::nullopt},
        {"empty keyring",
         [](TransitionFixture& f) {
             f.keyring.clear();
             f.pinKeyring();
         },
         keep, notAdmitted},
        {"keyring value without padding",
         [](TransitionFixture& f) {
             f.keyring.at("release:authority+2").pop_back();
             f.pinKeyring();
         },
         keep, notAdmitted},
        {"keyring value with a line break",
         [](TransitionFixture& f) {
             f.keyring.at("release:authority+2").insert(4, "\n");
             f.pinKeyring();
         },
         keep, notAdmitted},
        {"keyring value is a bare raw key",
         [](TransitionFixture& f) {
             const auto raw = platform::crypto::ed25519::publicKeyFor(signingKey("transition-authority-2"));
             f.keyring.at("release:authority+2") = platform::encoding::base64Encode(raw);
             f.pinKeyring();
         },
         keep, notAdmitted},
        {"keyring without the signing key",
         [](TransitionFixture& f) {
             f.keyring.erase(f.keyID);
             f.pinKeyring();
         },
         keep, notAdmitted},
        {"keyring not the pinned one",
         [](TransitionFixture& f) { f.keyring["release:authority+3"] = spkiBase64(signingKey("transition-authority-3")); },
         keep, notAdmitted},
        {"signer outside the pinned keyring",
         [](TransitionFixture& f) {
             f.keyID = "intruder";
             f.signingLabel = "intruder";
             f.keyring = {{"intruder", spkiBase64(signingKey("intruder"))}};
         },
         keep, notAdmitted},
        {"revoked key still in the shipped keyring",
         [](TransitionFixture& f) {
             auto pinned = f.keyring;
             pinned.erase(f.keyID);
             f.binding.authorityKeyringDigest = platform::crypto::Sha256::hex(keyringData(pinned));
         },
         keep, notAdmitted},
        // The signature.
        {"signature of 65 bytes", none,
         [](TransitionFixture& f, Inputs& in) {
             auto envelope = f.envelope();
             auto raw = platform::encoding::base64Decode(envelope.authoritySignature);
             raw.push_back(0);
             envelope.authoritySignature = platform::encoding::base64Encode(raw);
             in.signedManifest = envelope.canonicalData();
         },
         Error::invalid("transition authority signature is malformed")},
        {"signature not Base64", none,
         [](TransitionFixture& f, Inputs& in) {
             auto envelope = f.envelope();
             envelope.authoritySignature = "*";
             in.signedManifest = envelope.canonicalData();
         },
         Error::invalid("transition authority signature is malformed")},
        {"signature over the envelope", none,
         [](TransitionFixture& f, Inputs& in) {
             auto envelope = f.envelope();
             envelope.authoritySignature = signatureBase64(signingKey(f.signingLabel), envelope.canonicalData());
             in.signedManifest = envelope.canonicalData();
         },
         Error::signatureInvalid()},
        {"signature by the other key", [](TransitionFixture& f) { f.signingLabel = "transition-authority-2"; }, keep,
         Error::signatureInvalid()},
        {"manifest changed after signing", none,
         [](TransitionFixture& f, Inputs& in) {
             auto envelope = f.envelope();
             envelope.manifest.issuedAtMs += 1;
             in.signedManifest = envelope.canonicalData();
         },
         Error::signatureInvalid()},
        // Authority fields and the window.
        {"issued at 0", [](TransitionFixture& f) { f.manifest.issuedAtMs = 0; }, keep, authorityFields},
        {"another transition",
         [](TransitionFixture& f) { f.manifest.transitionID = "3a9e5c1d-7b2f-4e60-9d8c-0f1e2d3c4b5b"; }, keep,
         authorityFields},
        {"another operation", [](TransitionFixture& f) { f.manifest.operation = Op::rollback; }, keep, authorityFields},
        {"window of 900001", [](TransitionFixture& f) { f.manifest.expiresAtMs = f.manifest.notBeforeMs + 900'001; },
         keep, authorityFields},
        {"window of 900000",
         [](TransitionFixture& f) {
             f.manifest.expiresAtMs = f.manifest.notBeforeMs + 900'000;
             for (const auto name : {T::forwardAuthorization, T::rollbackAuthorization}) {
                 f.receiptObjects.at(std::string(name))["expiresAtMs"] = f.manifest.expiresAtMs;
             }
             f.sealReceiptDigests();
         },
         keep, std::nullopt},
        {"one before notBefore", [](TransitionFixture& f) { f.nowMs = f.manifest.notBeforeMs - 1; }, keep,
         authorityFields},
        {"at notBefore", [](TransitionFixture& f) { f.nowMs = f.manifest.notBeforeMs; }, keep, std::nullopt},
        {"at expiry", [](TransitionFixture& f) { f.nowMs = f.manifest.expiresAtMs; }, keep, std::nullopt},
        {"one after expiry", [](TransitionFixture& f) { f.nowMs = f.manifest.expiresAtMs + 1; }, keep,
         Error::expired()},
        // The binding.
        {"not destructive", [](TransitionFixture& f) { f.manifest.destructiveTransitionAuthorized = false; }, keep,
         mismatch},
        {"compatibility channel", [](TransitionFixture& f) { f.manifest.updateChannel = "compatibility"; }, keep,
         mismatch},
        {"lowercase team", [](TransitionFixture& f) { f.manifest.teamID = "5rvd8k2lqt"; }, keep, mismatch},
        {"another valid team", [](TransitionFixture& f) { f.manifest.teamID = "AAAAAAAAAA"; }, keep, mismatch},
        {"target differs in its verifier digest",
         [](TransitionFixture& f) { f.manifest.target.verifierCodeDigest = digestOf("other-verifier"); }, keep,
         mismatch},
        {"another host", [](TransitionFixture& f) { f.manifest.hostBindingDigest = digestOf("other-host"); }, keep,
         mismatch},
        {"another rollback artefact",
         [](TransitionFixture& f) { f.manifest.rollbackArtifactDigest = digestOf("other-artefact"); }, keep, mismatch},
        {"manifest names another keyring",
         [](TransitionFixture& f) { f.manifest.authorityKeyringDigest = digestOf("other-keyring"); }, keep, mismatch},
        // The inventory.
        {"sixth digest listed", [](TransitionFixture& f) { f.manifest.receiptDigests["extra.json"] = digestOf("x"); },
         keep, inventory},
        {"digest missing", [](TransitionFixture& f) { f.manifest.receiptDigests.erase(std::string(T::targetArtifact)); },
         keep, inventory},
        {"digest in upper case",
         [&](TransitionFixture& f) {
             auto& digest = f.manifest.receiptDigests.at(std::string(T::targetArtifact));
             digest = uppercase(digest);
         },
         keep, inventory},
        {"receipt file missing", none,
         [](TransitionFixture&, Inputs& in) { in.receipts.erase(std::string(T::drainedAuthority)); }, inventory},
        // Each receipt.
        {"receipt with one byte changed", none,
         [](TransitionFixture&, Inputs& in) { in.receipts.at(std::string(T::targetArtifact))[3] ^= 1; },
         Error::invalid("build-transition receipt digest mismatch: target-artifact.json")},
        {"receipt with a trailing line feed",
         [](TransitionFixture& f) {
             f.sealReceiptDigests();
             auto bytes = canonical(f.receiptObjects.at(std::string(T::drainedAuthority)));
             bytes.push_back('\n');
             f.manifest.receiptDigests[std::string(T::drainedAuthority)] = platform::crypto::Sha256::hex(bytes);
         },
         [](TransitionFixture&, Inputs& in) { in.receipts.at(std::string(T::drainedAuthority)).push_back('\n'); },
         malformedReceipt(T::drainedAuthority)},
        {"receipt schema true", receipt(T::drainedAuthority, [](Json& j) { j["schemaVersion"] = true; }), keep,
         malformedReceipt(T::drainedAuthority)},
        {"receipt of another transition",
         receipt(T::rollbackArtifact, [](Json& j) { j["transitionID"] = "3a9e5c1d-7b2f-4e60-9d8c-0f1e2d3c4b5b"; }),
         keep, malformedReceipt(T::rollbackArtifact)},
        {"drained 1", receipt(T::drainedAuthority, [](Json& j) { j["drained"] = 1; }), keep, notDrained},
        {"an active lease", receipt(T::drainedAuthority, [](Json& j) { j["activeLeases"] = 1; }), keep, notDrained},
        {"pending operations", receipt(T::drainedAuthority, [](Json& j) { j["pendingOperations"] = 2; }), keep,
         notDrained},
        {"drained with an extra member", receipt(T::drainedAuthority, [](Json& j) { j["extra"] = 0; }), keep,
         Error::invalid("build-transition receipt fields are not exact: drained-authority.json")},
        {"forward with from and to swapped",
         receipt(T::forwardAuthorization, [](Json& j) { std::swap(j["from"], j["to"]); }), keep, forwardUnbound},
        {"forward with another window",
         receipt(T::forwardAuthorization, [](Json& j) { j["notBeforeMs"] = j["notBeforeMs"].get<std::int64_t>() - 1; }),
         keep, forwardUnbound},
        {"reverse naming the same operation",
         receipt(T::rollbackAuthorization, [](Json& j) { j["operation"] = "update"; }), keep, reverseUnbound},
        {"reverse of a rollback naming rollback",
         receipt(T::rollbackAuthorization, [](Json& j) { j["operation"] = "rollback"; }), keep, reverseUnbound,
         Op::rollback},
        {"target with an eighth member", receipt(T::targetArtifact, [](Json& j) { j["target"]["extra"] = "x"; }), keep,
         targetNotAdmitted},
        {"target with an uppercase digest",
         receipt(T::targetArtifact,
                 [&](Json& j) { j["target"]["appCodeDigest"] = uppercase(j["target"]["appCodeDigest"].get<std::string>()); }),
         keep, targetNotAdmitted},
        {"target not stapled", receipt(T::targetArtifact, [](Json& j) { j["stapled"] = false; }), keep,
         targetNotAdmitted},
        {"rollback artefact not data preserving",
         receipt(T::rollbackArtifact, [](Json& j) { j["dataPreserving"] = false; }), keep,
         Error::bindingMismatch("rollback artifact is unavailable")},
    };
    for (const auto& c : cases) {
        auto f = makeTransitionFixture(c.operation);
        c.model(f);
        Inputs in = render(f);
        c.bytes(f, in);
        const auto got = verifyError(in);
        EXPECT_EQ(got, c.error) << c.name << ": got " << describe(got) << ", want " << describe(c.error);
    }
}

TEST(TrustedBuildTransitionReceiptVerifier, ProtectedBindingAdmitsOnlyTheExactBinding) {
    const auto f = makeTransitionFixture(Op::update);
    const Error stale = Error::invalid("protected build-transition binding is noncanonical, stale, or invalid");
    const std::string text = toString(f.bindingData());
    const auto withBinding = [&](std::function<void(TrustedProtectedBuildTransitionBinding&)> change) {
        auto binding = f.binding;
        change(binding);
        return binding.canonicalData();
    };
    Json extra = f.binding.jsonObject();
    extra["extra"] = 1;
    struct Case {
        std::string name;
        Bytes data;
        std::string installed;
        std::optional<Error> error;
    };
    const std::vector<Case> cases = {
        {"valid", f.bindingData(), f.installedAppBuild, std::nullopt},
        {"space after a colon", toBytes(replaced(text, "\"kind\":", "\"kind\": ")), f.installedAppBuild, stale},
        {"extra member", canonical(extra), f.installedAppBuild, stale},
        {"current equals target", withBinding([](auto& b) { b.target = b.current; }), f.installedAppBuild, stale},
        {"protocol floor 3", withBinding([](auto& b) { b.targetProtocolFloor = 3; }), f.installedAppBuild, stale},
        {"transition not a UUID", withBinding([](auto& b) { b.transitionID = "t-1"; }), f.installedAppBuild, stale},
        {"another installed build", f.bindingData(), "2026.1.6", stale},
        {"uppercase digest", withBinding([](auto& b) {
             for (auto& c : b.rollbackArtifactDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }),
         f.installedAppBuild, stale},
        {"not JSON", toBytes("{"), f.installedAppBuild, Error::invalid("protected build-transition binding is malformed")},
        {"operation Update", toBytes(replaced(text, "\"update\"", "\"Update\"")), f.installedAppBuild,
         Error::invalid("protected build-transition binding is malformed")},
    };
    for (const auto& c : cases) {
        std::optional<Error> got;
        try {
            (void)V::protectedBinding(c.data, c.installed, f.candidateAppBuild);
        } catch (const Error& e) {
            got = e;
        }
        EXPECT_EQ(got, c.error) << c.name << ": got " << describe(got);
    }
}

}  // namespace
}  // namespace orvel::sync_model::trusted_build_transition_receipt_verifier_tests
