#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityDescriptor.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// A signed, time-limited request to register one descriptor. Nothing is
// checked when it is built or decoded; signed registration checks the
// identifiers, the time window and the signature. Keys on disk:
// `authorizationNonce`, `descriptor`, `expiresAtMilliseconds`,
// `issuedAtMilliseconds`, `operationID`, `signature` (standard padded
// Base64); every key is required.
struct TrustedUnifiedAuthorityRegistrationAuthorization {
    // The domain text of the signing payload.
    static constexpr std::string_view registrationDomain = "quillbank-unified-authority-registration-v1";

    // What the signer signs: every field but the signature, under the
    // registration domain. Keys on disk: `authorizationNonce`, `descriptor`,
    // `domain`, `expiresAtMilliseconds`, `issuedAtMilliseconds`,
    // `operationID`; decoding requires every key.
    struct Unsigned {
        std::string domain{registrationDomain};
        std::string operationID;
        TrustedUnifiedAuthorityDescriptor descriptor;
        std::int64_t issuedAtMilliseconds = 0;
        std::int64_t expiresAtMilliseconds = 0;
        std::string authorizationNonce;

        static auto unifiedFields() {
            return std::tuple{
                unifiedField("domain", &Unsigned::domain),
                unifiedField("operationID", &Unsigned::operationID),
                unifiedField("descriptor", &Unsigned::descriptor),
                unifiedField("issuedAtMilliseconds", &Unsigned::issuedAtMilliseconds),
                unifiedField("expiresAtMilliseconds", &Unsigned::expiresAtMilliseconds),
                unifiedField("authorizationNonce", &Unsigned::authorizationNonce),
            };
        }
        friend bool operator==(const Unsigned&, const Unsigned&) = default;
    };

    std::string operationID;  // the registration is recorded and replayed under it
    TrustedUnifiedAuthorityDescriptor descriptor;
    std::int64_t issuedAtMilliseconds = 0;   // milliseconds since 1970
    std::int64_t expiresAtMilliseconds = 0;  // milliseconds since 1970
    std::string authorizationNonce;          // signer-chosen text
    Bytes signature;                         // over `signingPayload()`, never part of it

    static auto unifiedFields() {
        using A = TrustedUnifiedAuthorityRegistrationAuthorization;
        return std::tuple{
            unifiedField("operationID", &A::operationID),
            unifiedField("descriptor", &A::descriptor),
            unifiedField("issuedAtMilliseconds", &A::issuedAtMilliseconds),
            unifiedField("expiresAtMilliseconds", &A::expiresAtMilliseconds),
            unifiedField("authorizationNonce", &A::authorizationNonce),
            unifiedField("signature", &A::signature),
        };
    }

    // The payload record of this authorization.
    Unsigned unsignedPayload() const;

    // The bytes a signer signs and the verifier is given: the canonical JSON
    // of `unsignedPayload()`. The same authorization always gives the same
    // bytes; the signature never changes them. An encoding failure (a text
    // that is not UTF-8) passes on.
    Bytes signingPayload() const;

    friend bool operator==(const TrustedUnifiedAuthorityRegistrationAuthorization&,
                           const TrustedUnifiedAuthorityRegistrationAuthorization&) = default;
};

}  // namespace orvel::trusted_core_service
