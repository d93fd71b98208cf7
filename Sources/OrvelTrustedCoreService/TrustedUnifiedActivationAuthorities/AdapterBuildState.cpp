// The adapter-build authority's state value, its written and read forms,
// the genesis state, and the protected-release operation record.

#include <array>
#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedSignedAdapterBuildAuthorityState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"

namespace orvel::trusted_core_service {

namespace {

// The position of each name must match the numeric value of its Phase enumerator, because text()
// indexes this table with the cast value: a phase whose value is 1 is written as "activated".
// Reordering the names changes what existing records mean when they are read back.
constexpr std::array<std::string_view, 3> kProtectedReleaseRecordPhaseNames{"pending", "activated", "aborted"};

// Writes the member unconditionally. For a std::optional argument, overload resolution prefers the
// more specialised template below, so an optional does not land here.
template <typename Value>
void putAdapterStateMember(Json& object, std::string_view key, const Value& value) {
    object[std::string(key)] = TrustedUnifiedCoding<Value>::encode(value);
}

// An empty optional leaves its key out of the object and does not write a null. A state with
// nothing pending therefore has no "pending" member, and optionalAdapterStateMember turns that
// absence back into an empty optional.
template <typename Value>
void putAdapterStateMember(Json& object, std::string_view key, const std::optional<Value>& value) {
    if (value) object[std::string(key)] = TrustedUnifiedCoding<Value>::encode(*value);
}

// Has no fallback, so it suits the members that encode writes for every state, such as "revision"
// and "history". A member that encode may omit has to go through one of the two readers below.
template <typename Value>
Value requiredAdapterStateMember(const JsonView& object, std::string_view key) {
    return TrustedUnifiedCoding<Value>::decode(object.at(key));
}

// A missing or null member reads as `fallback`.
template <typename Value>
Value defaultedAdapterStateMember(const JsonView& object, std::string_view key, Value fallback) {
    const auto member = object.find(key);
    if (!member) return fallback;
    return TrustedUnifiedCoding<Value>::decode(*member);
}

// Uses the same lookup as the defaulted reader, but keeps absence visible as std::nullopt. The
// state checks depend on telling an absent member from a present one.
template <typename Value>
std::optional<Value> optionalAdapterStateMember(const JsonView& object, std::string_view key) {
    const auto member = object.find(key);
    if (!member) return std::nullopt;
    return TrustedUnifiedCoding<Value>::decode(*member);
}

}  // namespace

// The phase must be one of the declared enumerators, since its value indexes three names without a
// bounds check.
std::string_view text(TrustedProtectedReleaseAuthorityOperationRecord::Phase phase) noexcept {
    return kProtectedReleaseRecordPhaseNames[static_cast<std::size_t>(phase)];
}

// Reads from the same table that text() writes from, so the two directions cannot drift apart.
std::optional<TrustedProtectedReleaseAuthorityOperationRecord::Phase>
parseTrustedProtectedReleaseAuthorityOperationRecordPhase(std::string_view raw) noexcept {
    return parseUnifiedEnumeration<TrustedProtectedReleaseAuthorityOperationRecord::Phase>(
        kProtectedReleaseRecordPhaseNames, raw);
}

// Builds the proof from the parts of the record that are filled in by an activation. It looks at
// those four optionals and not at the phase, so the choice of phase is left to the caller;
// recovery() calls it for the activated phase.
TrustedAdapterBuildActivatedReleaseProof TrustedProtectedReleaseAuthorityOperationRecord::activatedProof() const {
    // All four must be present before the return below dereferences them; a single missing one
    // counts as corrupt state.
    if (!executionBinding || !activationOperationID || !activationCommandDigest || !activatedReceipt) {
        throw TrustedUnifiedActivationError::corruptState("protected release activated operation evidence");
    }
    // The values are passed by position, so this order has to follow the proof type's declaration.
    return {authorization,      authorizationDigest,      signedInstallerEnvelopeDigest, registryReleaseFenceResourceID,
            *executionBinding, *activationOperationID, *activationCommandDigest,       *activatedReceipt};
}

// Turns the stored phase into the matching recovery result. Each case first checks that the
// evidence it dereferences is there, but it does not compare that evidence with the authority
// state; validateProtectedReleaseOperationRecord does that.
TrustedAdapterBuildProtectedReleaseRecovery TrustedProtectedReleaseAuthorityOperationRecord::recovery() const {
    switch (phase) {
        case Phase::pending:
            if (!pendingReceipt) {
                throw TrustedUnifiedActivationError::corruptState("protected release pending operation receipt");
            }
            return TrustedAdapterBuildProtectedReleaseRecovery::pending(*pendingReceipt);
        case Phase::activated:
            return TrustedAdapterBuildProtectedReleaseRecovery::activated(
                TrustedAdapterBuildActivatedReleaseCapability::of(activatedProof()));
        case Phase::aborted:
            if (!abortedReceipt) {
                throw TrustedUnifiedActivationError::corruptState("protected release aborted operation receipt");
            }
            return TrustedAdapterBuildProtectedReleaseRecovery::aborted(*abortedReceipt);
    }
    // Reached when the phase holds none of the three enumerators. Without this throw the function
    // would run off its end without a return value.
    throw TrustedUnifiedActivationError::corruptState("protected release operation record");
}

// For code identity "abc" and release sequence 7 the text is "adapter-build-genesis:abc:7". Any
// change to this form changes the genesis head of every enrollment.
std::string TrustedAdapterBuildState::genesisText(const TrustedAdapterBuildIdentity& enrollment) {
    return "adapter-build-genesis:" + enrollment.codeIdentity + ":" + std::to_string(enrollment.releaseSequence);
}

// The head depends on the build identity alone. Two genesis states with the same identity share it
// even when their release enrollments differ.
std::string TrustedAdapterBuildState::genesisHead(const TrustedAdapterBuildIdentity& enrollment) {
    return TrustedActivationCanonical::digest(genesisText(enrollment));
}

// Builds the state at revision 0, with no operations, history or pending transition. The enrolled
// build is also the first active one, and the release fields are filled in only when a release
// enrollment is given.
TrustedAdapterBuildState TrustedAdapterBuildState::genesis(
    const TrustedAdapterBuildIdentity& enrollment,
    const std::optional<TrustedAdapterBuildReleaseEnrollment>& releaseEnrollment) {
    TrustedAdapterBuildState state;
    state.revision = 0;
    state.headHash = genesisHead(enrollment);
    state.enrollment = enrollment;
    state.active = enrollment;
    state.highWater = enrollment.releaseSequence;
    // With release sequence 7 the map holds the code identity at 7 and the high-water mark is 7 as
    // well. That meets the rule of validateLegacyReleaseFields, which wants the entry between the
    // enrolled sequence and the mark.
    state.activated.emplace(enrollment.codeIdentity, enrollment.releaseSequence);
    state.releaseEnrollment = releaseEnrollment;
    if (releaseEnrollment) {
        state.activeArtifactSHA256 = releaseEnrollment->artifactSHA256;
        state.activeProtectedCoordinateDigest = releaseEnrollment->protectedCoordinateDigest;
        // validateEnrolledReleaseFields looks the active artifact up in this map and expects to
        // find the active build, so the entry has to exist from the start.
        state.activatedArtifacts.emplace(releaseEnrollment->artifactSHA256, enrollment);
        // The active digest and its map entry are set together, because under the strict schema
        // the check demands both and compares them with each other.
        if (releaseEnrollment->artifactIdentitySHA256) {
            state.activeArtifactIdentitySHA256 = releaseEnrollment->artifactIdentitySHA256;
            state.activatedArtifactIdentityDigests.emplace(releaseEnrollment->artifactSHA256,
                                                           *releaseEnrollment->artifactIdentitySHA256);
        }
        // Starts at the enrolled epoch, the lowest value that validateEnrolledReleaseFields
        // accepts.
        state.signerAuthorityEpochHighWater = releaseEnrollment->signerAuthorityEpoch;
    }
    return state;
}

// True only for a release enrollment with the strict schema version. Both encode and
// validateEnrolledReleaseFields ask this question, which keeps the members that are written in
// step with the members that are demanded.
bool TrustedAdapterBuildState::writesArtifactIdentityDigests() const {
    return releaseEnrollment && releaseEnrollment->releaseAuthorizationSchemaVersion == strictReleaseSchemaVersion;
}

// Writes the common members first and the release members only for an enrolled release. A member
// that is left out here must be read in decode by an optional or defaulted reader, or the written
// form cannot be read back.
Json TrustedUnifiedCoding<TrustedAdapterBuildState>::encode(const TrustedAdapterBuildState& state) {
    Json object = Json::object();
    putAdapterStateMember(object, "revision", state.revision);
    putAdapterStateMember(object, "headHash", state.headHash);
    putAdapterStateMember(object, "enrollment", state.enrollment);
    putAdapterStateMember(object, "active", state.active);
    putAdapterStateMember(object, "highWater", state.highWater);
    putAdapterStateMember(object, "activated", state.activated);
    putAdapterStateMember(object, "pending", state.pending);
    putAdapterStateMember(object, "history", state.history);
    putAdapterStateMember(object, "operations", state.operations);
    putAdapterStateMember(object, "digests", state.digests);
    // An empty map is omitted and decode reads the missing member as an empty map, so the value
    // survives the round trip.
    if (!state.protectedReleaseOperations.empty()) {
        putAdapterStateMember(object, "protectedReleaseOperations", state.protectedReleaseOperations);
    }
    // Nothing is lost by stopping here for a state that passes validateLegacyReleaseFields: it
    // requires the remaining members to be empty or zero, which is what decode supplies when they
    // are missing.
    if (!state.releaseEnrollment) return object;
    putAdapterStateMember(object, "releaseEnrollment", state.releaseEnrollment);
    putAdapterStateMember(object, "activeArtifactSHA256", state.activeArtifactSHA256);
    putAdapterStateMember(object, "activeProtectedCoordinateDigest", state.activeProtectedCoordinateDigest);
    putAdapterStateMember(object, "activatedArtifacts", state.activatedArtifacts);
    putAdapterStateMember(object, "activeArtifactIdentitySHA256", state.activeArtifactIdentitySHA256);
    // Under the strict schema the map is written even when empty; otherwise its key is absent.
    if (state.writesArtifactIdentityDigests()) {
        putAdapterStateMember(object, "activatedArtifactIdentityDigests", state.activatedArtifactIdentityDigests);
    }
    putAdapterStateMember(object, "signerAuthorityEpochHighWater", state.signerAuthorityEpochHighWater);
    return object;
}

// Restores the members one by one without comparing them with each other; validateState holds the
// rules that span several members.
TrustedAdapterBuildState TrustedUnifiedCoding<TrustedAdapterBuildState>::decode(const JsonView& view) {
    if (!view.isObject()) view.fail(JsonError::Case::wrongType, "expected an object");
    using Receipts = std::map<std::string, TrustedAdapterBuildTransitionReceipt>;
    using Texts = std::map<std::string, std::string>;
    TrustedAdapterBuildState state;
    state.revision = requiredAdapterStateMember<std::int64_t>(view, "revision");
    state.headHash = requiredAdapterStateMember<std::string>(view, "headHash");
    state.enrollment = requiredAdapterStateMember<TrustedAdapterBuildIdentity>(view, "enrollment");
    state.active = requiredAdapterStateMember<TrustedAdapterBuildIdentity>(view, "active");
    state.highWater = requiredAdapterStateMember<std::uint64_t>(view, "highWater");
    state.activated = requiredAdapterStateMember<std::map<std::string, std::uint64_t>>(view, "activated");
    // The release members are read whether or not a release enrollment is present. A stray one
    // therefore reaches the state, where validateLegacyReleaseFields can reject it, and is not
    // silently dropped.
    state.releaseEnrollment = optionalAdapterStateMember<TrustedAdapterBuildReleaseEnrollment>(view, "releaseEnrollment");
    state.activeArtifactSHA256 = optionalAdapterStateMember<std::string>(view, "activeArtifactSHA256");
    state.activeProtectedCoordinateDigest =
        optionalAdapterStateMember<std::string>(view, "activeProtectedCoordinateDigest");
    state.activatedArtifacts = defaultedAdapterStateMember<std::map<std::string, TrustedAdapterBuildIdentity>>(
        view, "activatedArtifacts", {});
    state.activeArtifactIdentitySHA256 = optionalAdapterStateMember<std::string>(view, "activeArtifactIdentitySHA256");
    state.activatedArtifactIdentityDigests =
        defaultedAdapterStateMember<Texts>(view, "activatedArtifactIdentityDigests", {});
    // Zero is the value that the legacy check requires, so a state written without release
    // enrollment reads back in valid form.
    state.signerAuthorityEpochHighWater =
        defaultedAdapterStateMember<std::int64_t>(view, "signerAuthorityEpochHighWater", 0);
    state.pending = optionalAdapterStateMember<TrustedPendingBuildAuthorization>(view, "pending");
    state.history = requiredAdapterStateMember<std::vector<TrustedAdapterBuildAuthorization>>(view, "history");
    state.operations = requiredAdapterStateMember<Receipts>(view, "operations");
    state.digests = requiredAdapterStateMember<Texts>(view, "digests");
    state.protectedReleaseOperations =
        defaultedAdapterStateMember<std::map<std::string, TrustedProtectedReleaseAuthorityOperationRecord>>(
            view, "protectedReleaseOperations", {});
    return state;
}

}  // namespace orvel::trusted_core_service
