// Reads arbitrary bytes as a stored lifecycle journal record, the way the
// store reads it back, and replays its event on a fixed enrolled state (one
// bound mount holding one lease). A refusal must be a bare corruptState, or
// unsupportedSchema for a kind outside the ten. An accepted event must leave
// indexes that a rebuild reproduces, and a checkpoint of the new state is
// either refused with a bare lifecycle error or rebuilds and passes
// compaction validation against it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"

namespace {

using namespace orvel::trusted_core;
using namespace orvel::trusted_core::lifecycle_testing;
namespace crypto = orvel::platform::crypto;

[[noreturn]] void replayFinding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_lifecycle_replay: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

void expectBare(const TrustedProtectedStoreError& error, bool unsupportedAllowed, std::string_view input) {
    const auto c = error.errorCase();
    if (!error.text().empty() || !(c == TrustedProtectedStoreError::Case::corruptState ||
                                   (unsupportedAllowed && c == TrustedProtectedStoreError::Case::unsupportedSchema))) {
        replayFinding("refusal with another case", input);
    }
}

const TrustedProtectedRecoveredState& fixedState() {
    static const TrustedProtectedRecoveredState state = [] {
        TrustedProtectedRecoveredState built;
        const auto enrollment = lifecycleEnrollment();
        const auto mount = lifecycleMountRecord(enrollment);
        built.apply(TrustedProtectedJournalEvent::Factory::initialize(lifecycleInitialization()));
        built.apply(TrustedProtectedJournalEvent::Factory::enroll(enrollment));
        built.apply(TrustedProtectedJournalEvent::Factory::mount(mount));
        built.apply(TrustedProtectedJournalEvent::Factory::acquire(
            lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 10)));
        return built;
    }();
    return state;
}

void replay(std::string_view text) {
    TrustedProtectedJournalEnvelope envelope;
    try {
        envelope = TrustedProtectedCanonicalText::decode<TrustedProtectedJournalEnvelope>(crypto::bytesOf(text));
    } catch (const TrustedProtectedStoreError& error) {
        expectBare(error, false, text);
        return;
    }
    auto state = fixedState();
    try {
        state.apply(envelope.event);
    } catch (const TrustedProtectedStoreError& error) {
        expectBare(error, true, text);
        return;
    }
    auto rebuilt = state;
    rebuilt.rebuildIndexes();
    if (!(rebuilt == state)) replayFinding("indexes the rebuild does not reproduce", text);
    TrustedProtectedCheckpoint checkpoint;
    try {
        checkpoint = state.checkpoint(kLifecycleNow + 100'000, TrustedProtectedStoreConfiguration::production());
    } catch (const TrustedProtectedStoreError& error) {
        expectBare(error, false, text);
        return;
    }
    try {
        TrustedProtectedRecoveredState::recovered(checkpoint).validateCompaction(state, checkpoint);
    } catch (const TrustedProtectedStoreError&) {
        replayFinding("built checkpoint that does not rebuild or compact", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        replay(text);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
