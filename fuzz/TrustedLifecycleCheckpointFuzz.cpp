// Reads arbitrary bytes as checkpoint JSON and rebuilds a lifecycle state
// from it. A refusal must be a bare corruptState. An accepted checkpoint's
// state, checkpointed again at the same time with its retention, is either
// refused with a bare lifecycle error or gives a checkpoint that rebuilds and
// passes compaction validation against that state.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using orvel::trusted_core::TrustedProtectedCheckpoint;
using orvel::trusted_core::TrustedProtectedRecoveredState;
using orvel::trusted_core::TrustedProtectedStoreConfiguration;
using orvel::trusted_core::TrustedProtectedStoreError;
namespace json = orvel::platform::json;

[[noreturn]] void checkpointFinding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_lifecycle_checkpoint: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

void expectBareCorrupt(const TrustedProtectedStoreError& error, std::string_view input) {
    if (!error.text().empty() || error.errorCase() != TrustedProtectedStoreError::Case::corruptState) {
        checkpointFinding("refusal with another case", input);
    }
}

void rebuild(std::string_view text) {
    TrustedProtectedCheckpoint checkpoint;
    try {
        const json::Json tree = json::parseStrict(std::string(text));
        checkpoint = TrustedProtectedCheckpoint::fromJson(json::JsonView(tree));
    } catch (const json::JsonError&) {
        return;
    }
    TrustedProtectedRecoveredState state;
    try {
        state = TrustedProtectedRecoveredState::recovered(checkpoint);
    } catch (const TrustedProtectedStoreError& error) {
        expectBareCorrupt(error, text);
        return;
    }
    auto configuration = TrustedProtectedStoreConfiguration::production();
    configuration.replayRetentionMilliseconds = checkpoint.replayRetentionMilliseconds;
    TrustedProtectedCheckpoint again;
    try {
        again = state.checkpoint(checkpoint.checkpointAtMilliseconds, configuration);
    } catch (const TrustedProtectedStoreError& error) {
        expectBareCorrupt(error, text);
        return;
    }
    try {
        TrustedProtectedRecoveredState::recovered(again).validateCompaction(state, again);
    } catch (const TrustedProtectedStoreError&) {
        checkpointFinding("checkpoint of an accepted state that does not rebuild or compact", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        rebuild(text);
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
