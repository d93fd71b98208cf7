// The adapter-build authority object: construction and bootstrap of its
// store, the production factory, the state check with its own collaborators,
// the receipt log (replay and append) and the recovery report.

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationOperationLog.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationReceiptMaterial.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildVerifiedSignatures.hpp"

namespace orvel::trusted_core_service {

namespace {

using AuthorityError = TrustedUnifiedActivationError;
using AuthorityChecks = TrustedAdapterBuildAuthorityChecks;

// What one receipt's hash covers besides the chain head and revision.
// Only ever encoded; absent optionals are left out.
struct AdapterBuildTransition {
    std::string operationID;
    std::string digest;
    TrustedAdapterBuildTransitionReceipt::Phase phase = TrustedAdapterBuildTransitionReceipt::Phase::pending;
    TrustedAdapterBuildIdentity active;
    // Holds the target of the authorization still pending after the transition, so it is empty for
    // an activation or an abort.
    std::optional<TrustedAdapterBuildIdentity> pending;
    std::optional<std::string> authorizationOperationID;
    std::optional<std::string> authorizationDigest;
    std::optional<TrustedAdapterBuildReleaseBinding> releaseBinding;
    std::optional<TrustedAdapterBuildReleaseBindingV3> releaseBindingV3;
    std::optional<std::string> executionReceiptDigest;

    // Lists the members for the encoder. A member added to the struct but not to this list would
    // stay out of the encoding, and the receipt hash would not cover it.
    static auto unifiedFields() {
        using T = AdapterBuildTransition;
        return std::tuple{
            unifiedField("operationID", &T::operationID),
            unifiedField("digest", &T::digest),
            unifiedField("phase", &T::phase),
            unifiedField("active", &T::active),
            unifiedField("pending", &T::pending),
            unifiedField("authorizationOperationID", &T::authorizationOperationID),
            unifiedField("authorizationDigest", &T::authorizationDigest),
            unifiedField("releaseBinding", &T::releaseBinding),
            unifiedField("releaseBindingV3", &T::releaseBindingV3),
            unifiedField("executionReceiptDigest", &T::executionReceiptDigest),
        };
    }

    friend bool operator==(const AdapterBuildTransition&, const AdapterBuildTransition&) = default;
};

// The root path in standard form: normalised, without a trailing separator.
std::filesystem::path standardizedAdapterBuildRoot(const std::filesystem::path& root) {
    // The work is purely on the text of the path, so symbolic links are not resolved. For example,
    // /a/b/../c/ becomes /a/c/ and then loses its trailing separator to give /a/c. The root path
    // also has no filename but is kept as it is.
    std::filesystem::path normal = root.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

// Sequence 0 is refused, so an enrolled build starts at 1 or higher.
void requireAdapterBuildEnrollmentIdentity(const TrustedAdapterBuildIdentity& identity) {
    validateActivationIdentifier(identity.codeIdentity, "codeIdentity");
    if (identity.releaseSequence == 0) throw AuthorityError::invalidRequest("releaseSequence");
}

// Strict and current: schema 4 with every strict field, in this order.
bool isCurrentStrictProductionEnrollment(const TrustedAdapterBuildReleaseEnrollment& enrollment) {
    // Each optional is tested before it is dereferenced, and the short-circuit makes that order
    // necessary. The last two fields are tested for presence only; their contents are not looked
    // at here.
    return enrollment.releaseAuthorizationSchemaVersion == TrustedAdapterBuildState::strictReleaseSchemaVersion &&
           enrollment.artifactIdentitySHA256 && AuthorityChecks::isLowercaseDigest(*enrollment.artifactIdentitySHA256) &&
           enrollment.authorityKeyringVersion && *enrollment.authorityKeyringVersion > 0 &&
           enrollment.authorityKeyringDigest && AuthorityChecks::isLowercaseDigest(*enrollment.authorityKeyringDigest) &&
           enrollment.rootComponent && enrollment.enrollmentAdapterCodeIdentity;
}

}  // namespace

// Checks the arguments first, then sets up the collaborators, and only then opens the store, so a
// bad configuration or enrollment throws before the store object exists. The final validation uses
// the signature verifier and the clock, which is why both are assigned before it. The other
// constructors all end up here.
TrustedSignedAdapterBuildAuthority::TrustedSignedAdapterBuildAuthority(
    Configuration configuration, TrustedAdapterBuildIdentity enrollmentIdentity,
    std::optional<TrustedAdapterBuildReleaseEnrollment> releaseEnrollment, SignatureVerifier signatureVerifier,
    Clock now, FaultInjector faultInjector) {
    if (configuration.requireProductionRoot &&
        standardizedAdapterBuildRoot(configuration.rootURL) != productionRoot()) {
        throw AuthorityError::insecureLayout("adapter production root");
    }
    requireAdapterBuildEnrollmentIdentity(enrollmentIdentity);
    if (releaseEnrollment) AuthorityChecks::validateEnrollment(*releaseEnrollment, enrollmentIdentity);

    // Wraps the verifier so that signatures already verified are remembered. The state is
    // validated on each read and on both sides of an update, which would otherwise present the
    // same signatures again and again.
    signatureVerifier_ = rememberVerifiedAdapterBuildSignatures(std::move(signatureVerifier));
    now_ = std::move(now);
    faultInjector_ = std::move(faultInjector);

    file_ = std::make_unique<Store>(std::move(configuration));
    const std::string identity = authorityIdentity(enrollmentIdentity);
    // The composed name has to pass as an identifier in its own right, since the prefix and the
    // sequence make it longer than the code identity checked above.
    validateActivationIdentifier(identity, "authorityIdentity");

    // Bootstrap runs under the store's lock. The genesis state is passed as a function, so it is
    // built only if bootstrap calls for it.
    const State state = file_->locked([&] {
        return file_->bootstrap(identity, [&] { return State::genesis(enrollmentIdentity, releaseEnrollment); });
    });
    // A store can already hold a state from an earlier start. If that state was enrolled with
    // another build or another release enrollment, construction fails with a conflict and the new
    // values do not replace the stored ones.
    if (state.enrollment != enrollmentIdentity || state.releaseEnrollment != releaseEnrollment) {
        throw AuthorityError::of(AuthorityError::Case::conflict);
    }
    validate(state);
}

// Supplies the system clock for callers that do not need to control time; everything else is
// passed on unchanged.
TrustedSignedAdapterBuildAuthority::TrustedSignedAdapterBuildAuthority(
    Configuration configuration, TrustedAdapterBuildIdentity enrollmentIdentity,
    std::optional<TrustedAdapterBuildReleaseEnrollment> releaseEnrollment, SignatureVerifier signatureVerifier,
    FaultInjector faultInjector)
    : TrustedSignedAdapterBuildAuthority(std::move(configuration), std::move(enrollmentIdentity),
                                         std::move(releaseEnrollment), std::move(signatureVerifier), &defaultClock,
                                         std::move(faultInjector)) {}

// Creates an authority without a release enrollment. On such an authority the lookup by code
// identity works, and the one that takes an artifact digest rejects each request.
TrustedSignedAdapterBuildAuthority::TrustedSignedAdapterBuildAuthority(Configuration configuration,
                                                                       TrustedAdapterBuildIdentity enrollmentIdentity,
                                                                       SignatureVerifier signatureVerifier, Clock now,
                                                                       FaultInjector faultInjector)
    : TrustedSignedAdapterBuildAuthority(std::move(configuration), std::move(enrollmentIdentity), std::nullopt,
                                         std::move(signatureVerifier), std::move(now), std::move(faultInjector)) {}

// Accepts only an enrollment in the current strict schema and refuses any other before a
// configuration is built. The root is fixed and cannot be chosen by the caller, who supplies only
// the system root. The clock and the fault injector are fixed as well.
std::unique_ptr<TrustedSignedAdapterBuildAuthority> TrustedSignedAdapterBuildAuthority::production(
    const TrustedAdapterBuildIdentity& enrollmentIdentity, const TrustedAdapterBuildReleaseEnrollment& releaseEnrollment,
    SignatureVerifier signatureVerifier, const std::filesystem::path& systemRoot) {
    if (!isCurrentStrictProductionEnrollment(releaseEnrollment)) {
        throw AuthorityError::invalidRequest("production release enrollment requires current strict schema");
    }
    Configuration configuration(productionRoot(), trusted_core::TrustedPlatformOwnershipTable::rootUser, false, true);
    configuration.systemRoot = systemRoot;
    return std::make_unique<TrustedSignedAdapterBuildAuthority>(std::move(configuration), enrollmentIdentity,
                                                                releaseEnrollment, std::move(signatureVerifier),
                                                                &defaultClock,
                                                                neutralTrustedUnifiedActivationFaultInjector());
}

// The static local is initialised once, even with concurrent first calls, so the returned
// reference stays valid after the call.
const std::filesystem::path& TrustedSignedAdapterBuildAuthority::productionRoot() {
    static const std::filesystem::path root = "/Library/Application Support/Quillbank/Trusted/v2-activation/adapter-build";
    return root;
}

std::int64_t TrustedSignedAdapterBuildAuthority::defaultClock() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Rounds down to whole milliseconds, so 1.2345 seconds becomes 1234. Floor goes towards
    // negative infinity, where a plain cast would go towards zero, so the rounding has one
    // direction for times before the epoch too.
    return static_cast<std::int64_t>(std::floor(seconds * 1000.0));
}

// Names the store after its enrollment: code identity abc with sequence 7 gives
// adapter-build:abc:7. The same build under another sequence therefore gets another identity.
std::string TrustedSignedAdapterBuildAuthority::authorityIdentity(const TrustedAdapterBuildIdentity& enrollmentIdentity) {
    return "adapter-build:" + enrollmentIdentity.codeIdentity + ":" + std::to_string(enrollmentIdentity.releaseSequence);
}

// Passes the shared state check the verifier and clock held by this object, so callers cannot
// validate with different ones. Both must be set before the first call.
void TrustedSignedAdapterBuildAuthority::validate(const State& state) const {
    AuthorityChecks::validateState(state, signatureVerifier_, now_);
}

void TrustedSignedAdapterBuildAuthority::validateProtectedReleaseOperationRecord(
    const TrustedProtectedReleaseAuthorityOperationRecord& record, const State& state) const {
    AuthorityChecks::validateProtectedReleaseOperationRecord(record, state);
}

// The caller decides whether freshness matters, since an authorization already stored may need
// checking after its time has passed.
void TrustedSignedAdapterBuildAuthority::validate(const Authorization& authorization, bool requireFresh) const {
    AuthorityChecks::validateAuthorization(authorization, requireFresh, signatureVerifier_, now_);
}

// Looks for an earlier run of the operation in the two maps that append fills, receipts and
// request digests. An empty result means the caller should go on with the operation.
std::optional<TrustedSignedAdapterBuildAuthority::Receipt> TrustedSignedAdapterBuildAuthority::replay(
    const std::string& operationID, const std::string& digest, const State& state) {
    return replayFromOperationLog(state.operations, state.digests, operationID, digest);
}

// Adds one receipt to the hash chain and returns it. The caller must already have made its changes
// to the active build and the pending slot, because the receipt and the hash are taken from the
// state as it stands. The state itself is written only at the end, after the hash has been
// computed.
TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::append(
    const std::string& operationID, const std::string& digest, Receipt::Phase phase,
    const std::optional<std::string>& authorizationOperationID, const std::optional<std::string>& authorizationDigest,
    const std::optional<TrustedAdapterBuildReleaseBinding>& releaseBinding,
    const std::optional<TrustedAdapterBuildReleaseBindingV3>& releaseBindingV3,
    const std::optional<std::string>& executionReceiptDigest, State& state) {
    // The limit is tested before anything is written. The revision test keeps the addition below
    // from overflowing a signed integer, which would be undefined behaviour. Replayed operations
    // do not get this far, so a full log can still answer repeats.
    if (state.operations.size() >= State::maximumOperations ||
        state.revision == std::numeric_limits<std::int64_t>::max()) {
        throw AuthorityError::corruptState("operation capacity");
    }
    const std::int64_t revision = state.revision + 1;
    std::optional<TrustedAdapterBuildIdentity> pendingTarget;
    if (state.pending) pendingTarget = state.pending->authorization.target;

    TrustedActivationReceiptMaterial<AdapterBuildTransition> material;
    material.domain = std::string(receiptHashDomain);
    // Hashing the previous head into the new receipt links the two, so a change to an earlier
    // receipt would no longer fit the ones after it. The revision fixes the position: after
    // revision 41 the next receipt is number 42.
    material.previous = state.headHash;
    material.revision = revision;
    // The initialisation goes by position, so the order here must follow the members of
    // AdapterBuildTransition. Several neighbours have the same type, and swapping two of them
    // would still compile but change what the hash says.
    material.transition = {operationID,        digest,
                           phase,              state.active,
                           pendingTarget,      authorizationOperationID,
                           authorizationDigest, releaseBinding,
                           releaseBindingV3,   executionReceiptDigest};
    const std::string hash = material.receiptHash();

    Receipt receipt;
    receipt.operationID = operationID;
    receipt.phase = phase;
    receipt.active = state.active;
    receipt.pendingTarget = pendingTarget;
    receipt.authorizationOperationID = authorizationOperationID;
    receipt.authorizationDigest = authorizationDigest;
    receipt.executionReceiptDigest = executionReceiptDigest;
    // With a binding, the receipt reports the digests of the target release, even if that release
    // is not active yet. The V3 binding takes precedence when both are given. Without a binding,
    // as for an abort, it reports the digests of the build that is active now.
    if (releaseBindingV3) {
        receipt.transitionReceiptDigest = releaseBindingV3->transitionReceiptDigest;
        receipt.protectedCoordinateDigest = releaseBindingV3->targetProtectedCoordinateDigest;
        receipt.artifactSHA256 = releaseBindingV3->targetArtifactSHA256;
    } else if (releaseBinding) {
        receipt.transitionReceiptDigest = releaseBinding->transitionReceiptDigest;
        receipt.protectedCoordinateDigest = releaseBinding->targetProtectedCoordinateDigest;
        receipt.artifactSHA256 = releaseBinding->targetArtifactSHA256;
    } else {
        receipt.protectedCoordinateDigest = state.activeProtectedCoordinateDigest;
        receipt.artifactSHA256 = state.activeArtifactSHA256;
    }
    receipt.revision = revision;
    receipt.authorityReceiptHash = hash;

    // Revision, head hash and both maps have to move together. The next receipt builds on the
    // first two, and replay needs the receipt and the request digest under the same operation
    // identifier.
    state.revision = revision;
    state.headHash = hash;
    state.operations[operationID] = receipt;
    state.digests[operationID] = digest;
    return receipt;
}

// Reads without opening an update. The result is a separate copy, so callers can hold references
// into it but cannot change the store through it.
TrustedSignedAdapterBuildAuthority::State TrustedSignedAdapterBuildAuthority::readValidated() {
    State state = file_->read();
    validate(state);
    return state;
}

// Describes the current state in the form of a receipt, without adding to the log or raising the
// revision. Repeated calls give the same answer as long as the store does not change.
TrustedSignedAdapterBuildAuthority::Receipt TrustedSignedAdapterBuildAuthority::recoveryReceipt() {
    const State state = readValidated();
    Receipt receipt;
    // The identifier comes from the revision, so at revision 12 it is recovery-12. It is not
    // entered in the operation log and cannot be replayed.
    receipt.operationID = "recovery-" + std::to_string(state.revision);
    receipt.phase = Receipt::Phase::recovered;
    receipt.active = state.active;
    // With an authorization pending, the receipt also names its target, operation and digest, so a
    // caller can take up the activation again using the right identifiers.
    if (state.pending) {
        const Authorization& pending = state.pending->authorization;
        receipt.pendingTarget = pending.target;
        receipt.authorizationOperationID = pending.operationID;
        receipt.authorizationDigest = state.pending->digest;
        if (pending.releaseBindingV3) {
            receipt.transitionReceiptDigest = pending.releaseBindingV3->transitionReceiptDigest;
        } else if (pending.releaseBinding) {
            receipt.transitionReceiptDigest = pending.releaseBinding->transitionReceiptDigest;
        }
    }
    // These are the digests of the active build even while a release is pending. Append differs
    // here, as it reports the target's digests when it is given a binding.
    receipt.protectedCoordinateDigest = state.activeProtectedCoordinateDigest;
    receipt.artifactSHA256 = state.activeArtifactSHA256;
    receipt.revision = state.revision;
    // The hash is the current head of the chain and not a new hash over the fields of this
    // receipt.
    receipt.authorityReceiptHash = state.headHash;
    return receipt;
}

}  // namespace orvel::trusted_core_service
