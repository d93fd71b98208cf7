// Decodes arbitrary bytes as one of the compatibility migration records,
// chosen by the first byte; the rest is the JSON text. The records are the
// source inventory, the source snapshot, the signed source profile, the
// verified target enrolment, the signed relationship and the offline freeze
// and frozen capture receipts. Every refusal must be a
// platform::json::JsonError. What decodes must encode, and that encoding must
// decode to an equal record and encode to the same bytes again. A decoded
// snapshot's three computations either succeed or fail with the migration
// error, the view store's inventory errors or the encoder's JsonError.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityFrozenCaptureReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityVerifiedTargetEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilityMigrationRelationshipV2.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedSignedCompatibilitySourceProfileV2.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

namespace ts = orvel::trusted_core_service;
using Canonical = ts::TrustedCompatibilityMigrationCanonical;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_compatibility_migration_records: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

template <typename Run>
void typedFailureOnly(const Run& run, std::string_view input) {
    try {
        run();
    } catch (const ts::TrustedCompatibilityMigrationError&) {
    } catch (const orvel::trusted_core::TrustedSupportedNamespaceInventoryError&) {
    } catch (const orvel::trusted_core::TrustedSupportedNamespaceMetadataInventoryError&) {
    } catch (const orvel::platform::json::JsonError&) {
    } catch (const std::bad_alloc&) {
    } catch (...) {
        finding("snapshot computation failed without a typed error", input);
    }
}

void computations(const ts::TrustedCompatibilitySourceSnapshot& snapshot, std::string_view input) {
    typedFailureOnly([&] { (void)snapshot.supportedMetadataRecords(); }, input);
    typedFailureOnly([&] { (void)snapshot.supportedMetadataSummary(); }, input);
    typedFailureOnly([&] { (void)snapshot.timestampFidelitySummary(); }, input);
}

template <typename Record>
void roundTrip(std::string_view text) {
    std::optional<Record> value;
    try {
        value.emplace(Canonical::decode<Record>(text));
    } catch (const orvel::platform::json::JsonError&) {
        return;
    } catch (const std::bad_alloc&) {
        return;
    } catch (...) {
        finding("refusal that is no JsonError", text);
    }
    std::string written;
    try {
        written = Canonical::data(*value);
    } catch (...) {
        finding("decoded record that does not encode", text);
    }
    std::optional<Record> again;
    try {
        again.emplace(Canonical::decode<Record>(written));
    } catch (...) {
        finding("own encoding refused", written);
    }
    if (!(*again == *value)) finding("own encoding decodes as another record", written);
    if (Canonical::data(*again) != written) finding("encoding not stable", written);
    if constexpr (std::is_same_v<Record, ts::TrustedCompatibilitySourceSnapshot>) computations(*value, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0: roundTrip<ts::TrustedCompatibilitySourceInventory>(text); break;
        case 1: roundTrip<ts::TrustedCompatibilitySourceSnapshot>(text); break;
        case 2: roundTrip<ts::TrustedSignedCompatibilitySourceProfileV2>(text); break;
        case 3: roundTrip<ts::TrustedCompatibilityVerifiedTargetEnrollment>(text); break;
        case 4: roundTrip<ts::TrustedSignedCompatibilityMigrationRelationshipV2>(text); break;
        case 5: roundTrip<ts::TrustedCompatibilityOfflineFreezeReceipt>(text); break;
        default: roundTrip<ts::TrustedCompatibilityFrozenCaptureReceipt>(text); break;
    }
    return 0;
}
