#pragma once

// The adapter-build authority's own records: the one state value its store
// keeps, the pending authorization and the protected-release operation
// record. Internal to the authority (and its tests).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildAuthorization.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildExecutionBinding.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildIdentity.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildProtectedReleaseRecovery.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The staged authorization awaiting activation or abort, with its digest.
// Keys on disk: `authorization`, `digest`.
struct TrustedPendingBuildAuthorization {
    TrustedAdapterBuildAuthorization authorization;
    std::string digest;

    static auto unifiedFields() {
        using P = TrustedPendingBuildAuthorization;
        return std::tuple{
            unifiedField("authorization", &P::authorization),
            unifiedField("digest", &P::digest),
        };
    }

    friend bool operator==(const TrustedPendingBuildAuthorization&, const TrustedPendingBuildAuthorization&) = default;
};

// One protected release, by its authorization's operation ID: created
// `pending` at staging (with its pending receipt) or `aborted` at
// cancellation (with its aborted receipt), moved once from `pending` to
// `activated` (gaining the execution binding, activation operation ID,
// command digest and activated receipt), never removed. Which optional
// fields each phase carries is the authority's state check; decoding reads
// whatever is present and defaults nothing.
// Keys on disk: the field names; absent optionals are left out.
struct TrustedProtectedReleaseAuthorityOperationRecord {
    static constexpr std::int64_t currentVersion = 1;

    enum class Phase { pending, activated, aborted };

    std::int64_t version = currentVersion;
    TrustedAdapterBuildAuthorization authorization;
    std::string authorizationDigest;
    std::string signedInstallerEnvelopeDigest;
    std::string registryReleaseFenceResourceID;
    std::optional<TrustedAdapterBuildTransitionReceipt> pendingReceipt;
    Phase phase = Phase::pending;
    std::optional<TrustedAdapterBuildExecutionBinding> executionBinding;
    std::optional<std::string> activationOperationID;
    std::optional<std::string> activationCommandDigest;
    std::optional<TrustedAdapterBuildTransitionReceipt> activatedReceipt;
    std::optional<TrustedAdapterBuildTransitionReceipt> abortedReceipt;

    static auto unifiedFields() {
        using R = TrustedProtectedReleaseAuthorityOperationRecord;
        return std::tuple{
            unifiedField("version", &R::version),
            unifiedField("authorization", &R::authorization),
            unifiedField("authorizationDigest", &R::authorizationDigest),
            unifiedField("signedInstallerEnvelopeDigest", &R::signedInstallerEnvelopeDigest),
            unifiedField("registryReleaseFenceResourceID", &R::registryReleaseFenceResourceID),
            unifiedField("pendingReceipt", &R::pendingReceipt),
            unifiedField("phase", &R::phase),
            unifiedField("executionBinding", &R::executionBinding),
            unifiedField("activationOperationID", &R::activationOperationID),
            unifiedField("activationCommandDigest", &R::activationCommandDigest),
            unifiedField("activatedReceipt", &R::activatedReceipt),
            unifiedField("abortedReceipt", &R::abortedReceipt),
        };
    }

    // The proof of an `activated` record, its eight fields copied from the
    // record's fields of the same names. A record without all four
    // activation fields fails with corruptState("protected release activated
    // operation evidence").
    TrustedAdapterBuildActivatedReleaseProof activatedProof() const;

    // The report of this record: its pending receipt, its capability or its
    // aborted receipt, by phase. A record missing what its phase reports
    // fails with corruptState: "protected release pending operation
    // receipt", the text of activatedProof, or "protected release aborted
    // operation receipt".
    TrustedAdapterBuildProtectedReleaseRecovery recovery() const;

    friend bool operator==(const TrustedProtectedReleaseAuthorityOperationRecord&,
                           const TrustedProtectedReleaseAuthorityOperationRecord&) = default;
};

// The raw value of a record phase: "pending", "activated", "aborted".
std::string_view text(TrustedProtectedReleaseAuthorityOperationRecord::Phase phase) noexcept;
// The phase whose raw value is exactly `raw`, letter case included.
std::optional<TrustedProtectedReleaseAuthorityOperationRecord::Phase>
parseTrustedProtectedReleaseAuthorityOperationRecordPhase(std::string_view raw) noexcept;

template <>
struct TrustedUnifiedEnumText<TrustedProtectedReleaseAuthorityOperationRecord::Phase> {
    static std::string_view text(TrustedProtectedReleaseAuthorityOperationRecord::Phase phase) {
        return trusted_core_service::text(phase);
    }
    static std::optional<TrustedProtectedReleaseAuthorityOperationRecord::Phase> parse(std::string_view raw) {
        return parseTrustedProtectedReleaseAuthorityOperationRecordPhase(raw);
    }
    static constexpr std::string_view expected = "\"pending\", \"activated\" or \"aborted\"";
};

// The one value the adapter-build authority keeps: enrolled and active
// build, anti-rollback marks, release enrollment and the artifacts of the
// active release, the pending authorization, the newest activated
// authorizations, the hash-chain revision and head, every receipt and its
// request digest by operation ID, and one record per protected release.
//
// Written form (TrustedUnifiedCoding below): `revision`, `headHash`,
// `enrollment`, `active`, `highWater`, `activated`, `pending` (when
// present), `history`, `operations`, `digests`; `protectedReleaseOperations`
// only when it holds a record. Without a release enrollment nothing more.
// With one: `releaseEnrollment`, `activeArtifactSHA256` and
// `activeProtectedCoordinateDigest` when present, `activatedArtifacts`
// always, `activeArtifactIdentitySHA256` when present,
// `activatedArtifactIdentityDigests` only when the enrollment's
// `releaseAuthorizationSchemaVersion` is 4, `signerAuthorityEpochHighWater`
// always. Reading takes a missing or null `releaseEnrollment`,
// `activeArtifactSHA256`, `activeProtectedCoordinateDigest`, `pending` and
// `activeArtifactIdentitySHA256` as absent, and a missing or null
// `activatedArtifacts`, `activatedArtifactIdentityDigests` and
// `protectedReleaseOperations` as empty and `signerAuthorityEpochHighWater`
// as 0; the other keys are required. So a state of an older shape (no
// release fields) reads back as a state without release enrollment, and a
// stored state carrying a key the writer leaves out fails the store's
// canonical check.
struct TrustedAdapterBuildState {
    // Bounds of the logs the authority keeps.
    static constexpr std::size_t maximumOperations = 512;
    static constexpr std::size_t maximumHistory = 64;
    // The strict release schema whose identity digests the state keeps.
    static constexpr std::int64_t strictReleaseSchemaVersion = 4;

    std::int64_t revision = 0;
    std::string headHash;
    TrustedAdapterBuildIdentity enrollment;
    TrustedAdapterBuildIdentity active;
    std::uint64_t highWater = 0;
    std::map<std::string, std::uint64_t> activated;
    std::optional<TrustedAdapterBuildReleaseEnrollment> releaseEnrollment;
    std::optional<std::string> activeArtifactSHA256;
    std::optional<std::string> activeProtectedCoordinateDigest;
    std::map<std::string, TrustedAdapterBuildIdentity> activatedArtifacts;
    std::optional<std::string> activeArtifactIdentitySHA256;
    std::map<std::string, std::string> activatedArtifactIdentityDigests;
    std::int64_t signerAuthorityEpochHighWater = 0;
    std::optional<TrustedPendingBuildAuthorization> pending;
    std::vector<TrustedAdapterBuildAuthorization> history;
    std::map<std::string, TrustedAdapterBuildTransitionReceipt> operations;
    std::map<std::string, std::string> digests;
    std::map<std::string, TrustedProtectedReleaseAuthorityOperationRecord> protectedReleaseOperations;

    // "adapter-build-genesis:" + code identity + ":" + release sequence.
    static std::string genesisText(const TrustedAdapterBuildIdentity& enrollment);
    // Lowercase hexadecimal SHA-256 of the genesis text's UTF-8 bytes.
    static std::string genesisHead(const TrustedAdapterBuildIdentity& enrollment);

    // The state a root is bootstrapped with for the enrolled build and its
    // optional release enrollment: revision 0 at the genesis head, the
    // enrolled build active and activated at the high-water mark, and the
    // enrollment's artifact, coordinate, artifact identity and signer epoch
    // as the active release.
    static TrustedAdapterBuildState genesis(const TrustedAdapterBuildIdentity& enrollment,
                                            const std::optional<TrustedAdapterBuildReleaseEnrollment>& releaseEnrollment);

    // Whether the state writes `activatedArtifactIdentityDigests`: its
    // release enrollment names the strict release schema.
    bool writesArtifactIdentityDigests() const;

    friend bool operator==(const TrustedAdapterBuildState&, const TrustedAdapterBuildState&) = default;
};

template <>
struct TrustedUnifiedCoding<TrustedAdapterBuildState> {
    static Json encode(const TrustedAdapterBuildState& state);
    static TrustedAdapterBuildState decode(const JsonView& view);
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedProtectedReleaseAuthorityOperationRecord::Phase>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedProtectedReleaseAuthorityOperationRecord::Phase> {};
