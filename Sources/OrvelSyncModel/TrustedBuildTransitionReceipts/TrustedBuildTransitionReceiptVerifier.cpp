/*
 * Decides whether a signed build transition is accepted, as a chain of checks in which later steps
 * rely on what earlier ones established. protectedBinding admits the expected values; verify then
 * ties the keyring to that binding, the signature to the keyring, the manifest to the binding and
 * each receipt to a digest in the manifest. Receipt contents are checked through a table row
 * chosen by file name. verify does not repeat the checks of protectedBinding, so its binding
 * argument has to come from there. A failed check leaves as an exception, and no partial result is
 * returned.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptVerifier.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedAuthorityKeyring.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionBoundMembers.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionPatterns.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptSet.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model {
namespace {

using Verifier = TrustedBuildTransitionReceiptVerifier;
using Error = TrustedActivationReceiptError;
using Json = Verifier::Json;
using platform::crypto::Bytes;
using platform::crypto::ByteView;
using Manifest = TrustedBuildTransitionManifest;

constexpr std::string_view bindingKind = "quillbank-trusted-protected-build-transition-binding";
constexpr std::string_view manifestKind = "quillbank-trusted-build-transition";
// Required of the manifest and of the target-artifact receipt alike, so changing it affects both
// checks.
constexpr std::string_view updateChannel = "trusted-preview";
constexpr std::string_view appBundleID = "com.vorne.orvel";
constexpr std::string_view teamID = "5RVD8K2LQT";
// Fifteen minutes in milliseconds. The limit is inclusive: a window of 900000 passes and one of
// 900001 does not.
constexpr std::int64_t longestWindowMs = 900'000;

// Lowercase hex only: a digest written in capitals is refused even if it stands for the same
// bytes.
bool isDigest(std::string_view text) { return buildTransitionDigestPattern().matches(text); }

// The receipt member readers: none for a value of any other shape.
std::optional<std::string> textMember(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An absent member gives none, which never equals an optional holding a value, so callers compare
// directly without a separate presence check.
std::optional<std::int64_t> integerMember(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    return receipt_coding::exactInt64(*found);
}

std::optional<bool> boolMember(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// An object of exactly the seven identity members, all texts, naming a
// well-formed build.
std::optional<TrustedBuildIdentity> identityMember(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    // Keys in an object are unique, so a size of seven together with the loop below, which admits
    // known keys only, means that no member is missing. Six known keys plus one foreign key pass
    // the size test and fail in the loop.
    if (found == object.end() || !found->is_object() || found->size() != TrustedBuildIdentity::codingKeys.size()) {
        return std::nullopt;
    }
    for (const auto& [key, value] : found->items()) {
        if (!TrustedBuildIdentity::codingKeyIndex(key) || !value.is_string()) return std::nullopt;
    }
    // Keeps the promise of none instead of an exception if decoding refuses the object after all.
    try {
        TrustedBuildIdentity identity = TrustedBuildIdentity::decode(platform::json::JsonView(*found));
        if (!Verifier::isValidIdentity(identity)) return std::nullopt;
        return identity;
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

// What one receipt file must contain. The members are those beyond schemaVersion, kind and
// transitionID, which verifyReceipt adds for every row. The rules compare values with the manifest
// and run only after the field set has been found exact; refusal is the message when they return
// false.
struct ReceiptRow {
    std::string_view kind;
    std::vector<std::string_view> members;
    std::function<bool(const Json&, const Manifest&)> rules;
    std::string_view refusal;
};

// Finds the row for a receipt file name, or null for a name outside the five. The rows are
// function-local statics, so the returned pointer stays valid after the call.
const ReceiptRow* rowFor(std::string_view name) {
    using T = TrustedBuildTransitionReceiptSet;
    // Each helper compares two optionals with the expected side always filled, so a missing or
    // wrongly typed member counts as a mismatch.
    const auto text = [](const Json& o, std::string_view n, std::string_view v) { return textMember(o, n) == std::optional<std::string>(v); };
    const auto integer = [](const Json& o, std::string_view n, std::int64_t v) { return integerMember(o, n) == std::optional<std::int64_t>(v); };
    const auto isTrue = [](const Json& o, std::string_view n) { return boolMember(o, n) == std::optional<bool>(true); };
    const auto build = [](const Json& o, std::string_view n, const TrustedBuildIdentity& v) {
        return identityMember(o, n) == std::optional<TrustedBuildIdentity>(v);
    };
    // The rules capture the helpers by value because the rows outlive this call; references to the
    // local lambdas would dangle once the first call returned.
    static const ReceiptRow drained{
        "quillbank-trusted-drained-authority",
        {"authorityDigest", "activeMounts", "activeLeases", "pendingOperations", "drained"},
        [=](const Json& o, const Manifest& m) {
            // The three counts must be exactly zero as well as drained being true: a receipt with
            // drained true and activeMounts 1 is refused.
            return text(o, "authorityDigest", m.drainedAuthorityDigest) && integer(o, "activeMounts", 0) &&
                   integer(o, "activeLeases", 0) && integer(o, "pendingOperations", 0) && isTrue(o, "drained");
        },
        "authority is not durably drained"};
    static const ReceiptRow target{
        "quillbank-trusted-target-artifact",
        {"target", "artifactDigest", "notarized", "stapled", "updateChannel"},
        [=](const Json& o, const Manifest& m) {
            return build(o, "target", m.target) && text(o, "artifactDigest", m.targetArtifactDigest) &&
                   isTrue(o, "notarized") && isTrue(o, "stapled") && text(o, "updateChannel", updateChannel);
        },
        "target artifact is not admitted"};
    static const ReceiptRow forward{
        "quillbank-trusted-forward-authorization",
        {"operation", "from", "to", "authorizationDigest", "authorized", "notBeforeMs", "expiresAtMs"},
        [=](const Json& o, const Manifest& m) {
            // The times must equal the manifest's window, not merely lie inside it, so a receipt
            // issued for a wider window does not match.
            return text(o, "operation", textOf(m.operation)) && build(o, "from", m.current) && build(o, "to", m.target) &&
                   text(o, "authorizationDigest", m.forwardAuthorizationDigest) && isTrue(o, "authorized") &&
                   integer(o, "notBeforeMs", m.notBeforeMs) && integer(o, "expiresAtMs", m.expiresAtMs);
        },
        "forward authorization is not bound to the exact requested transition"};
    static const ReceiptRow rollbackArtifact{
        "quillbank-trusted-rollback-artifact",
        {"current", "artifactDigest", "available", "dataPreserving"},
        [=](const Json& o, const Manifest& m) {
            // The build named here is the manifest's current one, since that is the build a
            // reversal returns to.
            return build(o, "current", m.current) && text(o, "artifactDigest", m.rollbackArtifactDigest) &&
                   isTrue(o, "available") && isTrue(o, "dataPreserving");
        },
        "rollback artifact is unavailable"};
    static const ReceiptRow rollbackAuthorization{
        "quillbank-trusted-rollback-authorization",
        {"operation", "from", "to", "authorizationDigest", "authorized", "notBeforeMs", "expiresAtMs"},
        [=](const Json& o, const Manifest& m) {
            // Mirror image of the forward rules, with the operation reversed and the builds
            // swapped. For an update from A to B the forward receipt reads update, A, B and this
            // one reads rollback, B, A; for a rollback manifest this one reads update.
            return text(o, "operation", textOf(reverseOf(m.operation))) && build(o, "from", m.target) &&
                   build(o, "to", m.current) && text(o, "authorizationDigest", m.rollbackAuthorizationDigest) &&
                   isTrue(o, "authorized") && integer(o, "notBeforeMs", m.notBeforeMs) &&
                   integer(o, "expiresAtMs", m.expiresAtMs);
        },
        "rollback authorization is not bound to the exact reverse transition"};
    if (name == T::drainedAuthority) return &drained;
    if (name == T::targetArtifact) return &target;
    if (name == T::forwardAuthorization) return &forward;
    if (name == T::rollbackArtifact) return &rollbackArtifact;
    if (name == T::rollbackAuthorization) return &rollbackAuthorization;
    return nullptr;
}

// Collects the values behind evidenceDigest, so adding, dropping or renaming a key changes that
// digest for every transition. The window is not a member of its own, yet a changed notBeforeMs or
// expiresAtMs still shows through receiptDigests, because both authorization receipts must carry
// those times.
Json evidenceObject(const TrustedSignedBuildTransition& envelope) {
    const Manifest& m = envelope.manifest;
    Json out = Json::object();
    out["transitionID"] = m.transitionID;
    out["operation"] = textOf(m.operation);
    out["authorityKeyID"] = envelope.authorityKeyID;
    out["current"] = m.current.jsonObject();
    out["target"] = m.target.jsonObject();
    out["currentProtocolFloor"] = m.currentProtocolFloor;
    out["targetProtocolFloor"] = m.targetProtocolFloor;
    out["currentProtectedStoreSchemaVersion"] = m.currentProtectedStoreSchemaVersion;
    out["targetProtectedStoreSchemaVersion"] = m.targetProtectedStoreSchemaVersion;
    out["authorityKeyringDigest"] = m.authorityKeyringDigest;
    out["drainedAuthorityDigest"] = m.drainedAuthorityDigest;
    out["forwardAuthorizationDigest"] = m.forwardAuthorizationDigest;
    out["targetArtifactDigest"] = m.targetArtifactDigest;
    out["rollbackArtifactDigest"] = m.rollbackArtifactDigest;
    out["rollbackAuthorizationDigest"] = m.rollbackAuthorizationDigest;
    out["receiptDigests"] = receipt_coding::digestMapJson(m.receiptDigests);
    return out;
}

}  // namespace

// Supplies the two patterns, so that identities in the binding and in the receipts are held to the
// same rule.
bool TrustedBuildTransitionReceiptVerifier::isValidIdentity(const TrustedBuildIdentity& identity) {
    return identity.isWellFormed(buildTransitionIdentifierPattern(), buildTransitionDigestPattern());
}

TrustedProtectedBuildTransitionBinding TrustedBuildTransitionReceiptVerifier::protectedBinding(
    ByteView data, std::string_view installedAppBuild, std::string_view candidateAppBuild) {
    TrustedProtectedBuildTransitionBinding b;
    try {
        const auto parsed = receipt_coding::parse(data);
        if (!parsed) throw Error::invalid("protected build-transition binding is malformed");
        b = TrustedProtectedBuildTransitionBinding::decode(platform::json::JsonView(*parsed));
    } catch (const platform::json::JsonError&) {
        throw Error::invalid("protected build-transition binding is malformed");
    }
    // Encoding the decoded binding again and comparing it with data refuses input that decodes but
    // is not written in canonical form. The two app builds come from the caller, which ties the
    // binding to what is installed and what is offered. The last condition compares whole
    // identities: equal appBuild texts with different code digests still count as two builds.
    // Every failure in this chain gives the same message.
    const bool admitted =
        receipt_coding::canonicalEquals(b.jsonObject(), data) && b.schemaVersion == 1 && b.kind == bindingKind &&
        platform::crypto::Uuid::parse(b.transitionID).has_value() && b.current.appBuild == installedAppBuild &&
        b.target.appBuild == candidateAppBuild && b.currentProtocolFloor == 2 && b.targetProtocolFloor == 2 &&
        b.currentProtectedStoreSchemaVersion == 2 && b.targetProtectedStoreSchemaVersion == 2 &&
        isDigest(b.hostBindingDigest) && isDigest(b.accountBindingDigest) && isDigest(b.namespaceDigest) &&
        isDigest(b.authorityKeyringDigest) && isDigest(b.drainedAuthorityDigest) &&
        isDigest(b.forwardAuthorizationDigest) && isDigest(b.targetArtifactDigest) &&
        isDigest(b.rollbackArtifactDigest) && isDigest(b.rollbackAuthorizationDigest) && isValidIdentity(b.current) &&
        isValidIdentity(b.target) && !(b.current == b.target);
    if (!admitted) throw Error::invalid("protected build-transition binding is noncanonical, stale, or invalid");
    return b;
}

void TrustedBuildTransitionReceiptVerifier::verifyAuthoritySignature(const TrustedSignedBuildTransition& envelope,
                                                                     std::string_view publicKey) {
    Bytes raw;
    try {
        raw = OrvelSPKI::ed25519RawPublic(publicKey);
    } catch (const OrvelE2EEError&) {
        throw Error::invalid("transition authority public key is malformed");
    }
    const auto signature = platform::encoding::tryBase64Decode(envelope.authoritySignature);
    // An Ed25519 signature is 64 bytes long, so any other length is reported as malformed before
    // the key is built.
    if (!signature || signature->size() != 64) throw Error::invalid("transition authority signature is malformed");
    platform::crypto::ed25519::PublicKey key;
    Bytes payload;
    try {
        key = platform::crypto::ed25519::publicKeyFromBytes(raw);
        payload = envelope.manifest.signingPayload();
    } catch (const Error&) {
        throw;
    } catch (const std::exception&) {
        // Any other failure to build the key or the payload, whatever its type.
        throw Error::invalid("transition authority public key is invalid");
    }
    // The payload is rebuilt from the decoded manifest rather than cut from the received bytes. In
    // verify, the envelope's encoding has already been matched to those bytes. A well-formed
    // signature that does not fit gets its own error, apart from the malformed cases above.
    if (!platform::crypto::ed25519::verify(key, payload, *signature)) throw Error::signatureInvalid();
}

void TrustedBuildTransitionReceiptVerifier::requireExactFields(const std::set<std::string>& allowed,
                                                               std::string_view kind, const Json& object,
                                                               std::string_view receiptName) {
    // Equal sizes plus every key being allowed make the two sets equal, because keys are unique.
    // The drained row allows 3 + 5 = 8 fields, so seven or nine fail on size and eight with a
    // foreign name fail in the loop.
    bool exact = object.is_object() && object.size() == allowed.size();
    if (exact) {
        for (const auto& [key, value] : object.items()) exact = exact && allowed.contains(key);
    }
    if (!exact || textMember(object, "kind") != std::optional<std::string>(kind)) {
        throw Error::invalid("build-transition receipt fields are not exact: " + std::string(receiptName));
    }
}

// Checks one receipt from the general to the particular: canonical form and common members, then
// the exact field set, then the values against the manifest. It does not check the digest of data;
// verify does that before calling.
void TrustedBuildTransitionReceiptVerifier::verifyReceipt(std::string_view name, ByteView data,
                                                          const TrustedBuildTransitionManifest& manifest) {
    const std::string fileName(name);
    const std::optional<Json> parsed = receipt_coding::parse(data);
    // The order of the tests matters, since everything after the first one dereferences parsed.
    // Requiring the manifest's transitionID keeps a receipt made for another transition from being
    // used here.
    if (!parsed || !parsed->is_object() || !receipt_coding::canonicalEquals(*parsed, data) ||
        integerMember(*parsed, "schemaVersion") != std::optional<std::int64_t>(1) ||
        textMember(*parsed, "transitionID") != std::optional<std::string>(manifest.transitionID)) {
        throw Error::invalid("build-transition receipt is malformed: " + fileName);
    }
    const ReceiptRow* row = rowFor(name);
    // Not reached from verify, which passes only the required names, each of which has a row.
    if (!row) throw Error::invalid("build-transition receipt fields are not exact: " + fileName);
    std::set<std::string> allowed = {"schemaVersion", "kind", "transitionID"};
    for (const auto member : row->members) allowed.emplace(member);
    requireExactFields(allowed, row->kind, *parsed, name);
    // Wrong values raise bindingMismatch, while wrong shape raises invalid, so a caller can tell
    // the two apart.
    if (!row->rules(*parsed, manifest)) throw Error::bindingMismatch(std::string(row->refusal));
}

TrustedBuildTransitionVerification TrustedBuildTransitionReceiptVerifier::verify(
    ByteView signedManifestData, ByteView keyringData, const std::map<std::string, Bytes>& receipts,
    const TrustedProtectedBuildTransitionBinding& e, std::int64_t nowMs) {
    // 1-2: the envelope, exact, current and naming a well-formed key.
    TrustedSignedBuildTransition s;
    try {
        const auto parsed = receipt_coding::parse(signedManifestData);
        if (!parsed) throw Error::invalid("signed build transition is malformed");
        s = TrustedSignedBuildTransition::decode(platform::json::JsonView(*parsed));
    } catch (const platform::json::JsonError&) {
        throw Error::invalid("signed build transition is malformed");
    }
    // The key identifier is checked here because it comes from the envelope and is used next to
    // look up the key.
    if (!receipt_coding::canonicalEquals(s.jsonObject(), signedManifestData) || s.schemaVersion != 1 ||
        !buildTransitionIdentifierPattern().matches(s.authorityKeyID)) {
        throw Error::invalid("signed build transition is noncanonical");
    }

    // 3-4: the keyring, which must be the one the binding pins.
    const auto keyring = TrustedAuthorityKeyring::decode(keyringData);
    if (!keyring) throw Error::invalid("transition authority keyring is malformed");
    // Every entry is checked, not just the one the envelope names, so a single bad identifier or
    // key refuses the whole keyring.
    const auto admitted = [&] {
        if (!TrustedAuthorityKeyring::isCanonical(*keyring, keyringData)) return false;
        if (keyring->empty() || keyring->size() > TrustedAuthorityKeyring::maximumKeys) return false;
        for (const auto& [id, value] : *keyring) {
            if (!buildTransitionIdentifierPattern().matches(id) || !TrustedAuthorityKeyring::isAdmissibleKey(value)) {
                return false;
            }
        }
        // The digest is taken over the keyring bytes as received and compared with the binding's
        // value; the manifest's own copy is not used, as its signature has not been checked yet.
        // Requiring the key identifier here means the lookup for the signature finds its entry.
        return receipt_coding::sha256Hex(keyringData) == e.authorityKeyringDigest &&
               keyring->contains(s.authorityKeyID);
    };
    if (!admitted()) throw Error::invalid("transition authority key is not admitted");

    // 5: the signature.
    verifyAuthoritySignature(s, keyring->at(s.authorityKeyID));

    // 6-7: authority fields, then the window's end. notBeforeMs >= issuedAtMs
    // >= 1, so the window's length cannot overflow.
    const Manifest& m = s.manifest;
    // With issuedAtMs and notBeforeMs at 1000 and expiresAtMs at 901000, the length is 900000 and
    // passes. A nowMs of 999 fails here as invalid, because the window has not opened.
    const bool authorityFields = m.schemaVersion == 1 && m.kind == manifestKind && m.transitionID == e.transitionID &&
                                 m.operation == e.operation && m.issuedAtMs >= 1 && m.notBeforeMs >= m.issuedAtMs &&
                                 m.expiresAtMs > m.notBeforeMs && m.expiresAtMs - m.notBeforeMs <= longestWindowMs &&
                                 m.notBeforeMs <= nowMs;
    if (!authorityFields) throw Error::invalid("build-transition authority fields are invalid");
    // The end is inclusive: in a window ending at 901000, a nowMs of 901000 still passes and
    // 901001 is expired.
    if (m.expiresAtMs < nowMs) throw Error::expired();

    // 8: host constants, destructive authorisation, bound fields.
    bool bound = m.updateChannel == updateChannel && m.appBundleID == appBundleID &&
                 buildTransitionTeamIDPattern().matches(m.teamID) && m.teamID == teamID &&
                 m.destructiveTransitionAuthorized;
    // Visits all the bound members without stopping early; the leading bound keeps an earlier
    // mismatch from being overwritten by a later match. Equality with the binding also carries
    // over what protectedBinding required of these members, such as protocol floors of 2 and two
    // different builds, so they are not tested again.
    zipBuildTransitionBoundMembers(m, e, [&](std::string_view, const auto& a, const auto& b) { bound = bound && a == b; });
    if (!bound) {
        throw Error::bindingMismatch("build transition does not match the protected current and target identities");
    }

    // 9: exactly the five receipts, each listed with a digest.
    const auto& required = TrustedBuildTransitionReceiptSet::requiredFiles();
    // Same size and only required names mean the same set of names, as map keys are unique.
    const bool listedExactly =
        m.receiptDigests.size() == required.size() &&
        std::all_of(m.receiptDigests.begin(), m.receiptDigests.end(),
                    [&](const auto& entry) { return required.contains(entry.first) && isDigest(entry.second); });
    // The same test on the receipts handed in, so both lookups by name in the loop below find
    // their entry.
    const bool handedExactly = receipts.size() == required.size() &&
                               std::all_of(receipts.begin(), receipts.end(),
                                           [&](const auto& entry) { return required.contains(entry.first); });
    if (!listedExactly || !handedExactly) throw Error::invalid("build-transition receipt inventory is not exact");

    // 10: each receipt's digest, then its content, in ascending name order.
    for (const std::string& name : required) {
        const Bytes& bytes = receipts.at(name);
        // The bytes are matched to the signed manifest's digest before verifyReceipt parses them.
        // The loop stops at the first failure, so with several bad receipts the lowest name
        // decides the error.
        if (receipt_coding::sha256Hex(bytes) != m.receiptDigests.at(name)) {
            throw Error::invalid("build-transition receipt digest mismatch: " + name);
        }
        verifyReceipt(name, bytes, m);
    }

    // 11-12: the evidence digest and the result.
    TrustedBuildTransitionVerification v;
    // Filled only after every check has passed. The values come from the signed manifest, except
    // authorityKeyID, which belongs to the envelope.
    v.transitionID = m.transitionID;
    v.operation = m.operation;
    v.authorityKeyID = s.authorityKeyID;
    v.authorizationIssuedAtMs = m.issuedAtMs;
    v.authorizationNotBeforeMs = m.notBeforeMs;
    v.current = m.current;
    v.target = m.target;
    v.currentProtocolFloor = m.currentProtocolFloor;
    v.targetProtocolFloor = m.targetProtocolFloor;
    v.currentProtectedStoreSchemaVersion = m.currentProtectedStoreSchemaVersion;
    v.targetProtectedStoreSchemaVersion = m.targetProtectedStoreSchemaVersion;
    v.authorityKeyringDigest = m.authorityKeyringDigest;
    v.drainedAuthorityDigest = m.drainedAuthorityDigest;
    v.receiptDigests = m.receiptDigests;
    v.forwardAuthorizationDigest = m.forwardAuthorizationDigest;
    v.targetArtifactDigest = m.targetArtifactDigest;
    v.rollbackArtifactDigest = m.rollbackArtifactDigest;
    v.rollbackAuthorizationDigest = m.rollbackAuthorizationDigest;
    v.expiresAtMs = m.expiresAtMs;
    // The evidence includes the envelope's authorityKeyID, so the same manifest under another key
    // identifier gives different evidence.
    v.evidenceDigest =
        receipt_coding::sha256Hex(OrvelCanonicalJSON::canonicalData(evidenceObject(s)));
    return v;
}

}  // namespace orvel::sync_model
