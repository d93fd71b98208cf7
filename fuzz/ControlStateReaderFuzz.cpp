// Arbitrary bytes as the identity control state file. The readers never throw
// and never crash; a state they accept has a UUID epoch, is of the current
// generation, and reads back unchanged after it is written again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/Crypto/Uuid.hpp"

using namespace orvel;
using sync_model::FileProviderControlState;
using sync_model::FileProviderIdentityMigration;

// Plants the input as the control state file, asks the file readers about it, and compares their
// answers with a decode of the same bytes in memory. The file must be planted before the first
// reader runs, since the scratch directory lives for the whole process and still holds the
// previous input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& container = fuzz_support::scratchDirectory();
    fuzz_support::plant(container / FileProviderControlState::fileName, bytes);

    const auto state = FileProviderControlState::read(container);
    const auto epoch = FileProviderIdentityMigration::currentEpoch(container);
    const bool activated = FileProviderIdentityMigration::isActivated(std::nullopt, container);
    (void)FileProviderIdentityMigration::activeRuntimeIdentity(container);

    const auto decoded = FileProviderControlState::decode(bytes);
    // Agreement is required up to and including readLimit; beyond it, only the file reader is
    // expected to refuse.
    if (size <= FileProviderControlState::readLimit && decoded != state) {
        fuzz_support::finding("fuzz_control_state_reader", "file read and byte decode disagree");
    }
    if (size > FileProviderControlState::readLimit && state) {
        fuzz_support::finding("fuzz_control_state_reader", "an oversized file was read");
    }
    if (state) {
        // Comparing the optional epoch with a string also fails when currentEpoch returned
        // nothing, so an accepted state must yield its epoch.
        if (!platform::crypto::Uuid::parse(state->epoch) || epoch != state->epoch) {
            fuzz_support::finding("fuzz_control_state_reader", "accepted epoch is not the state's UUID");
        }
        // The active flag alone is not enough: a state without a runtime identity must report as
        // not activated.
        if (activated != (state->active && state->runtimeIdentity.has_value())) {
            fuzz_support::finding("fuzz_control_state_reader", "isActivated disagrees with the state");
        }
        if (FileProviderControlState::decode(state->encoded()) != state) {
            fuzz_support::finding("fuzz_control_state_reader", "state does not survive a rewrite");
        }
    } else if (epoch || activated) {
        // With no state read, neither an epoch nor an activation may be reported.
        fuzz_support::finding("fuzz_control_state_reader", "a reader saw a state the file does not hold");
    }
    return 0;
}
