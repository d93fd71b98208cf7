/*
 * Converts the activation journal to and from JSON, reduces its phase to a public status and
 * checks the journal on two levels. shape() classifies which optional parts are present;
 * validateJournalShape compares that result with the phase, while validateRollbackBinding compares
 * the contents of the parts with a plan. decode runs neither check, so code that relies on a
 * freshly decoded journal has to call them itself. Both report a mismatch by throwing and leave
 * the journal unchanged.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournal.hpp"

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"

namespace orvel::sync_model {

namespace {

// Whatever Record::decode throws passes through, so a record that fails to decode is not mistaken
// for an absent one.
template <class Record>
std::optional<Record> optionalActivationRecord(const platform::json::JsonView& object, std::string_view key) {
    const auto member = object.find(key);
    if (!member) return std::nullopt;
    return Record::decode(*member);
}

}  // namespace

TrustedActivationAdminJournal TrustedActivationAdminJournal::decode(const platform::json::JsonView& object) {
    using namespace activation_admin_coding;
    TrustedActivationAdminJournal journal;
    journal.schemaVersion = integer(object, "schemaVersion");
    journal.planDigest = text(object, "planDigest");
    journal.phase = rawEnum<TrustedActivationAdminPhase>(object, "phase", trustedActivationAdminPhase);
    journal.admissionOperationID = optionalText(object, "admissionOperationID");
    journal.compatibilityTransition =
        optionalActivationRecord<TrustedActivationCompatibilityTransition>(object, "compatibilityTransition");
    journal.admission = optionalActivationRecord<TrustedProtectedActivationAdmission>(object, "admission");
    journal.device = optionalActivationRecord<TrustedActivationDeviceProbe>(object, "device");
    journal.mount = optionalActivationRecord<TrustedActivationMountReceipt>(object, "mount");
    journal.failureDigest = optionalText(object, "failureDigest");
    return journal;
}

TrustedActivationAdminJournal::Json TrustedActivationAdminJournal::encode() const {
    Json object = Json::object();
    object["schemaVersion"] = schemaVersion;
    object["planDigest"] = planDigest;
    object["phase"] = std::string(rawValue(phase));
    // These tests ask for presence, not content: a present but empty operation ID still gets its
    // key.
    if (admissionOperationID) object["admissionOperationID"] = *admissionOperationID;
    if (compatibilityTransition) object["compatibilityTransition"] = compatibilityTransition->encode();
    if (admission) object["admission"] = admission->encode();
    if (device) object["device"] = device->encode();
    if (mount) object["mount"] = mount->encode();
    if (failureDigest) object["failureDigest"] = *failureDigest;
    return object;
}

// The parts build on each other in a fixed order: operation ID together with transition, then
// admission, device and mount. Each shape is one unbroken prefix of that chain, and a gap gives
// none. For example, operation, transition and device without an admission stops at the third test
// and returns nullopt.
std::optional<TrustedActivationAdminJournal::Shape> TrustedActivationAdminJournal::shape() const noexcept {
    const bool operation = admissionOperationID.has_value();
    const bool transition = compatibilityTransition.has_value();
    const bool admitted = admission.has_value();
    const bool attached = device.has_value();
    const bool mounted = mount.has_value();
    // The failure digest is not counted, so a journal that fails keeps the shape it had reached.
    if (!operation && !transition && !admitted && !attached && !mounted) return Shape::planOnly;
    // At least one part is present from here on, and every remaining shape needs the operation ID
    // and the transition as a pair.
    if (!operation || !transition) return std::nullopt;
    if (!admitted) return (attached || mounted) ? std::nullopt : std::optional(Shape::operationOpened);
    if (!attached) return mounted ? std::nullopt : std::optional(Shape::admitted);
    // Operation, transition, admission and device are all known to be present here, so the mount
    // alone decides.
    return mounted ? Shape::mounted : Shape::attached;
}

// The seven phases from admitting to leaseAcquired share one public status. Holding the lease
// still reads as mounting; only the active phase reads as active.
TrustedActivationAdminStatus trustedActivationAdminPublicStatus(TrustedActivationAdminPhase phase) noexcept {
    using Phase = TrustedActivationAdminPhase;
    switch (phase) {
        case Phase::verifiedReady: return TrustedActivationAdminStatus::verifiedReady;
        case Phase::admitting:
        case Phase::admissionAccepted:
        case Phase::attaching:
        case Phase::attached:
        case Phase::mounting:
        case Phase::mounted:
        case Phase::leaseAcquired: return TrustedActivationAdminStatus::mounting;
        case Phase::active: return TrustedActivationAdminStatus::active;
        case Phase::rollbackRequired: return TrustedActivationAdminStatus::rollbackRequired;
        case Phase::poisoned: return TrustedActivationAdminStatus::degradedPoisoned;
    }
    // A value outside the enumerators is reported as degraded rather than as a working state.
    return TrustedActivationAdminStatus::degradedPoisoned;
}

TrustedActivationAdminStatus TrustedActivationAdminJournal::publicStatus() const noexcept {
    return trustedActivationAdminPublicStatus(phase);
}

platform::crypto::Bytes TrustedActivationAdminJournal::publicStatusJSON(std::int64_t observedAtMs) const {
    Json document = Json::object();
    // Unlike encode(), which drops the key, this document keeps it with a null. Both branches are
    // spelled as Json because the conditional operator needs one common type.
    document["failureDigest"] = failureDigest ? Json(*failureDigest) : Json(nullptr);
    document["kind"] = std::string(statusKind);
    document["observedAtMs"] = observedAtMs;
    document["planDigest"] = planDigest;
    // This is the version of the status document, a fixed 1 that does not follow the journal's
    // schemaVersion.
    document["schemaVersion"] = 1;
    document["status"] = std::string(rawValue(publicStatus()));
    return OrvelCanonicalJSON::canonicalData(document);
}

// The ID depends on nothing but the digest, so validateRollbackBinding can recompute it and
// compare. A digest shorter than 48 characters is used whole, since substr clamps the length and a
// start of 0 cannot throw.
std::string expectedAdmissionOperationID(std::string_view planDigest) {
    return "activate-" + std::string(planDigest.substr(0, 48));
}

void validateJournalShape(const TrustedActivationAdminJournal& journal) {
    using Phase = TrustedActivationAdminPhase;
    using Shape = TrustedActivationAdminJournal::Shape;
    const auto shape = journal.shape();
    // Starts out false, so a combination with no shape, or a phase value the switch does not know,
    // ends in the throw below.
    bool valid = false;
    if (shape) {
        const bool noFailure = !journal.failureDigest.has_value();
        switch (journal.phase) {
            case Phase::verifiedReady: valid = noFailure && *shape == Shape::planOnly; break;
            case Phase::admitting: valid = noFailure && *shape == Shape::operationOpened; break;
            case Phase::admissionAccepted:
            case Phase::attaching: valid = noFailure && *shape == Shape::admitted; break;
            case Phase::attached:
            case Phase::mounting: valid = noFailure && *shape == Shape::attached; break;
            // This phase accepts two shapes, so a journal may already say mounted while it does
            // not yet carry the mount receipt. The later phases leaseAcquired and active insist on
            // the receipt.
            case Phase::mounted: valid = noFailure && (*shape == Shape::attached || *shape == Shape::mounted); break;
            case Phase::leaseAcquired:
            case Phase::active: valid = noFailure && *shape == Shape::mounted; break;
            case Phase::rollbackRequired:
            case Phase::poisoned:
                // The two failure phases take any valid shape, because a failure can follow any
                // step, but they require a failure digest, and here its form is checked as well as
                // its presence. A rollbackRequired journal of shape operationOpened passes with a
                // well-formed digest and throws without one.
                valid = journal.failureDigest && activation_admin_coding::isDigest(*journal.failureDigest);
                break;
        }
    }
    if (!valid) throw TrustedActivationAdminError::poisoned("activation journal fields do not match its phase");
}

namespace {

// Ties an admission to the plan, the recomputed operation ID and the transition receipt. The
// admission's own ID and digest have no counterpart in the plan, so only their form is checked.
// The test of transition has to stay ahead of the comparison that dereferences it. Both closing
// flags must be true as well.
bool admissionBindsPlan(const TrustedProtectedActivationAdmission& admission, const TrustedActivationAdminPlan& plan,
                        std::string_view planDigest, std::string_view expectedID,
                        const std::optional<TrustedActivationCompatibilityTransition>& transition) {
    using activation_admin_coding::isDigest;
    using activation_admin_coding::isIdentifier;
    return isIdentifier(admission.admissionID) && admission.admissionOperationID == expectedID &&
           isDigest(admission.admissionDigest) && admission.planDigest == planDigest &&
           admission.authoritySnapshotDigest == plan.authoritySnapshotDigest &&
           admission.currentViewHash == plan.currentViewHash && admission.generationID == plan.generationID &&
           admission.adminCodeIdentity == plan.adminCodeIdentity && transition &&
           admission.compatibilityTransitionReceiptDigest == transition->transitionReceiptDigest &&
           admission.compatibilityAbsent && admission.authorityDrained;
}

// Compares the mount receipt with three sources: the plan, the admission and the probed device.
// The mount identity, lease receipt digest and lease ID occur in none of them, so they are checked
// for form only. The mount point and file system type must equal the fixed expected values.
bool mountBindsPlan(const TrustedActivationMountReceipt& mount, const TrustedActivationAdminPlan& plan,
                    std::string_view planDigest, const TrustedProtectedActivationAdmission& admission,
                    const TrustedActivationDeviceProbe& device) {
    using activation_admin_coding::isDigest;
    using activation_admin_coding::isIdentifier;
    return mount.planDigest == planDigest && mount.admissionID == admission.admissionID &&
           mount.admissionDigest == admission.admissionDigest &&
           mount.deviceIdentityDigest == device.deviceIdentityDigest &&
           mount.cartridgeBindingDigest == plan.cartridgeBindingDigest &&
           mount.authoritySnapshotDigest == plan.authoritySnapshotDigest &&
           mount.adminCodeIdentity == plan.adminCodeIdentity && isDigest(mount.mountIdentityDigest) &&
           isDigest(mount.protectedLeaseReceiptDigest) && isIdentifier(mount.protectedLeaseID) &&
           mount.bsdWholeDisk == device.bsdWholeDisk &&
           mount.mountPoint == TrustedActivationMountReceipt::expectedMountPoint &&
           mount.fsType == TrustedActivationMountReceipt::expectedFSType &&
           mount.currentViewHash == plan.currentViewHash && mount.generationID == plan.generationID;
}

}  // namespace

// Works through the parts in the order they were collected, so each later part is compared with
// ones that have already passed. A journal with no parts passes, as there is nothing to bind.
void validateRollbackBinding(const TrustedActivationAdminJournal& journal, const TrustedActivationAdminPlan& plan,
                             std::string_view planDigest) {
    using Error = TrustedActivationAdminError;
    // Built from the digest passed in, which is not recomputed from plan here. The caller must
    // supply the digest that belongs to this plan, as validatedPlanDigest returns it.
    const std::string expectedID = expectedAdmissionOperationID(planDigest);

    if (journal.admissionOperationID) {
        if (*journal.admissionOperationID != expectedID)
            throw Error::invalidAdmission("rollback operation binding is mismatched");
        if (!journal.compatibilityTransition)
            throw Error::invalidAdmission("rollback operation has no compatibility transition receipt");
        journal.compatibilityTransition->validate(plan);
    } else if (journal.compatibilityTransition) {
        throw Error::invalidAdmission(
            "mount-less rollback journal carries an unexpected compatibility transition receipt");
    }

    // With an operation ID present, the block above has already ensured that a transition exists
    // and validated it.
    if (journal.admission) {
        if (!journal.admissionOperationID)
            throw Error::invalidAdmission("rollback admission has no compatibility transition receipt");
        if (!admissionBindsPlan(*journal.admission, plan, planDigest, expectedID, journal.compatibilityTransition))
            throw Error::invalidAdmission("rollback admission binding is mismatched");
    }

    // The device is compared with the plan alone. Whether an admission accompanies it is a
    // question of shape, which validateJournalShape answers.
    if (journal.device) validateAttachedDevice(*journal.device, plan);

    if (journal.mount) {
        // mountBindsPlan takes both by reference, so they must be known to exist before they are
        // dereferenced. Their absence is raised as poisoned, whereas a receipt that merely
        // disagrees is raised as invalidAdmission.
        if (!journal.admission || !journal.device)
            throw Error::poisoned("rollback mount binding has no admission or device");
        if (!mountBindsPlan(*journal.mount, plan, planDigest, *journal.admission, *journal.device))
            throw Error::invalidAdmission("mount/lease receipt is mismatched");
    }
}

}  // namespace orvel::sync_model
