// Arbitrary bytes as the legacy control-upgrade receipt. The readers never
// throw and never crash; a receipt that counts was recorded between 1 ms and
// five minutes ahead of the clock and names its boot session canonically.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/LegacyUpgradeReceipt.hpp"

using namespace orvel;
using sync_model::FileProviderIdentityMigration;
using sync_model::LegacyUpgradeReceipt;

namespace {

// Each input is planted as the receipt file and read through the migration code, then the same
// bytes are decoded directly, and the two answers must agree. Clock, boot session and random seed
// are fixed and shared by all runs, so the outcome hangs on the bytes.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Must be in canonical spelling, because it is compared with identifiers required to be canonical;
// otherwise no receipt could be expected to be pending.
const char* const kBoot = "6F3A1C2E-90AB-4CDE-8F01-23456789ABCD";

// Built on the first call and reused by every later input.
const sync_model::IdentityMigrationEnvironment& environment() {
    static const sync_model::IdentityMigrationEnvironment value{
        std::make_shared<platform::crypto::SeededRandomSource>(1),
        std::make_shared<platform::system::ManualClock>(kNow),
        std::make_shared<platform::system::FixedBootSessionSource>(kBoot),
        fuzz_support::scratchDirectory(),
        std::nullopt,
        sync_model::DurableFileManager(),
    };
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& directory = fuzz_support::scratchDirectory();
    // Must come before the migration calls, which get no bytes passed to them, only the
    // environment with this directory.
    fuzz_support::plant(directory / LegacyUpgradeReceipt::fileName, bytes);

    const bool pending = FileProviderIdentityMigration::pendingUpgradeRestart(environment());
    (void)FileProviderIdentityMigration::requiresLaterBootRetirement(true, std::nullopt, environment());

    // Uses the same instant as the environment's clock; another one would shift the time window
    // and make the two readings differ.
    const auto receipt = LegacyUpgradeReceipt::decode(bytes, kNow);
    if (receipt) {
        if (receipt->recordedAtMs < 1 || receipt->recordedAtMs > kNow + LegacyUpgradeReceipt::maximumFutureSkewMs) {
            fuzz_support::finding("fuzz_upgrade_receipt_reader", "a receipt outside the time window counts");
        }
        if (sync_model::canonicalBootSessionIdentifier(receipt->firstBootSessionIdentifier) !=
            receipt->firstBootSessionIdentifier) {
            fuzz_support::finding("fuzz_upgrade_receipt_reader", "boot session is not canonical");
        }
        // A restart is pending only while the boot session that recorded the receipt is still
        // running. The size counts as well, since the direct decode gets the bytes without going
        // through the file.
        const bool expected = size <= LegacyUpgradeReceipt::readLimit &&
                              receipt->generation == FileProviderIdentityMigration::currentGeneration &&
                              receipt->firstBootSessionIdentifier == kBoot;
        if (pending != expected) {
            fuzz_support::finding("fuzz_upgrade_receipt_reader", "pendingUpgradeRestart disagrees with the receipt");
        }
    } else if (pending) {
        fuzz_support::finding("fuzz_upgrade_receipt_reader", "a receipt that does not count answered pending");
    }
    return 0;
}
