#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// What a caller proves about the unified authority a staged switch will
// make active. Built by callers, never by the registry; checked when a
// switch is staged and again on every stored pending switch. Stored whole in
// the pending switch; the cutover evidence repeats its digest. Keys on disk:
// `adapterCodeIdentity`, `authorityID`, `enrollmentDigest`,
// `journalHeadHash`, `journalSequence`, `recoveredGenerationID`,
// `recoveredViewHash`; every key is required.
struct TrustedUnifiedAuthorityTargetPreflight {
    std::string authorityID;            // must be the switch's target
    std::string enrollmentDigest;       // 64 hexadecimal digits
    std::string recoveredViewHash;      // 64 hexadecimal digits
    std::string recoveredGenerationID;  // 64 hexadecimal digits
    std::string journalHeadHash;        // 64 hexadecimal digits
    std::int64_t journalSequence = 0;   // at least 1
    std::string adapterCodeIdentity;    // an activation identifier

    static auto unifiedFields() {
        using P = TrustedUnifiedAuthorityTargetPreflight;
        return std::tuple{
            unifiedField("authorityID", &P::authorityID),
            unifiedField("enrollmentDigest", &P::enrollmentDigest),
            unifiedField("recoveredViewHash", &P::recoveredViewHash),
            unifiedField("recoveredGenerationID", &P::recoveredGenerationID),
            unifiedField("journalHeadHash", &P::journalHeadHash),
            unifiedField("journalSequence", &P::journalSequence),
            unifiedField("adapterCodeIdentity", &P::adapterCodeIdentity),
        };
    }

    // The preflight digest: lowercase hexadecimal SHA-256 of the canonical
    // bytes. An encoding failure (a text that is not UTF-8) passes on.
    std::string digest() const;

    friend bool operator==(const TrustedUnifiedAuthorityTargetPreflight&,
                           const TrustedUnifiedAuthorityTargetPreflight&) = default;
};

}  // namespace orvel::trusted_core_service
