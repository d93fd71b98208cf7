#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

struct TrustedActivationAdminPlan;

// The proof that the live compatibility drive was retired without losing
// data before the protected volume is activated. `transitionReceiptDigest`
// is the canonical digest of all the other facts, so the digest alone names
// the receipt. Decoding checks only the JSON types; `validate` the rest.
struct TrustedActivationCompatibilityTransition {
    using Json = platform::json::Json;

    static constexpr std::int64_t currentSchemaVersion = 1;
    static constexpr std::string_view compatibilityDomainID = "com.vorne.orvel.drive";
    static constexpr std::string_view receiptKind = "quillbank-trusted-compatibility-transition";

    std::int64_t schemaVersion = 0;
    std::string verificationEvidenceDigest;
    std::string sourceInventoryDigest;
    std::string targetEnrollmentDigest;
    bool compatibilityDomainWasPresent = false;
    bool compatibilityDomainIsAbsent = false;
    bool dataPreserving = false;
    std::string transitionReceiptDigest;

    static TrustedActivationCompatibilityTransition decode(const platform::json::JsonView& object);
    Json encode() const;

    // The nine members hashed by `canonicalDigest`: the receipt's facts with
    // its kind and the compatibility domain, never `transitionReceiptDigest`.
    Json canonicalObject() const;
    // SHA-256 of the canonical text of `canonicalObject`, 64 lowercase
    // hexadecimal digits; a refusal of the canonical writer passes through.
    std::string canonicalDigest() const;

    // Whether this is the exact, data-preserving transition for `plan`; any
    // failed condition throws TrustedActivationAdminError::invalidAdmission(
    // "Compatibility transition is not exact and data preserving").
    void validate(const TrustedActivationAdminPlan& plan) const;

    friend bool operator==(const TrustedActivationCompatibilityTransition&,
                           const TrustedActivationCompatibilityTransition&) = default;
};

}  // namespace orvel::sync_model
