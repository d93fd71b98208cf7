#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFreezeKind.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// That a source was frozen: by which kind of freeze, in which boot session,
// for which user and source root. Decoding checks shape only.
struct TrustedCompatibilityOfflineFreezeReceipt {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string transactionID;
    std::string bootSessionID;
    std::uint32_t sourceUserID = 0;
    std::string sourceRootIdentityDigest;
    TrustedCompatibilityFreezeKind kind = TrustedCompatibilityFreezeKind::offlineNextBoot;
    std::string preLoginInhibitionDigest;
    std::string authorityReceiptDigest;

    static constexpr auto compatibilityFields() {
        using R = TrustedCompatibilityOfflineFreezeReceipt;
        return std::tuple{
            compatibilityField("schemaVersion", &R::version),
            compatibilityField("transactionID", &R::transactionID),
            compatibilityField("bootSessionID", &R::bootSessionID),
            compatibilityField("sourceUserID", &R::sourceUserID),
            compatibilityField("sourceRootIdentityDigest", &R::sourceRootIdentityDigest),
            compatibilityField("kind", &R::kind),
            compatibilityField("preLoginInhibitionDigest", &R::preLoginInhibitionDigest),
            compatibilityField("authorityReceiptDigest", &R::authorityReceiptDigest),
        };
    }

    friend bool operator==(const TrustedCompatibilityOfflineFreezeReceipt& a,
                           const TrustedCompatibilityOfflineFreezeReceipt& b) {
        return compatibilityEqual(a, b);
    }
};

// A verifier of offline freezes. No type of the trusted core implements it yet.
class TrustedCompatibilityOfflineFreezeVerifying {
public:
    virtual ~TrustedCompatibilityOfflineFreezeVerifying() = default;
    // Returns when `receipt` proves a freeze of the source it names; throws
    // TrustedCompatibilityMigrationError otherwise.
    virtual void verify(const TrustedCompatibilityOfflineFreezeReceipt& receipt) const = 0;
};

}  // namespace orvel::trusted_core_service
