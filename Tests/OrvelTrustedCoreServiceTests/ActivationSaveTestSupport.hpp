#pragma once

// Helpers of the save, bootstrap and crash suites of the activation store:
// envelope bytes of the test state, bootstrap through the exclusive section,
// and a byte-exact picture of a root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"

namespace orvel::activation_test {

using trusted_core_service::TrustedActivationEnvelope;

inline const std::string kTestAuthority = "adapter-build:com.vorne.test:1";

inline std::string sha256(const std::string& bytes) { return TrustedActivationCanonical::digest(bytes); }

inline ActivationTestState stateAt(std::int64_t revision, std::string path = "a/b") {
    ActivationTestState state;
    state.path = std::move(path);
    state.revision = revision;
    return state;
}

// The canonical bytes of an envelope of `state` (any state type the store
// keeps).
template <typename State>
std::string envelopeOf(const State& state, std::optional<std::uint64_t> generation,
                       std::optional<std::string> previous = std::nullopt, std::int64_t schemaVersion = 2) {
    TrustedActivationEnvelope<State> envelope;
    envelope.generation = generation;
    envelope.previousEnvelopeHash = std::move(previous);
    envelope.schemaVersion = schemaVersion;
    envelope.state = state;
    envelope.stateHash = sha256(TrustedActivationCanonical::data(state));
    return TrustedActivationCanonical::data(envelope);
}

inline std::string bootstrapBytes(const ActivationTestState& initial, const std::string& identity = kTestAuthority) {
    return R"({"authorityIdentity":")" + identity + R"(","initialStateHash":")" +
           sha256(TrustedActivationCanonical::data(initial)) + R"(","schemaVersion":1})";
}

inline std::string slottedBytes(const std::string& anchorBytes, std::uint64_t generation = 0,
                                const std::optional<std::string>& legacyBytes = std::nullopt) {
    std::string text = R"({"anchorEnvelopeHash":")" + sha256(anchorBytes) + R"(","anchorGeneration":)" +
                       std::to_string(generation) + R"(,"anchorSlotName":")" +
                       (generation % 2 == 0 ? "STATE-A" : "STATE-B") + "\"";
    if (legacyBytes) text += R"(,"legacyEnvelopeHash":")" + sha256(*legacyBytes) + "\"";
    return text + R"(,"schemaVersion":1})";
}

// Bootstraps the store inside its exclusive section.
inline ActivationTestState bootstrapRoot(ActivationTestStore& store, const ActivationTestState& initial,
                                         const std::string& identity = kTestAuthority) {
    return store.locked([&] { return store.bootstrap(identity, [&] { return initial; }); });
}

inline void advance(ActivationTestStore& store) {
    store.update(trusted_core_service::neutralTrustedUnifiedActivationFaultInjector(),
                 [](ActivationTestState& state) { state.revision += 1; });
}

// Every entry of a root with its bytes, mode and inode: equal pictures mean
// that nothing in the root changed.
struct RootEntry {
    std::string bytes;
    mode_t mode = 0;
    ino_t inode = 0;
    friend bool operator==(const RootEntry&, const RootEntry&) = default;
};
using RootPicture = std::map<std::string, RootEntry>;

inline RootEntry rootEntryOf(const fs::path& path) {
    struct ::stat status {};
    ::lstat(path.c_str(), &status);
    RootEntry entry;
    entry.mode = status.st_mode;
    entry.inode = status.st_ino;
    if (S_ISREG(status.st_mode)) entry.bytes = test_support::readFile(path);
    return entry;
}

inline RootPicture pictureOf(const ActivationRootFixture& fixture) {
    RootPicture picture;
    for (const auto& name : fixture.names()) picture[name] = rootEntryOf(fixture / name);
    return picture;
}

// The same over every entry below `root`, subdirectories included, each
// under its path relative to `root`; links are not followed.
inline RootPicture treePictureOf(const fs::path& root) {
    RootPicture picture;
    for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        picture[entry.path().lexically_relative(root).string()] = rootEntryOf(entry.path());
    }
    return picture;
}

inline std::vector<std::string> pendingNamesIn(const ActivationRootFixture& fixture) {
    std::vector<std::string> pending;
    for (const auto& name : fixture.names()) {
        if (name.starts_with(".pending-")) pending.push_back(name);
    }
    return pending;
}

}  // namespace orvel::activation_test
