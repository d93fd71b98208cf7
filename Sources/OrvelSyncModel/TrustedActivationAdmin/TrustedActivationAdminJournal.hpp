#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPhase.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminStatus.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCompatibilityTransition.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationDeviceProbe.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountReceipt.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedProtectedActivationAdmission.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

struct TrustedActivationAdminPlan;

// The one record of an activation: which plan, how far it has come and the
// proofs collected on the way. Decoding checks only the JSON types;
// `validateJournalShape` and `validateRollbackBinding` check the rest.
struct TrustedActivationAdminJournal {
    using Json = platform::json::Json;

    // Which optional parts a journal carries, apart from `failureDigest`.
    enum class Shape { planOnly, operationOpened, admitted, attached, mounted };

    static constexpr std::string_view statusKind = "quillbank-trusted-activation-status";

    std::int64_t schemaVersion = 1;
    std::string planDigest;
    TrustedActivationAdminPhase phase = TrustedActivationAdminPhase::verifiedReady;
    std::optional<std::string> admissionOperationID;
    std::optional<TrustedActivationCompatibilityTransition> compatibilityTransition;
    std::optional<TrustedProtectedActivationAdmission> admission;
    std::optional<TrustedActivationDeviceProbe> device;
    std::optional<TrustedActivationMountReceipt> mount;
    std::optional<std::string> failureDigest;

    // Absent optional parts are written as no key and read back from an
    // absent or null member.
    static TrustedActivationAdminJournal decode(const platform::json::JsonView& object);
    Json encode() const;

    // The shape of the parts present, or none for a combination that is no
    // shape (a device without an admission, say).
    std::optional<Shape> shape() const noexcept;

    TrustedActivationAdminStatus publicStatus() const noexcept;
    // The status document: canonical JSON of exactly six members,
    // "failureDigest" (null when absent) first and "status" last, with no
    // trailing line feed.
    platform::crypto::Bytes publicStatusJSON(std::int64_t observedAtMs) const;

    friend bool operator==(const TrustedActivationAdminJournal&, const TrustedActivationAdminJournal&) = default;
};

// "activate-" and the first 48 characters of `planDigest`: 57 characters for
// a 64-character digest.
std::string expectedAdmissionOperationID(std::string_view planDigest);

// The public status of a phase.
TrustedActivationAdminStatus trustedActivationAdminPublicStatus(TrustedActivationAdminPhase phase) noexcept;

// Checks that the parts present fit the journal's phase; otherwise throws
// TrustedActivationAdminError::poisoned("activation journal fields do not
// match its phase"). Only presence is examined.
void validateJournalShape(const TrustedActivationAdminJournal& journal);

// Checks that every part of the journal binds `plan` and `planDigest`; the
// first failure throws a TrustedActivationAdminError with its fixed text (or
// the transition receipt's own error). Phase, version, plan digest and
// failure digest are not looked at.
void validateRollbackBinding(const TrustedActivationAdminJournal& journal, const TrustedActivationAdminPlan& plan,
                             std::string_view planDigest);

}  // namespace orvel::sync_model
