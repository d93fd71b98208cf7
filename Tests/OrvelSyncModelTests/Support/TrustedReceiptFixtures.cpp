/*
 * Builds complete, mutually consistent sets of signed documents for an activation and for a build
 * transition. Each maker fills a binding, copies its values into a manifest, derives the receipts
 * from both, records a digest of each receipt in the manifest and sets up the keyring. Nothing is
 * serialised or signed in advance: the accessors compute bytes, digests and signatures from the
 * current fields at each call. A test can therefore change one field and get a fresh signature,
 * but must reseal the receipt digests itself if it changes a receipt and wants the manifest to
 * match.
 */
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationBindingMembers.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptVerifier.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptSet.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::sync_model::receipt_fixtures {

namespace crypto = platform::crypto;
namespace ed25519 = platform::crypto::ed25519;

// The same label gives the same 64 hex characters everywhere, so both fixtures agree on values
// such as the host digest, while different labels give different ones.
std::string digestOf(std::string_view label) { return crypto::Sha256::hex(label); }

// SHA-256 yields 32 bytes, exactly the length of an Ed25519 seed. The key depends on the label
// alone, so the signer and the keyring can each derive it separately and still match. The prefix
// keeps the seed different from digestOf of the same label.
ed25519::PrivateKey signingKey(std::string_view label) {
    const auto seed = crypto::Sha256::hash(std::string("receipt-fixture-key:") + std::string(label));
    return ed25519::privateKeyFromBytes(seed.view());
}

// The DER header in front of an Ed25519 public key is constant because the key is always 32 bytes
// long, so header and raw key can simply be joined without a DER encoder.
std::string spkiBase64(const ed25519::PrivateKey& key) {
    const ed25519::PublicKey raw = ed25519::publicKeyFor(key);
    Bytes der(std::begin(OrvelSPKI::ed25519Prefix), std::end(OrvelSPKI::ed25519Prefix));
    der.insert(der.end(), raw.begin(), raw.end());
    return platform::encoding::base64Encode(der);
}

std::string signatureBase64(const ed25519::PrivateKey& key, crypto::ByteView message) {
    const ed25519::Signature signature = ed25519::sign(key, message);
    return platform::encoding::base64Encode(signature);
}

Bytes canonical(const Json& value) { return OrvelCanonicalJSON::canonicalData(value); }

// Maps key IDs to Base64 public keys. The bytes are canonical because the keyring is identified by
// a hash of them, and a different spacing or member order would change that hash.
Bytes keyringData(const std::map<std::string, std::string>& keys) {
    Json object = Json::object();
    for (const auto& [id, value] : keys) object[id] = value;
    return canonical(object);
}

// Each component digest hashes the label with its own suffix, so the four differ from each other
// and two identities with different labels share none of them. The bundle identifiers are the same
// for all builds.
TrustedBuildIdentity identity(std::string appBuild, std::string_view label) {
    const std::string prefix(label);
    return {std::move(appBuild),       digestOf(prefix + ":app"),  "com.vorne.orvel.helper", digestOf(prefix + ":helper"),
            "com.vorne.orvel.fskit", digestOf(prefix + ":fskit"), digestOf(prefix + ":verifier")};
}

namespace {

// Assigns member by member, since the binding, the manifest and the expected binding are separate
// types. zipActivationBindingMembers decides which members are paired; the name it passes along is
// not needed here.
template <class To, class From>
void copyBindingMembers(To& to, const From& from) {
    zipActivationBindingMembers(to, from, [](std::string_view, auto& a, const auto& b) { a = b; });
}

}  // namespace

Bytes ActivationFixture::bindingData() const { return binding.canonicalData(); }

// The qualified name is required: inside the class, a plain keyringData would find this member,
// which takes no argument, and not the free function.
Bytes ActivationFixture::keyringData() const { return receipt_fixtures::keyringData(keyring); }

std::string ActivationFixture::keyringDigest() const { return crypto::Sha256::hex(keyringData()); }

// Serialises anew at each call, so an edit to receiptObjects shows here at once, while the digests
// in the manifest stay as they were until sealReceiptDigests runs.
std::map<std::string, Bytes> ActivationFixture::receipts() const {
    std::map<std::string, Bytes> files;
    for (const auto& [name, object] : receiptObjects) files[name] = canonical(object);
    return files;
}

// Clearing first drops the digests of receipts that have since been removed. Call it after the
// last change to a receipt and before taking the envelope, because the signature covers the
// manifest as it is at that moment.
void ActivationFixture::sealReceiptDigests() {
    manifest.receiptDigests.clear();
    for (const auto& [name, bytes] : receipts()) manifest.receiptDigests[name] = crypto::Sha256::hex(bytes);
}

// Signs the manifest's present content, so changes made after the fixture was built are covered by
// a valid signature. The signing key follows signingLabel, not keyID: changing only one of them
// gives an envelope whose signature does not belong to the key it names.
TrustedSignedActivationManifest ActivationFixture::envelope() const {
    return {envelopeSchemaVersion, keyID, manifest,
            signatureBase64(signingKey(signingLabel), manifest.signingPayload())};
}

Bytes ActivationFixture::signedManifestData() const { return envelope().canonicalData(); }

// Describes what a verifier should expect, taken from the binding and constants and not from the
// manifest. Editing the manifest alone therefore makes the two disagree, whereas editing the
// binding moves the expectation along with it.
TrustedActivationExpectedBinding ActivationFixture::expected() const {
    TrustedActivationExpectedBinding e;
    e.appBundleID = "com.vorne.orvel";
    e.appBuild = binding.appBuild;
    e.artifactIdentity = binding.artifactIdentity;
    e.teamID = "5RVD8K2LQT";
    copyBindingMembers(e, binding);
    // Without a pinned digest the expectation follows the present keyring, so adding a key still
    // matches. Once pinned, the digest stays put and any change to the keyring shows as a
    // mismatch.
    e.authorityKeyringDigest = pinnedKeyringDigest.empty() ? keyringDigest() : pinnedKeyringDigest;
    return e;
}

// The order of the steps matters: binding, manifest, receipts, receipt digests, then keys. Each
// stage reads values that the one before it has set. The flag is stored in the binding and also
// selects which of two compatibility receipts is written.
ActivationFixture makeActivationFixture(bool compatibilityDomainWasPresent) {
    using V = TrustedActivationReceiptVerifier;
    using R = TrustedActivationReceiptSet;
    ActivationFixture f;
    const std::int64_t issued = 1'760'000'000'000;
    // One minute after issue, which lies inside the validity window: it opens 1 second after issue
    // and closes at 601 seconds, so 541 seconds are left.
    f.nowMs = issued + 60'000;

    auto& b = f.binding;
    b.schemaVersion = 1;
    b.kind = "quillbank-trusted-protected-activation-binding";
    b.appBuild = "2026.1.7";
    b.artifactIdentity = identity("2026.1.7", "activation-artifact");
    b.hostBindingDigest = digestOf("host");
    b.accountBindingDigest = digestOf("account");
    b.namespaceDigest = digestOf("namespace");
    b.cartridgeVolumeUUID = "0f4c5d6e-1111-4222-8333-444455556666";
    b.cartridgeBindingDigest = digestOf("cartridge-binding");
    b.cartridgeGenesisViewHint = digestOf("genesis-view");
    b.currentViewHash = digestOf("current-view");
    b.generationID = "generation-7";
    b.authorityID = "authority:primary";
    b.checkoutID = "checkout+1";
    b.headSequence = 42;
    b.headReceiptHash = digestOf("head-receipt");
    b.routeHash = digestOf("route");
    b.migrationSourceInventoryDigest = digestOf("source-inventory");
    b.targetEnrollmentDigest = digestOf("target-enrollment");
    b.compatibilityDomainWasPresent = compatibilityDomainWasPresent;
    b.protocolFloor = 2;
    b.protectedStoreSchemaVersion = 2;
    b.authoritySnapshotDigest = digestOf("authority-snapshot");
    b.cartridgeHeaderDigest = digestOf("cartridge-header");
    b.cartridgeBackingIdentityDigest = digestOf("cartridge-backing");
    // 64 MiB is 67108864 bytes, a whole number of blocks: 16384 of 4096 bytes each.
    b.cartridgeByteCount = 64 * 1024 * 1024;
    b.cartridgeBlockSize = 4096;

    auto& m = f.manifest;
    m.schemaVersion = 1;
    m.kind = "quillbank-trusted-activation";
    m.activationID = "7d4f6a10-2b3c-4d5e-8f90-a1b2c3d4e5f6";
    m.issuedAtMs = issued;
    m.notBeforeMs = issued + 1'000;
    m.expiresAtMs = m.notBeforeMs + 600'000;
    m.updateChannel = "trusted-preview";
    m.appBundleID = "com.vorne.orvel";
    m.appBuild = b.appBuild;
    m.artifactIdentity = b.artifactIdentity;
    m.teamID = "5RVD8K2LQT";
    // The receipts below read members such as m.headSequence and m.routeHash that are set only by
    // this copy, so it must come after the binding is complete and before the first receipt.
    copyBindingMembers(m, b);
    m.destructiveActivationAuthorized = true;

    // Captures by reference and reads the activation ID at each call, so the manifest must already
    // have its ID. Every receipt starts with these three members and gets its own added by update.
    const auto common = [&](std::string_view kind) {
        return Json{{"schemaVersion", 1}, {"kind", kind}, {"activationID", m.activationID}};
    };
    auto& r = f.receiptObjects;
    Json attestation = common("quillbank-trusted-authority-attestation");
    // The host and account digests are read from the binding, the other shared values from the
    // manifest. The attestation time is 10 seconds after issue, before the fixture's present time.
    attestation.update(Json{{"hostBindingDigest", b.hostBindingDigest},
                            {"accountBindingDigest", b.accountBindingDigest},
                            {"namespaceDigest", m.namespaceDigest},
                            {"currentViewHash", m.currentViewHash},
                            {"generationID", m.generationID},
                            {"authorityID", m.authorityID},
                            {"checkoutID", m.checkoutID},
                            {"headSequence", m.headSequence},
                            {"headReceiptHash", m.headReceiptHash},
                            {"routeHash", m.routeHash},
                            {std::string(V::attestedAtMsKey), issued + 10'000},
                            {"protocolFloor", 2},
                            {"protectedStoreSchemaVersion", 2},
                            {"authoritySnapshotDigest", m.authoritySnapshotDigest}});
    r[std::string(R::authorityAttestation)] = attestation;
    Json enrollment = common("quillbank-trusted-enrollment");
    enrollment.update(Json{{"hostBindingDigest", b.hostBindingDigest},
                           {"accountBindingDigest", b.accountBindingDigest},
                           {"namespaceDigest", m.namespaceDigest},
                           {"authorityID", m.authorityID},
                           {"checkoutID", m.checkoutID},
                           {"targetEnrollmentDigest", m.targetEnrollmentDigest}});
    r[std::string(R::enrollment)] = enrollment;
    Json migration = common("quillbank-trusted-migration");
    // The manifest's migrationSourceInventoryDigest appears here under the shorter name
    // sourceInventoryDigest. Both this receipt and the enrollment carry the same target enrollment
    // digest, which ties the two together.
    migration.update(Json{{"hostBindingDigest", b.hostBindingDigest},
                          {"compatibilityDomainID", "com.vorne.orvel.drive"},
                          {std::string(V::sourceModeKey), "compatibility"},
                          {std::string(V::targetModeKey), "trusted-preview"},
                          {"preserveUserData", true},
                          {"authorityID", m.authorityID},
                          {"checkoutID", m.checkoutID},
                          {"sourceInventoryDigest", m.migrationSourceInventoryDigest},
                          {"targetEnrollmentDigest", m.targetEnrollmentDigest}});
    r[std::string(R::migration)] = migration;
    // One of two receipts is written, depending on whether the compatibility domain existed: proof
    // that it was removed, or an observation that it was never there.
    if (compatibilityDomainWasPresent) {
        Json removal = common("quillbank-compatibility-unmounted");
        removal.update(Json{{"hostBindingDigest", b.hostBindingDigest},
                            {"compatibilityDomainID", "com.vorne.orvel.drive"},
                            {"beforePresent", true},
                            {std::string(V::afterPresentKey), false},
                            {"preserveUserData", true},
                            {std::string(V::removedAtMsKey), issued + 20'000},
                            {std::string(V::removalNonceKey), digestOf("removal-nonce")}});
        r[std::string(R::compatibilityUnmounted)] = removal;
    } else {
        Json observation = common("quillbank-compatibility-never-present");
        observation.update(Json{{"hostBindingDigest", b.hostBindingDigest},
                                {"compatibilityDomainID", "com.vorne.orvel.drive"},
                                {"observedPresent", false},
                                {std::string(V::observedAtMsKey), issued + 20'000},
                                {"observationNonce", digestOf("observation-nonce")}});
        // Stored under the same name as the removal receipt, so the set of names is the same in
        // both cases and only the kind and members tell them apart.
        r[std::string(R::compatibilityUnmounted)] = observation;
    }
    Json cartridge = common("quillbank-trusted-cartridge-binding");
    // The receipt drops the cartridge prefix from two of the names: cartridgeVolumeUUID becomes
    // volumeUUID and cartridgeGenesisViewHint becomes genesisViewHint.
    cartridge.update(Json{{"volumeUUID", m.cartridgeVolumeUUID},
                          {"namespaceDigest", m.namespaceDigest},
                          {"cartridgeBindingDigest", m.cartridgeBindingDigest},
                          {"genesisViewHint", m.cartridgeGenesisViewHint}});
    r[std::string(R::cartridgeBinding)] = cartridge;
    Json mount = common("quillbank-trusted-mount-admission");
    // Repeats the manifest's validity window and head position by value. Changing the manifest's
    // times later leaves this receipt with the old ones until it is edited and resealed as well.
    mount.update(Json{{"volumeUUID", m.cartridgeVolumeUUID},
                      {"namespaceDigest", m.namespaceDigest},
                      {"currentViewHash", m.currentViewHash},
                      {"generationID", m.generationID},
                      {"authorityID", m.authorityID},
                      {"checkoutID", m.checkoutID},
                      {"headSequence", m.headSequence},
                      {"headReceiptHash", m.headReceiptHash},
                      {"routeHash", m.routeHash},
                      {"notBeforeMs", m.notBeforeMs},
                      {"expiresAtMs", m.expiresAtMs},
                      {"readWrite", true},
                      {"protocolFloor", 2},
                      {"protectedStoreSchemaVersion", 2},
                      {"authoritySnapshotDigest", m.authoritySnapshotDigest}});
    r[std::string(R::mountAdmission)] = mount;
    Json device = common("quillbank-trusted-cartridge-device-admission");
    // The byte count comes from the manifest, but the block size is written out again. It has to
    // be kept equal to cartridgeBlockSize in the binding above if either is changed.
    device.update(Json{{"volumeUUID", m.cartridgeVolumeUUID},
                       {"namespaceDigest", m.namespaceDigest},
                       {"cartridgeBindingDigest", m.cartridgeBindingDigest},
                       {std::string(V::headerDigestKey), m.cartridgeHeaderDigest},
                       {"backingIdentityDigest", m.cartridgeBackingIdentityDigest},
                       {std::string(V::byteCountKey), m.cartridgeByteCount},
                       {"blockSize", 4096},
                       {"attachmentMode", "raw-readonly-no-auto-mount"},
                       {"deviceIdentityPolicy", "iomedia-path+bsd-major-minor+backing-dev-inode-v1"},
                       {std::string(V::noAutoMountKey), true}});
    r[std::string(R::cartridgeDeviceAdmission)] = device;
    Json rollback = common("quillbank-trusted-rollback-plan");
    // The view to recover is the current one, so the plan leads back to the state the activation
    // started from. It is dated 30 seconds after issue, later than the other dated receipts and
    // still before the present time.
    rollback.update(Json{{"hostBindingDigest", b.hostBindingDigest},
                         {"preserveProtectedState", true},
                         {"preserveCartridge", true},
                         {"recoveryViewHash", m.currentViewHash},
                         {"compatibilityArtifactDigest", digestOf("compatibility-artifact")},
                         {std::string(V::createdAtMsKey), issued + 30'000}});
    r[std::string(R::rollbackPlan)] = rollback;
    // Must follow the last receipt: one stored after this point would have no digest in the
    // manifest.
    f.sealReceiptDigests();

    f.keyID = "activation-authority-1";
    f.signingLabel = "activation-authority-1";
    f.keyring[f.keyID] = spkiBase64(signingKey(f.signingLabel));
    // A second valid key that signs nothing here. It makes the keyring hold more than one entry,
    // so the key has to be looked up by its ID.
    f.keyring["activation-authority-2"] = spkiBase64(signingKey("activation-authority-2"));
    return f;
}

Bytes TransitionFixture::bindingData() const { return binding.canonicalData(); }

Bytes TransitionFixture::keyringData() const { return receipt_fixtures::keyringData(keyring); }

// Here the keyring digest is part of both the binding and the manifest, unlike in the activation
// fixture, where expected() works it out on demand. It is a snapshot: after any change to the
// keyring this must be called again, or both keep the old digest.
void TransitionFixture::pinKeyring() {
    binding.authorityKeyringDigest = crypto::Sha256::hex(keyringData());
    manifest.authorityKeyringDigest = binding.authorityKeyringDigest;
}

std::map<std::string, Bytes> TransitionFixture::receipts() const {
    std::map<std::string, Bytes> files;
    for (const auto& [name, object] : receiptObjects) files[name] = canonical(object);
    return files;
}

// Works like its activation counterpart: the digests describe the receipts as they are now and go
// stale as soon as one is edited.
void TransitionFixture::sealReceiptDigests() {
    manifest.receiptDigests.clear();
    for (const auto& [name, bytes] : receipts()) manifest.receiptDigests[name] = crypto::Sha256::hex(bytes);
}

// The signature is made at each call, so digests that were resealed or pinned after construction
// are included. Take the envelope only once all edits are done.
TrustedSignedBuildTransition TransitionFixture::envelope() const {
    return {envelopeSchemaVersion, keyID, manifest,
            signatureBase64(signingKey(signingLabel), manifest.signingPayload())};
}

Bytes TransitionFixture::signedManifestData() const { return envelope().canonicalData(); }

// Builds either direction of a transition between the same two builds. The receipts cover the
// forward step and the way back, so most of them name both the current and the target build or one
// of the two.
TransitionFixture makeTransitionFixture(TrustedBuildTransitionOperation operation) {
    using T = TrustedBuildTransitionReceiptSet;
    TransitionFixture f;
    const std::int64_t issued = 1'760'000'000'000;
    f.nowMs = issued + 60'000;
    const bool update = operation == TrustedBuildTransitionOperation::update;
    // An update goes from 2026.1.7 to 2026.2.0; the other operation starts at 2026.2.0 and returns
    // to 2026.1.7. The installed build is always the current side.
    f.installedAppBuild = update ? "2026.1.7" : "2026.2.0";
    f.candidateAppBuild = update ? "2026.2.0" : "2026.1.7";

    auto& b = f.binding;
    b.schemaVersion = 1;
    b.kind = "quillbank-trusted-protected-build-transition-binding";
    b.transitionID = "3a9e5c1d-7b2f-4e60-9d8c-0f1e2d3c4b5a";
    b.operation = operation;
    b.hostBindingDigest = digestOf("host");
    b.accountBindingDigest = digestOf("account");
    b.namespaceDigest = digestOf("namespace");
    // The label contains the build number, so a build has the same digests whether it is the
    // current or the target side. The current identity of an update equals the target identity of
    // the opposite operation.
    b.current = identity(f.installedAppBuild, "build:" + f.installedAppBuild);
    b.target = identity(f.candidateAppBuild, "build:" + f.candidateAppBuild);
    // Floors and schema versions are equal on both sides, so the transition changes the build and
    // nothing about the protocol or the stored data.
    b.currentProtocolFloor = 2;
    b.targetProtocolFloor = 2;
    b.currentProtectedStoreSchemaVersion = 2;
    b.targetProtectedStoreSchemaVersion = 2;
    b.drainedAuthorityDigest = digestOf("drained-authority");
    b.forwardAuthorizationDigest = digestOf("forward-authorization");
    b.targetArtifactDigest = digestOf("target-artifact");
    b.rollbackArtifactDigest = digestOf("rollback-artifact");
    b.rollbackAuthorizationDigest = digestOf("rollback-authorization");

    auto& m = f.manifest;
    m.schemaVersion = 1;
    m.kind = "quillbank-trusted-build-transition";
    m.issuedAtMs = issued;
    m.notBeforeMs = issued + 1'000;
    m.expiresAtMs = m.notBeforeMs + 600'000;
    m.updateChannel = "trusted-preview";
    m.appBundleID = "com.vorne.orvel";
    m.teamID = "5RVD8K2LQT";
    // Unlike in the activation fixture, the shared members are copied one by one. A member added
    // to the binding must be added here too, or manifest and binding will differ. The keyring
    // digest is missing on purpose at this point, since pinKeyring sets it at the end.
    m.transitionID = b.transitionID;
    m.operation = b.operation;
    m.hostBindingDigest = b.hostBindingDigest;
    m.accountBindingDigest = b.accountBindingDigest;
    m.namespaceDigest = b.namespaceDigest;
    m.current = b.current;
    m.target = b.target;
    m.currentProtocolFloor = 2;
    m.targetProtocolFloor = 2;
    m.currentProtectedStoreSchemaVersion = 2;
    m.targetProtectedStoreSchemaVersion = 2;
    m.drainedAuthorityDigest = b.drainedAuthorityDigest;
    m.forwardAuthorizationDigest = b.forwardAuthorizationDigest;
    m.targetArtifactDigest = b.targetArtifactDigest;
    m.rollbackArtifactDigest = b.rollbackArtifactDigest;
    m.rollbackAuthorizationDigest = b.rollbackAuthorizationDigest;
    m.destructiveTransitionAuthorized = true;

    // Reads the transition ID from the manifest when called, so it can be used only after the ID
    // has been copied there.
    const auto common = [&](std::string_view kind) {
        return Json{{"schemaVersion", 1}, {"kind", kind}, {"transitionID", m.transitionID}};
    };
    const std::string forward(textOf(operation));
    // The opposite direction's name, used in the rollback authorization so that it permits the way
    // back and not the same step again.
    const std::string reverse(textOf(reverseOf(operation)));
    auto& r = f.receiptObjects;
    Json drained = common("quillbank-trusted-drained-authority");
    // The three counts are zero and agree with the drained flag; a test that raises one of them
    // makes the receipt contradict itself.
    drained.update(Json{{"authorityDigest", m.drainedAuthorityDigest},
                        {"activeMounts", 0},
                        {"activeLeases", 0},
                        {"pendingOperations", 0},
                        {"drained", true}});
    r[std::string(T::drainedAuthority)] = drained;
    Json target = common("quillbank-trusted-target-artifact");
    target.update(Json{{"target", m.target.jsonObject()},
                       {"artifactDigest", m.targetArtifactDigest},
                       {"notarized", true},
                       {"stapled", true},
                       {"updateChannel", "trusted-preview"}});
    r[std::string(T::targetArtifact)] = target;
    Json forwardAuthorization = common("quillbank-trusted-forward-authorization");
    // Bound to the direction by its from and to identities: current first, then target. Its
    // validity window is copied from the manifest.
    forwardAuthorization.update(Json{{"operation", forward},
                                     {"from", m.current.jsonObject()},
                                     {"to", m.target.jsonObject()},
                                     {"authorizationDigest", m.forwardAuthorizationDigest},
                                     {"authorized", true},
                                     {"notBeforeMs", m.notBeforeMs},
                                     {"expiresAtMs", m.expiresAtMs}});
    r[std::string(T::forwardAuthorization)] = forwardAuthorization;
    Json rollbackArtifact = common("quillbank-trusted-rollback-artifact");
    // Describes the current build, not the target, because that is the build a rollback puts back.
    rollbackArtifact.update(Json{{"current", m.current.jsonObject()},
                                 {"artifactDigest", m.rollbackArtifactDigest},
                                 {"available", true},
                                 {"dataPreserving", true}});
    r[std::string(T::rollbackArtifact)] = rollbackArtifact;
    Json rollbackAuthorization = common("quillbank-trusted-rollback-authorization");
    // Mirrors the forward authorization with from and to exchanged and the reverse operation
    // named, but with its own authorization digest. Both are valid for the same period.
    rollbackAuthorization.update(Json{{"operation", reverse},
                                      {"from", m.target.jsonObject()},
                                      {"to", m.current.jsonObject()},
                                      {"authorizationDigest", m.rollbackAuthorizationDigest},
                                      {"authorized", true},
                                      {"notBeforeMs", m.notBeforeMs},
                                      {"expiresAtMs", m.expiresAtMs}});
    r[std::string(T::rollbackAuthorization)] = rollbackAuthorization;
    f.sealReceiptDigests();

    // The key ID and the signing label differ here: the envelope and the keyring carry the ID,
    // while the label only serves to derive the key. Both uses of the label must agree, or the
    // signature will not match the listed public key.
    f.keyID = "release:authority+1";
    f.signingLabel = "transition-authority-1";
    f.keyring[f.keyID] = spkiBase64(signingKey(f.signingLabel));
    f.keyring["release:authority+2"] = spkiBase64(signingKey("transition-authority-2"));
    // Comes after both keys are entered, because the digest covers the whole keyring. It touches
    // no receipt, so the digests sealed above stay valid.
    f.pinKeyring();
    return f;
}

}  // namespace orvel::sync_model::receipt_fixtures
