/*
 * Guards a control authority by checking what is sent to it and, for transitions and admissions,
 * what comes back. Forwarding calls other than the availability query first ask whether the
 * authority is available, then check the digests and bindings their arguments allow, and only then
 * pass the request on. Because availability comes first, an unavailable authority gives
 * executorDisabled even when the arguments are wrong too. The shared authority is the only state,
 * so no answer is cached between calls.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProtectedControlAdapter.hpp"

#include <utility>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

// Its 9 characters count in the length check below, so a different prefix also changes the
// accepted length.
constexpr std::string_view activationOperationPrefix = "activate-";

// Uppercase letters are refused, so a given hexadecimal value has just one accepted spelling.
bool isLowercaseHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Ties an admission to one transition by exact comparison of receipt digests. It serves both for
// admissions the authority returns and for those a caller hands in.
void requireAdmissionBindsTransition(const TrustedProtectedActivationAdmission& admission,
                                     const TrustedActivationCompatibilityTransition& transition) {
    if (admission.compatibilityTransitionReceiptDigest != transition.transitionReceiptDigest)
        throw TrustedActivationAdminError::invalidAdmission(
            "protected admission does not bind the exact compatibility transition receipt");
}

// The digest given here must be computed from the plan or already matched against it; otherwise
// equality would say nothing about the plan.
void requireAdmissionBindsPlan(const TrustedProtectedActivationAdmission& admission, std::string_view planDigest) {
    if (admission.planDigest != planDigest)
        throw TrustedActivationAdminError::invalidAdmission("protected admission does not bind the canonical plan");
}

}  // namespace

TrustedActivationProtectedControlAdapter::TrustedActivationProtectedControlAdapter(
    std::shared_ptr<TrustedActivationControlAuthority> authority)
    : authority_(std::move(authority)) {
    // Refusing null once lets the other methods dereference authority_ without a check, since the
    // const pointer cannot be reset later.
    if (!authority_) throw std::invalid_argument("a protected control adapter needs its authority");
}

// The length must be exactly 9 + 48 = 57, which lies under the ceiling of 128. For example,
// "activate-" with 48 times "a" passes, while 47 digits give length 56 and fail, and one "A" among
// the 48 fails the digit test.
void TrustedActivationProtectedControlAdapter::validateOperationID(std::string_view operationID) {
    bool valid = operationID.size() <= 128 && operationID.size() == activationOperationPrefix.size() + 48 &&
                 operationID.starts_with(activationOperationPrefix);
    // Digits are examined only once length and prefix hold. On a text shorter than the prefix,
    // substr would throw std::out_of_range in place of invalidAdmission.
    if (valid)
        for (const char c : operationID.substr(activationOperationPrefix.size())) valid = valid && isLowercaseHexDigit(c);
    if (!valid) throw TrustedActivationAdminError::invalidAdmission("protected control operation identity is invalid");
}

// Asks the authority anew on each call, so a change in its availability takes effect at the next
// request.
void TrustedActivationProtectedControlAdapter::requireAvailable() const {
    if (!authority_->activationAdminAvailable()) throw TrustedActivationAdminError::executorDisabled();
}

// Recomputes the digest from the plan and compares it with the text that came along, so a digest
// belonging to another plan stops here.
void TrustedActivationProtectedControlAdapter::requireExactPlanDigest(const TrustedActivationAdminPlan& plan,
                                                                      std::string_view planDigest) const {
    requireAvailable();
    if (plan.canonicalDigest() != planDigest)
        throw TrustedActivationAdminError::invalidAdmission(
            "protected control received a substituted activation plan digest");
}

bool TrustedActivationProtectedControlAdapter::activationAdminAvailable() const {
    return authority_->activationAdminAvailable();
}

// The digest is computed and dropped; this step matters only if it throws, which would end the
// call before the authority is asked to rederive anything.
void TrustedActivationProtectedControlAdapter::rederiveAuthorizedCallerBinding(const TrustedActivationAdminPlan& plan) {
    requireAvailable();
    (void)plan.canonicalDigest();
    authority_->rederiveAuthorizedCallerBinding(plan);
}

TrustedActivationCompatibilityTransition TrustedActivationProtectedControlAdapter::compatibilityTransition(
    const TrustedActivationAdminPlan& plan) {
    requireAvailable();
    (void)plan.canonicalDigest();
    TrustedActivationCompatibilityTransition transition = authority_->compatibilityTransition(plan);
    // Checked before it is returned, so an exception from validate keeps the authority's
    // transition from the caller.
    transition.validate(plan);
    return transition;
}

TrustedProtectedActivationAdmission TrustedActivationProtectedControlAdapter::requestAdmission(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
    const TrustedActivationCompatibilityTransition& transition) {
    // Digest, operation identity and transition are all checked before the authority is asked, so
    // a malformed request cannot cause an admission to be issued.
    requireExactPlanDigest(plan, planDigest);
    validateOperationID(operationID);
    transition.validate(plan);
    TrustedProtectedActivationAdmission admission =
        authority_->requestAdmission(plan, planDigest, operationID, transition);
    // The answer is checked as well as the request: an admission that names another transition
    // receipt ends in invalidAdmission and is not returned.
    requireAdmissionBindsTransition(admission, transition);
    return admission;
}

std::optional<TrustedProtectedActivationAdmission> TrustedActivationProtectedControlAdapter::discoverAdmission(
    const TrustedActivationAdminPlan& plan, const std::string& planDigest, const std::string& operationID,
    const TrustedActivationCompatibilityTransition& transition) {
    requireExactPlanDigest(plan, planDigest);
    validateOperationID(operationID);
    transition.validate(plan);
    std::optional<TrustedProtectedActivationAdmission> admission =
        authority_->discoverAdmission(plan, planDigest, operationID, transition);
    // An empty result has nothing to compare and is returned as it is; dereferencing it without
    // this test would be undefined behaviour.
    if (admission) requireAdmissionBindsTransition(*admission, transition);
    return admission;
}

void TrustedActivationProtectedControlAdapter::revalidateAdmission(
    const TrustedProtectedActivationAdmission& admission, const TrustedActivationAdminPlan& plan,
    const std::string& planDigest, const TrustedActivationCompatibilityTransition& transition) {
    requireExactPlanDigest(plan, planDigest);
    transition.validate(plan);
    // planDigest equals the plan's own digest by now, so matching it binds the admission to the
    // plan itself and not just to a text from the caller.
    requireAdmissionBindsPlan(admission, planDigest);
    requireAdmissionBindsTransition(admission, transition);
    authority_->revalidateAdmission(admission, plan, planDigest, transition);
}

// With no plan to compare against, availability is the only condition tested here; judging the
// admission is left to the authority.
void TrustedActivationProtectedControlAdapter::cancelAdmission(const TrustedProtectedActivationAdmission& admission) {
    requireAvailable();
    authority_->cancelAdmission(admission);
}

bool TrustedActivationProtectedControlAdapter::admissionIsAbsent(const TrustedProtectedActivationAdmission& admission) {
    requireAvailable();
    return authority_->admissionIsAbsent(admission);
}

TrustedActivationMountReceipt TrustedActivationProtectedControlAdapter::acquireLease(
    const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
    const TrustedActivationDeviceProbe& device) {
    requireAvailable();
    // The digest comes straight from the plan, as this call receives none. A temporary string
    // lasts until the full expression ends, so the string_view parameter stays valid throughout
    // the check.
    requireAdmissionBindsPlan(admission, plan.canonicalDigest());
    return authority_->acquireLease(plan, admission, device);
}

std::optional<TrustedActivationMountReceipt> TrustedActivationProtectedControlAdapter::discoverLease(
    const TrustedActivationAdminPlan& plan, const TrustedProtectedActivationAdmission& admission,
    const TrustedActivationDeviceProbe& device) {
    requireAvailable();
    // Applies the same binding as acquiring does, so a lease cannot be looked up with an admission
    // made for another plan.
    requireAdmissionBindsPlan(admission, plan.canonicalDigest());
    return authority_->discoverLease(plan, admission, device);
}

void TrustedActivationProtectedControlAdapter::validateActive(const TrustedActivationAdminPlan& plan,
                                                              const TrustedProtectedActivationAdmission& admission,
                                                              const TrustedActivationDeviceProbe& device,
                                                              const TrustedActivationMountReceipt& mount,
                                                              const TrustedActivationCompatibilityTransition& transition) {
    requireAvailable();
    // Kept in a local string so that the admission and the receipt are compared with one and the
    // same value.
    const std::string planDigest = plan.canonicalDigest();
    transition.validate(plan);
    // Any one mismatch is enough to refuse, and all three share one message. With a plan digest of
    // "d1", an admission carrying "d1" and a mount receipt carrying "d2" are refused at the second
    // comparison, before the authority sees them.
    if (admission.planDigest != planDigest || mount.planDigest != planDigest ||
        admission.compatibilityTransitionReceiptDigest != transition.transitionReceiptDigest)
        throw TrustedActivationAdminError::invalidAdmission("active receipt does not bind the canonical plan");
    authority_->validateActive(plan, admission, device, mount, transition);
}

void TrustedActivationProtectedControlAdapter::releaseLease(const TrustedActivationMountReceipt& mount) {
    requireAvailable();
    authority_->releaseLease(mount);
}

// An unavailable authority leads to an exception, so true or false here is an answer the authority
// itself gave.
bool TrustedActivationProtectedControlAdapter::leaseIsAbsent(const TrustedActivationMountReceipt& mount) {
    requireAvailable();
    return authority_->leaseIsAbsent(mount);
}

void TrustedActivationProtectedControlAdapter::validateRollbackAuthorization(
    const TrustedActivationRollbackAuthorization& authorization, const TrustedActivationAdminPlan& plan,
    const TrustedActivationAdminJournal& journal) {
    requireAvailable();
    const std::string planDigest = plan.canonicalDigest();
    // Both records must match: an authorization for this plan is refused if the journal belongs to
    // another plan, and the reverse holds too.
    if (authorization.planDigest != planDigest || journal.planDigest != planDigest)
        throw TrustedActivationAdminError::invalidAdmission("rollback authorization does not bind the canonical plan");
    authority_->validateRollbackAuthorization(authorization, plan, journal);
}

}  // namespace orvel::sync_model
