#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core_service {

// The one canonical JSON encoder of the migration records: object keys sorted
// at every depth in the platform encoder's sorted-keys order, "/" written as
// it is, no white space and no trailing newline; integers in decimal, byte
// strings as standard padded Base64. Made once per process and never changed.
class TrustedCompatibilityMigrationEncoder final {
public:
    TrustedCompatibilityMigrationEncoder(const TrustedCompatibilityMigrationEncoder&) = delete;
    TrustedCompatibilityMigrationEncoder& operator=(const TrustedCompatibilityMigrationEncoder&) = delete;

    // The UTF-8 bytes of `value`; throws platform::json::JsonError when the
    // writer refuses a value (nothing partial is returned).
    std::string encode(const CompatibilityJson& value) const;
    const platform::json::CanonicalJsonOptions& options() const noexcept { return options_; }

private:
    friend struct TrustedCompatibilityMigrationCanonical;
    TrustedCompatibilityMigrationEncoder();

    platform::json::CanonicalJsonOptions options_;
};

struct TrustedCompatibilityMigrationCanonical {
    TrustedCompatibilityMigrationCanonical() = delete;

    // The process's encoder, made on first use under a once-guard.
    static const TrustedCompatibilityMigrationEncoder& encoder();

    // The canonical bytes of a record (or any coded value); the encoder's
    // error passes through unchanged.
    template <typename T>
    static std::string data(const T& value) {
        return encoder().encode(TrustedCompatibilityCoding<T>::encode(value));
    }

    // Reads one JSON text strictly (no repeated key, one value) and decodes it
    // by shape; throws platform::json::JsonError.
    template <typename T>
    static T decode(std::string_view bytes) {
        const CompatibilityJson value = platform::json::parseStrict(bytes);
        return TrustedCompatibilityCoding<T>::decode(CompatibilityJsonView(value));
    }

    // SHA-256 of the bytes as 64 lowercase hexadecimal characters, without
    // any domain prefix.
    static std::string digest(std::string_view bytes);
};

}  // namespace orvel::trusted_core_service
