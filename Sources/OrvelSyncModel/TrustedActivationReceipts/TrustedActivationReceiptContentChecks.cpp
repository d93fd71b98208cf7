/*
 * Checks the content of one receipt file against the manifest, the host's expected binding and the
 * current time. `verifyReceipt` parses the bytes, checks the parts common to all receipts, then
 * asks `rowFor` for the table row of that file name. The row supplies the exact field set, which
 * `requireExactFields` enforces, and a rule that compares the values through `RuleContext`. The
 * shape is settled before the values are looked at, and a failure at any stage throws, so a normal
 * return means that this one receipt passed.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationPatterns.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

namespace orvel::sync_model {
namespace {

using Verifier = TrustedActivationReceiptVerifier;
using Json = Verifier::Json;

// Receipts that name a compatibility domain must carry exactly this text, compared with letter
// case.
constexpr std::string_view compatibilityDomainID = "com.vorne.orvel.drive";

// What the value rules of one receipt see.
struct RuleContext {
    // The context holds references, not copies, so it must not outlive the `verifyReceipt` call
    // that builds it.
    const Json& object;
    const TrustedActivationManifest& manifest;
    const TrustedActivationExpectedBinding& expected;
    std::int64_t nowMs;

    // An absent or mistyped field gives false like a wrong value does, so a rule refuses it
    // without throwing by itself.
    bool text(std::string_view name, std::string_view value) const {
        const auto field = Verifier::stringField(name, object);
        return field && *field == value;
    }
    bool integer(std::string_view name, std::int64_t value) const {
        const auto field = Verifier::int64Field(name, object);
        return field && *field == value;
    }
    bool isTrue(std::string_view name) const {
        const auto field = Verifier::boolField(name, object);
        return field && *field;
    }
    // Not the negation of `isTrue`: for an absent field, or one holding the text "false", both
    // return false. A rule that needs a false flag must therefore call this and not `!isTrue`.
    bool isFalse(std::string_view name) const {
        const auto field = Verifier::boolField(name, object);
        return field && !*field;
    }
    // Tests the form only. It serves fields that have no counterpart in the manifest or the
    // expected binding to compare with.
    bool digest(std::string_view name) const {
        const auto field = Verifier::stringField(name, object);
        return field && Verifier::isDigest(*field);
    }
    // A time inside [manifest.issuedAtMs, nowMs].
    bool current(std::string_view name) const {
        // Both ends are inclusive. With issuedAtMs 1000 and nowMs 5000, the times 1000 and 5000
        // pass while 999 and 5001 fail. If nowMs lies before issuedAtMs, no time passes.
        const auto field = Verifier::int64Field(name, object);
        return field && manifest.issuedAtMs <= *field && *field <= nowMs;
    }
    // The manifest's volume UUID, letter case aside.
    bool volume(std::string_view name) const {
        // Both sides are lowered, so "AB-1" in the receipt equals "ab-1" in the manifest; the
        // other text comparisons are exact.
        const auto field = Verifier::stringField(name, object);
        return field && lowered(*field) == lowered(manifest.cartridgeVolumeUUID);
    }

    static std::string lowered(std::string text) {
        // `std::tolower` is undefined for negative values other than EOF, hence the parameter of
        // type `unsigned char` for bytes above 127.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }
};

// One receipt format as data: the `kind` it must state, its own fields, its value rule and the
// message thrown when that rule fails.
struct ReceiptRow {
    std::string_view kind;
    // Leaves out `schemaVersion`, `kind` and `activationID`, which `verifyReceipt` adds for every
    // row. A field a rule reads must be listed here, or a receipt carrying it is refused as not
    // exact.
    std::vector<std::string_view> members;
    std::function<bool(const RuleContext&)> rules;
    std::string_view refusal;
};

// Picks the row by file name. Nine rows serve eight names, because the compatibility receipt has
// two forms. The rows are static, so the returned reference stays good after the call, and their
// rules capture nothing: all that varies per receipt reaches them through the context.
const ReceiptRow& rowFor(std::string_view name, bool compatibilityDomainWasPresent) {
    using R = TrustedActivationReceiptSet;
    using V = Verifier;
    static const ReceiptRow attestation{
        "quillbank-trusted-authority-attestation",
        {"hostBindingDigest", "accountBindingDigest", "namespaceDigest", "currentViewHash", "generationID",
         "authorityID", "checkoutID", "headSequence", "headReceiptHash", "routeHash", V::attestedAtMsKey,
         "protocolFloor", "protectedStoreSchemaVersion", "authoritySnapshotDigest"},
        [](const RuleContext& c) {
            const auto& m = c.manifest;
            // Host and account digests are compared with the host's expected binding, the
            // remaining values with the manifest. The attestation time must also fall between the
            // manifest's issue and now.
            return c.text("hostBindingDigest", c.expected.hostBindingDigest) &&
                   c.text("accountBindingDigest", c.expected.accountBindingDigest) &&
                   c.text("namespaceDigest", m.namespaceDigest) && c.text("currentViewHash", m.currentViewHash) &&
                   c.text("generationID", m.generationID) && c.text("authorityID", m.authorityID) &&
                   c.text("checkoutID", m.checkoutID) && c.text("headReceiptHash", m.headReceiptHash) &&
                   c.text("routeHash", m.routeHash) && c.text("authoritySnapshotDigest", m.authoritySnapshotDigest) &&
                   c.integer("headSequence", m.headSequence) && c.integer("protocolFloor", m.protocolFloor) &&
                   c.integer("protectedStoreSchemaVersion", m.protectedStoreSchemaVersion) &&
                   c.current(V::attestedAtMsKey);
        },
        "authority attestation is not current or bound"};
    static const ReceiptRow enrollment{
        "quillbank-trusted-enrollment",
        {"hostBindingDigest", "accountBindingDigest", "namespaceDigest", "authorityID", "checkoutID",
         "targetEnrollmentDigest"},
        [](const RuleContext& c) {
            const auto& m = c.manifest;
            return c.text("hostBindingDigest", c.expected.hostBindingDigest) &&
                   c.text("accountBindingDigest", c.expected.accountBindingDigest) &&
                   c.text("namespaceDigest", m.namespaceDigest) && c.text("authorityID", m.authorityID) &&
                   c.text("checkoutID", m.checkoutID) && c.text("targetEnrollmentDigest", m.targetEnrollmentDigest);
        },
        "enrollment receipt is not bound"};
    static const ReceiptRow migration{
        "quillbank-trusted-migration",
        {"hostBindingDigest", "compatibilityDomainID", V::sourceModeKey, V::targetModeKey, "preserveUserData",
         "authorityID", "checkoutID", "sourceInventoryDigest", "targetEnrollmentDigest"},
        [](const RuleContext& c) {
            const auto& m = c.manifest;
            // The modes and the domain are fixed texts, so only a move from "compatibility" to
            // "trusted-preview" that preserves user data passes. The receipt's
            // `sourceInventoryDigest` is matched with the manifest's
            // `migrationSourceInventoryDigest`; the two keys differ.
            return c.text("hostBindingDigest", c.expected.hostBindingDigest) &&
                   c.text("compatibilityDomainID", compatibilityDomainID) &&
                   c.text(V::sourceModeKey, "compatibility") && c.text(V::targetModeKey, "trusted-preview") &&
                   c.isTrue("preserveUserData") && c.text("authorityID", m.authorityID) &&
                   c.text("checkoutID", m.checkoutID) &&
                   c.text("sourceInventoryDigest", m.migrationSourceInventoryDigest) &&
                   c.text("targetEnrollmentDigest", m.targetEnrollmentDigest);
        },
        "migration receipt is not fail-closed and data preserving"};
    static const ReceiptRow removal{
        "quillbank-compatibility-unmounted",
        {"hostBindingDigest", "compatibilityDomainID", "beforePresent", V::afterPresentKey, "preserveUserData",
         V::removedAtMsKey, V::removalNonceKey},
        [](const RuleContext& c) {
            // Demands the whole transition, present before and absent after, so a receipt stating
            // that the domain was absent from the start fails here. The nonce needs only the form
            // of a digest.
            return c.text("hostBindingDigest", c.expected.hostBindingDigest) &&
                   c.text("compatibilityDomainID", compatibilityDomainID) && c.isTrue("beforePresent") &&
                   c.isFalse(V::afterPresentKey) && c.isTrue("preserveUserData") && c.current(V::removedAtMsKey) &&
                   c.digest(V::removalNonceKey);
        },
        "Compatibility removal receipt is not bound"};
    static const ReceiptRow neverPresent{
        "quillbank-compatibility-never-present",
        {"hostBindingDigest", "compatibilityDomainID", "observedPresent", V::observedAtMsKey, "observationNonce"},
        [](const RuleContext& c) {
            // Counterpart of the removal rule for a domain that was not there: one current
            // observation of absence, with no before and after pair.
            return c.text("hostBindingDigest", c.expected.hostBindingDigest) &&
                   c.text("compatibilityDomainID", compatibilityDomainID) && c.isFalse("observedPresent") &&
                   c.current(V::observedAtMsKey) && c.digest("observationNonce");
        },
        "Compatibility never-present observation is not current or bound"};
    static const ReceiptRow cartridge{
        "quillbank-trusted-cartridge-binding",
        {"volumeUUID", "namespaceDigest", "cartridgeBindingDigest", "genesisViewHint"},
        [](const RuleContext& c) {
            const auto& m = c.manifest;
            // The receipt uses shorter keys than the manifest for two values: `volumeUUID` stands
            // against `cartridgeVolumeUUID` and `genesisViewHint` against
            // `cartridgeGenesisViewHint`.
            return c.volume("volumeUUID") && c.text("namespaceDigest", m.namespaceDigest) &&
                   c.text("cartridgeBindingDigest", m.cartridgeBindingDigest) &&
                   c.text("genesisViewHint", m.cartridgeGenesisViewHint);
        },
        "cartridge receipt is not bound"};
    static const ReceiptRow mount{
        "quillbank-trusted-mount-admission",
        {"volumeUUID", "namespaceDigest", "currentViewHash", "generationID", "authorityID", "checkoutID",
         "headSequence", "headReceiptHash", "routeHash", "notBeforeMs", "expiresAtMs", "readWrite", "protocolFloor",
         "protectedStoreSchemaVersion", "authoritySnapshotDigest"},
        [](const RuleContext& c) {
            const auto& m = c.manifest;
            // The receipt's time window must equal the manifest's at both ends; a narrower window
            // inside it is refused too. This rule does not compare the window with `nowMs`.
            return c.volume("volumeUUID") && c.text("namespaceDigest", m.namespaceDigest) &&
                   c.text("currentViewHash", m.currentViewHash) && c.text("generationID", m.generationID) &&
                   c.text("authorityID", m.authorityID) && c.text("checkoutID", m.checkoutID) &&
                   c.text("headReceiptHash", m.headReceiptHash) && c.text("routeHash", m.routeHash) &&
                   c.text("authoritySnapshotDigest", m.authoritySnapshotDigest) &&
                   c.integer("headSequence", m.headSequence) && c.integer("protocolFloor", m.protocolFloor) &&
                   c.integer("protectedStoreSchemaVersion", m.protectedStoreSchemaVersion) &&
                   c.integer("notBeforeMs", m.notBeforeMs) && c.integer("expiresAtMs", m.expiresAtMs) &&
                   c.isTrue("readWrite");
        },
        "mount admission receipt is not bound"};
    static const ReceiptRow device{
        "quillbank-trusted-cartridge-device-admission",
        {"volumeUUID", "namespaceDigest", "cartridgeBindingDigest", V::headerDigestKey, "backingIdentityDigest",
         V::byteCountKey, "blockSize", "attachmentMode", "deviceIdentityPolicy", V::noAutoMountKey},
        [](const RuleContext& c) {
            const auto& m = c.manifest;
            // Header, backing identity, byte count and block size must all equal the manifest's.
            // The attachment mode and identity policy are fixed texts, so a new policy version
            // needs a change here as well as in whatever writes the receipt.
            return c.volume("volumeUUID") && c.text("namespaceDigest", m.namespaceDigest) &&
                   c.text("cartridgeBindingDigest", m.cartridgeBindingDigest) &&
                   c.text(V::headerDigestKey, m.cartridgeHeaderDigest) &&
                   c.text("backingIdentityDigest", m.cartridgeBackingIdentityDigest) &&
                   c.integer(V::byteCountKey, m.cartridgeByteCount) && c.integer("blockSize", m.cartridgeBlockSize) &&
                   c.text("attachmentMode", "raw-readonly-no-auto-mount") &&
                   c.text("deviceIdentityPolicy", "iomedia-path+bsd-major-minor+backing-dev-inode-v1") &&
                   c.isTrue(V::noAutoMountKey);
        },
        "cartridge/device admission is not bound"};
    static const ReceiptRow rollback{
        "quillbank-trusted-rollback-plan",
        {"hostBindingDigest", "preserveProtectedState", "preserveCartridge", "recoveryViewHash",
         "compatibilityArtifactDigest", V::createdAtMsKey},
        [](const RuleContext& c) {
            // The view to recover to must be the manifest's current view. The artefact digest is
            // checked for form alone.
            return c.text("hostBindingDigest", c.expected.hostBindingDigest) && c.isTrue("preserveProtectedState") &&
                   c.isTrue("preserveCartridge") && c.text("recoveryViewHash", c.manifest.currentViewHash) &&
                   c.digest("compatibilityArtifactDigest") && c.current(V::createdAtMsKey);
        },
        "rollback plan is not data preserving or bound"};

    if (name == R::authorityAttestation) return attestation;
    if (name == R::enrollment) return enrollment;
    if (name == R::migration) return migration;
    // Both forms share one file name. The flag picks which `kind` and field set is accepted, so a
    // never-present receipt is refused when the domain was present, and a removal receipt when it
    // was not.
    if (name == R::compatibilityUnmounted) return compatibilityDomainWasPresent ? removal : neverPresent;
    if (name == R::cartridgeBinding) return cartridge;
    if (name == R::mountAdmission) return mount;
    if (name == R::cartridgeDeviceAdmission) return device;
    if (name == R::rollbackPlan) return rollback;
    // Reached for a name outside the set; a new receipt name needs both a row and a branch above.
    throw TrustedActivationReceiptError::invalid("unknown activation receipt");
}

}  // namespace

// Absent field, wrong type and a value that is no object all give `nullopt`, so callers can pass
// any parsed JSON without testing it first.
std::optional<std::string> TrustedActivationReceiptVerifier::stringField(std::string_view name, const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<bool> TrustedActivationReceiptVerifier::boolField(std::string_view name, const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// Unlike its two siblings it leaves the type test to `exactInt64`, which decides whether the value
// counts as an integer.
std::optional<std::int64_t> TrustedActivationReceiptVerifier::int64Field(std::string_view name, const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    return receipt_coding::exactInt64(*found);
}

bool TrustedActivationReceiptVerifier::isDigest(std::string_view text) { return activationDigestPattern().matches(text); }

void TrustedActivationReceiptVerifier::requireExactFields(const std::set<std::string>& allowed, std::string_view kind,
                                                          const Json& object, std::string_view receiptName) {
    // Equal size plus every key being allowed means the sets are equal, as object keys are unique.
    // For the enrollment row, 6 members and 3 common fields make 9: a receipt with 8 fields fails
    // on size, and one with 9 of which one is foreign fails in the loop.
    bool exact = object.is_object() && object.size() == allowed.size();
    if (exact) {
        for (const auto& [key, value] : object.items()) {
            if (!allowed.contains(key)) {
                exact = false;
                break;
            }
        }
    }
    // The `kind` value is checked along with the fields, so a receipt of another kind is refused
    // even if its field names happen to agree.
    if (!exact || stringField("kind", object) != std::optional<std::string>(kind)) {
        throw TrustedActivationReceiptError::invalid("activation receipt fields are not exact: " +
                                                     std::string(receiptName));
    }
}

// Runs from the general to the particular: parse, common header, exact fields, values. Form errors
// throw `invalid` and value errors `bindingMismatch`, so the order also decides which error a
// receipt with several faults reports.
void TrustedActivationReceiptVerifier::verifyReceipt(std::string_view name, ByteView data,
                                                     const TrustedActivationManifest& manifest,
                                                     const TrustedActivationExpectedBinding& expected,
                                                     std::int64_t nowMs) {
    const std::string fileName(name);
    // The platform parser without options reads only an object or an array
    // at the top level.
    const std::optional<Json> parsed = receipt_coding::parse(data);
    // An array gets past this test but not the next one, so it is reported as a wrong schema and
    // not as malformed.
    if (!parsed || !(parsed->is_object() || parsed->is_array())) {
        throw TrustedActivationReceiptError::invalid("activation receipt is malformed: " + fileName);
    }
    const Json& object = *parsed;
    // A number (never a Boolean) whose value is exactly 1.
    const bool schemaIsOne = int64Field("schemaVersion", object) == std::optional<std::int64_t>(1);
    // The bytes themselves must be the canonical form of the parsed object, so the same fields
    // with extra white space are refused. The activation ID ties the receipt to this manifest.
    if (!object.is_object() || !receipt_coding::canonicalEquals(object, data) || object.empty() || !schemaIsOne ||
        stringField("activationID", object) != std::optional<std::string>(manifest.activationID)) {
        throw TrustedActivationReceiptError::invalid("activation receipt has wrong schema or activation ID: " +
                                                     fileName);
    }
    // The form of the compatibility receipt follows the host's expected binding, not the receipt
    // or the manifest, so a receipt cannot choose which rule it is held to.
    const ReceiptRow& row = rowFor(name, expected.compatibilityDomainWasPresent);
    std::set<std::string> allowed = {"schemaVersion", "kind", "activationID"};
    for (const auto member : row.members) allowed.emplace(member);
    requireExactFields(allowed, row.kind, object, name);
    // Runs only after the field set is known to be exact. The temporary context lives until the
    // rule returns, which is as long as its references are needed.
    if (!row.rules(RuleContext{object, manifest, expected, nowMs})) {
        throw TrustedActivationReceiptError::bindingMismatch(std::string(row.refusal));
    }
}

}  // namespace orvel::sync_model
