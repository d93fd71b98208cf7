#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// A signed statement that the two first-generation stores (the legacy
// lifecycle store and the legacy view store), named by the digests of their
// inventories, were quiesced and are replaced by one unified authority
// enrollment. The signature is Ed25519 over `signingPayload()`; which key
// signed is named by `authorityKeyID` in the store's keyring. The record
// itself makes no semantic check: the store's legacy boundary does.
class TrustedUnifiedMigrationReceipt {
public:
    TrustedUnifiedMigrationReceipt() = default;
    TrustedUnifiedMigrationReceipt(std::int64_t version, std::string authorityKeyID, std::string sourceLifecycleDigest,
                                   std::string sourceViewDigest, bool sourceWasQuiesced, std::string targetAuthorityID,
                                   std::string targetEnrollmentDigest, std::int64_t issuedAtMilliseconds,
                                   Bytes signature)
        : version_(version),
          authorityKeyID_(std::move(authorityKeyID)),
          sourceLifecycleDigest_(std::move(sourceLifecycleDigest)),
          sourceViewDigest_(std::move(sourceViewDigest)),
          sourceWasQuiesced_(sourceWasQuiesced),
          targetAuthorityID_(std::move(targetAuthorityID)),
          targetEnrollmentDigest_(std::move(targetEnrollmentDigest)),
          issuedAtMilliseconds_(issuedAtMilliseconds),
          signature_(std::move(signature)) {}

    std::int64_t version() const noexcept { return version_; }
    const std::string& authorityKeyID() const noexcept { return authorityKeyID_; }
    const std::string& sourceLifecycleDigest() const noexcept { return sourceLifecycleDigest_; }
    const std::string& sourceViewDigest() const noexcept { return sourceViewDigest_; }
    bool sourceWasQuiesced() const noexcept { return sourceWasQuiesced_; }
    const std::string& targetAuthorityID() const noexcept { return targetAuthorityID_; }
    const std::string& targetEnrollmentDigest() const noexcept { return targetEnrollmentDigest_; }
    std::int64_t issuedAtMilliseconds() const noexcept { return issuedAtMilliseconds_; }
    const Bytes& signature() const noexcept { return signature_; }

    // The canonical JSON of the first eight fields (every field but the
    // signature), the bytes the signature covers. Throws only what the
    // canonical writer throws.
    std::string signingPayload() const;

    static constexpr auto unifiedFields() {
        using R = TrustedUnifiedMigrationReceipt;
        return std::tuple{
            unifiedField("version", &R::version_),
            unifiedField("authorityKeyID", &R::authorityKeyID_),
            unifiedField("sourceLifecycleDigest", &R::sourceLifecycleDigest_),
            unifiedField("sourceViewDigest", &R::sourceViewDigest_),
            unifiedField("sourceWasQuiesced", &R::sourceWasQuiesced_),
            unifiedField("targetAuthorityID", &R::targetAuthorityID_),
            unifiedField("targetEnrollmentDigest", &R::targetEnrollmentDigest_),
            unifiedField("issuedAtMilliseconds", &R::issuedAtMilliseconds_),
            unifiedField("signature", &R::signature_),
        };
    }
    friend bool operator==(const TrustedUnifiedMigrationReceipt&, const TrustedUnifiedMigrationReceipt&) = default;

private:
    std::int64_t version_ = 1;
    std::string authorityKeyID_;
    std::string sourceLifecycleDigest_;
    std::string sourceViewDigest_;
    bool sourceWasQuiesced_ = false;
    std::string targetAuthorityID_;
    std::string targetEnrollmentDigest_;
    std::int64_t issuedAtMilliseconds_ = 0;
    Bytes signature_;
};

namespace unified_migration_detail {

// The receipt without its signature: the record the signing payload is the
// canonical JSON of. Same keys as the receipt's first eight.
struct TrustedUnifiedMigrationReceiptUnsigned {
    std::int64_t version = 1;
    std::string authorityKeyID;
    std::string sourceLifecycleDigest;
    std::string sourceViewDigest;
    bool sourceWasQuiesced = false;
    std::string targetAuthorityID;
    std::string targetEnrollmentDigest;
    std::int64_t issuedAtMilliseconds = 0;

    static constexpr auto unifiedFields() {
        using U = TrustedUnifiedMigrationReceiptUnsigned;
        return std::tuple{
            unifiedField("version", &U::version),
            unifiedField("authorityKeyID", &U::authorityKeyID),
            unifiedField("sourceLifecycleDigest", &U::sourceLifecycleDigest),
            unifiedField("sourceViewDigest", &U::sourceViewDigest),
            unifiedField("sourceWasQuiesced", &U::sourceWasQuiesced),
            unifiedField("targetAuthorityID", &U::targetAuthorityID),
            unifiedField("targetEnrollmentDigest", &U::targetEnrollmentDigest),
            unifiedField("issuedAtMilliseconds", &U::issuedAtMilliseconds),
        };
    }
    friend bool operator==(const TrustedUnifiedMigrationReceiptUnsigned&,
                           const TrustedUnifiedMigrationReceiptUnsigned&) = default;
};

}  // namespace unified_migration_detail

}  // namespace orvel::trusted_core_service
