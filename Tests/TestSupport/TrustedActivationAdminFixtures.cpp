/*
 * Starts from one fixed plan and derives the other records from whichever plan the caller passes,
 * so records built from the same plan bind to one another. The usual order is plan, transition,
 * admission, device, mount receipt: the admission takes the transition's receipt digest, and the
 * receipt copies fields from both admission and device. No state is kept and no argument is
 * checked, so a test can alter a record between two steps and carry the mismatch into the next.
 */
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"

namespace orvel::test_support::activation_admin {

using namespace orvel::sync_model;

// The parentheses matter: with braces the string would hold two characters, the one with code 64
// and the digit.
std::string digestOf(char hexDigit) { return std::string(64, hexDigit); }

TrustedActivationAdminPlan samplePlan() {
    TrustedActivationAdminPlan plan;
    plan.activationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    plan.verificationEvidenceDigest = digestOf('1');
    plan.appArtifact = {"2026.1.7",          digestOf('2'), "com.vorne.orvel.helper", digestOf('3'),
                        "com.vorne.orvel.fskit", digestOf('4'), digestOf('5')};
    plan.adminCodeIdentity = "com.vorne.orvel.activation-admin";
    plan.adminCodeDigest = digestOf('6');
    plan.hostBindingDigest = digestOf('7');
    plan.accountBindingDigest = digestOf('8');
    plan.namespaceDigest = digestOf('9');
    plan.compatibilitySourceInventoryDigest = digestOf('a');
    plan.targetEnrollmentDigest = digestOf('b');
    plan.compatibilityDomainWasPresent = true;
    plan.authoritySnapshotDigest = digestOf('c');
    plan.currentViewHash = digestOf('d');
    plan.generationID = "generation:42";
    plan.cartridgeVolumeUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    plan.cartridgeBindingDigest = digestOf('e');
    plan.cartridgeHeaderDigest = digestOf('f');
    // The fields above use up the digits 1 to f and the rollback authorization takes 0, so a mixed
    // pattern keeps this digest distinct from them.
    plan.cartridgeBackingIdentityDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // 16,777,216 bytes, exactly 4096 blocks of the size set on the next line.
    plan.cartridgeByteCount = 16 * 1024 * 1024;
    plan.cartridgeBlockSize = 4096;
    plan.protocolFloor = 2;
    plan.protectedStoreSchemaVersion = 2;
    return plan;
}

std::string admissionOperationID(const TrustedActivationAdminPlan& plan) {
    // Depends on the plan alone, so asking again for the same plan gives the same ID and an
    // earlier admission can be found by it. The prefix adds 9 characters to the 48 taken from the
    // digest, 57 in all.
    return "activate-" + plan.canonicalDigest().substr(0, 48);
}

TrustedActivationCompatibilityTransition sampleTransition(const TrustedActivationAdminPlan& plan) {
    TrustedActivationCompatibilityTransition transition;
    transition.schemaVersion = 1;
    transition.verificationEvidenceDigest = plan.verificationEvidenceDigest;
    transition.sourceInventoryDigest = plan.compatibilitySourceInventoryDigest;
    transition.targetEnrollmentDigest = plan.targetEnrollmentDigest;
    transition.compatibilityDomainWasPresent = plan.compatibilityDomainWasPresent;
    transition.compatibilityDomainIsAbsent = true;
    transition.dataPreserving = true;
    // Taken last, from the record as filled in above; a test that edits a field afterwards keeps
    // the old digest unless it assigns this again.
    transition.transitionReceiptDigest = transition.canonicalDigest();
    return transition;
}

// The receipt digest is copied as given, so passing another value yields an admission that answers
// a different transition. The admission ID is fixed, so admissions of two different plans share it
// and differ in their operation ID and plan digest.
TrustedProtectedActivationAdmission sampleAdmission(const TrustedActivationAdminPlan& plan,
                                                    const std::string& transitionReceiptDigest) {
    TrustedProtectedActivationAdmission admission;
    admission.admissionOperationID = admissionOperationID(plan);
    admission.admissionID = "admission-1";
    admission.admissionDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    admission.planDigest = plan.canonicalDigest();
    admission.authoritySnapshotDigest = plan.authoritySnapshotDigest;
    admission.currentViewHash = plan.currentViewHash;
    admission.generationID = plan.generationID;
    admission.adminCodeIdentity = plan.adminCodeIdentity;
    admission.compatibilityTransitionReceiptDigest = transitionReceiptDigest;
    admission.compatibilityAbsent = true;
    admission.authorityDrained = true;
    // A fixed instant that ignores the clock: it equals the expiry of a rollback authorization
    // issued at 1'800'000'000'000.
    admission.expiresAtMs = 1'800'000'060'000;
    return admission;
}

TrustedActivationDeviceProbe sampleDevice(const TrustedActivationAdminPlan& plan) {
    // Values are matched by position, and the first six are all strings, so two swapped entries
    // would still compile.
    return {"/dev/loop7",
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
            plan.cartridgeVolumeUUID,
            plan.cartridgeBindingDigest,
            plan.cartridgeHeaderDigest,
            plan.cartridgeBackingIdentityDigest,
            plan.cartridgeByteCount,
            plan.cartridgeBlockSize};
}

// The admission supplies its ID and digest and the device its identity and disk name; the
// cartridge, authority, view and generation fields come from the plan. An edited cartridge binding
// in the device therefore does not reach the receipt.
TrustedActivationMountReceipt sampleMountReceipt(const TrustedActivationAdminPlan& plan,
                                                 const TrustedProtectedActivationAdmission& admission,
                                                 const TrustedActivationDeviceProbe& device) {
    TrustedActivationMountReceipt receipt;
    receipt.planDigest = plan.canonicalDigest();
    receipt.admissionID = admission.admissionID;
    receipt.admissionDigest = admission.admissionDigest;
    receipt.deviceIdentityDigest = device.deviceIdentityDigest;
    receipt.cartridgeBindingDigest = plan.cartridgeBindingDigest;
    receipt.authoritySnapshotDigest = plan.authoritySnapshotDigest;
    receipt.adminCodeIdentity = plan.adminCodeIdentity;
    receipt.mountIdentityDigest = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
    receipt.protectedLeaseReceiptDigest = "99887766554433221100ffeeddccbbaa99887766554433221100ffeeddccbbaa";
    receipt.protectedLeaseID = "lease-1";
    receipt.bsdWholeDisk = device.bsdWholeDisk;
    receipt.mountPoint = std::string(TrustedActivationMountReceipt::expectedMountPoint);
    receipt.fsType = std::string(TrustedActivationMountReceipt::expectedFSType);
    receipt.currentViewHash = plan.currentViewHash;
    receipt.generationID = plan.generationID;
    return receipt;
}

// The caller supplies the time, so the 60,000 ms window does not depend on the clock.
TrustedActivationRollbackAuthorization sampleRollbackAuthorization(const TrustedActivationAdminPlan& plan,
                                                                   TrustedActivationRollbackAction action,
                                                                   std::int64_t nowMs) {
    TrustedActivationRollbackAuthorization authorization;
    authorization.schemaVersion = 1;
    authorization.kind = std::string(TrustedActivationRollbackAuthorization::expectedKind);
    authorization.action = action;
    authorization.activationID = plan.activationID;
    authorization.planDigest = plan.canonicalDigest();
    authorization.authoritySnapshotDigest = plan.authoritySnapshotDigest;
    authorization.issuedAtMs = nowMs;
    authorization.expiresAtMs = nowMs + 60'000;
    authorization.authorityKeyID = "authority-key.2026";
    // This digest and the signature below are constants, not computed from the fields above, so
    // they stay the same for every plan, action and time.
    authorization.authorizationDigest = digestOf('0');
    authorization.authoritySignature = platform::encoding::base64Encode(platform::crypto::Bytes(64, 0x5a));
    return authorization;
}

}  // namespace orvel::test_support::activation_admin
