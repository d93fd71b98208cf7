#pragma once

// Record fixtures of the activation store suites: canonical envelope and
// marker bytes of the test state, counted UUIDs for pending and quarantine
// names, and a barrier that records what it syncs.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ActivationStoreTestSupport.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationBootstrapMarker.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationEnvelope.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationSlottedMarker.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"

namespace orvel::activation_test {

using trusted_core_service::TrustedActivationBootstrapMarker;
using trusted_core_service::TrustedActivationEnvelope;
using trusted_core_service::TrustedActivationSlottedMarker;

inline std::string activationDigest(const std::string& bytes) { return TrustedActivationCanonical::digest(bytes); }

// The canonical bytes of an envelope of the test state at `revision`.
inline std::string envelopeRecord(std::optional<std::uint64_t> generation,
                                  std::optional<std::string> previousEnvelopeHash = std::nullopt,
                                  std::int64_t revision = 0, std::int64_t schemaVersion = 2) {
    TrustedActivationEnvelope<ActivationTestState> envelope;
    envelope.generation = generation;
    envelope.previousEnvelopeHash = std::move(previousEnvelopeHash);
    envelope.schemaVersion = schemaVersion;
    envelope.state.revision = revision;
    envelope.stateHash = activationDigest(TrustedActivationCanonical::data(envelope.state));
    return TrustedActivationCanonical::data(envelope);
}

// The legacy single-file envelope; `generation` may be present in one.
inline std::string legacyRecord(std::int64_t revision = 0, std::optional<std::uint64_t> generation = std::nullopt) {
    return envelopeRecord(generation, std::nullopt, revision, 1);
}

inline std::string slottedRecord(const std::string& anchorSlotName, std::uint64_t anchorGeneration,
                                 const std::string& anchorEnvelopeHash,
                                 std::optional<std::string> legacyEnvelopeHash = std::nullopt) {
    TrustedActivationSlottedMarker marker;
    marker.anchorSlotName = anchorSlotName;
    marker.anchorGeneration = anchorGeneration;
    marker.anchorEnvelopeHash = anchorEnvelopeHash;
    marker.legacyEnvelopeHash = std::move(legacyEnvelopeHash);
    return TrustedActivationCanonical::data(marker);
}

inline TrustedActivationBootstrapMarker bootstrapMarker(const std::string& authorityIdentity = "authority-1",
                                                        const std::string& initialStateHash = std::string(64, 'a')) {
    TrustedActivationBootstrapMarker marker;
    marker.authorityIdentity = authorityIdentity;
    marker.initialStateHash = initialStateHash;
    return marker;
}

// Appends to a file through its existing inode (the name stays bound).
inline void appendInPlace(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Adds an inode flag (FS_NODUMP_FL, ...) to a file.
inline int addInodeFlag(const fs::path& path, int flag) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int flags = 0;
    const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= flag, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
    return done ? 0 : -1;
}

// Lowercase UUIDs 00000000-0000-4000-8000-000000000001, ...002, ... in turn.
class CountedUUIDs {
public:
    std::string next() {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", ++count_);
        return text;
    }
    // The pending name the `n`th UUID makes (1-based).
    static std::string pendingName(unsigned n) {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", n);
        return std::string(".pending-") + text;
    }

private:
    unsigned count_ = 0;
};

// A durability barrier that records each descriptor it syncs and may fail
// (or act) before a sync; `failAt` is the 1-based sync that fails.
struct RecordingBarrier {
    std::vector<int> synced;
    std::optional<std::size_t> failAt;
    std::function<void(int descriptor)> before;

    trusted_durability::TrustedDurabilityBarrier barrier() {
        return trusted_durability::TrustedDurabilityBarrier(
            [this](int descriptor) {
                if (before) before(descriptor);
                synced.push_back(descriptor);
                if (failAt && synced.size() == *failAt) {
                    errno = EIO;
                    return -1;
                }
                return 0;
            },
            [](int) {
                errno = EIO;
                return -1;
            });
    }
};

}  // namespace orvel::activation_test
