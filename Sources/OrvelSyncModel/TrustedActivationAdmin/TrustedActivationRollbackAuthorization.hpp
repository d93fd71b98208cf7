#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationRollbackAction.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

struct TrustedActivationAdminPlan;

// A signed authority statement that permits one rollback action on one
// activation. Decoding checks only the JSON types; `validateForAction` checks
// the form, the plan binding and the clock. Whether the digest and signature
// are genuine is for the protected control's authority to decide.
struct TrustedActivationRollbackAuthorization {
    using Json = platform::json::Json;

    static constexpr std::string_view expectedKind = "quillbank-trusted-rollback-authorization";
    // An authorization lives at most five minutes.
    static constexpr std::int64_t maximumLifetimeMs = 300000;

    std::int64_t schemaVersion = 0;
    std::string kind;
    TrustedActivationRollbackAction action = TrustedActivationRollbackAction::deactivate;
    std::string activationID;
    std::string planDigest;
    std::string authoritySnapshotDigest;
    std::optional<std::string> mountIdentityDigest;
    std::int64_t issuedAtMs = 0;
    std::int64_t expiresAtMs = 0;
    std::string authorityKeyID;
    std::string authorizationDigest;
    std::string authoritySignature;

    // Keyed coding under the field names; an absent `mountIdentityDigest` is
    // written as no key at all and read back from an absent or null member.
    static TrustedActivationRollbackAuthorization decode(const platform::json::JsonView& object);
    Json encode() const;

    // True when issued no later than `nowMs`, not yet expired at `nowMs`,
    // expiring at most five minutes after `nowMs` and living at most five
    // minutes. Never overflows.
    bool isCurrent(std::int64_t nowMs) const noexcept;

    // Every rule but the mount binding, then the clock; any failure throws
    // TrustedActivationAdminError::invalidAdmission("rollback authorization
    // is malformed, stale, or mismatched").
    void validateForAction(TrustedActivationRollbackAction expectedAction, const TrustedActivationAdminPlan& plan,
                           std::string_view planDigest, std::int64_t nowMs) const;

    friend bool operator==(const TrustedActivationRollbackAuthorization&,
                           const TrustedActivationRollbackAuthorization&) = default;
};

}  // namespace orvel::sync_model
