#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::trusted_core {

// The on-disk constants of the first-generation protected lifecycle store.
struct TrustedProtectedStoreFormat {
    TrustedProtectedStoreFormat() = delete;

    // Written into every journal record body and into HEAD.
    static constexpr std::int64_t schemaVersion = 1;
    // Written beside the schema version.
    static constexpr std::int64_t protocolFloor = 2;
    // Bounds of a configuration's replay retention: one minute to 30 days.
    static constexpr std::int64_t minimumReplayRetentionMilliseconds = 60'000;
    static constexpr std::int64_t maximumReplayRetentionMilliseconds = 2'592'000'000;
    // Random identifiers are rendered from exactly this many nonce bytes.
    static constexpr std::size_t nonceByteCount = 32;

    // "/Library/Application Support/Quillbank/Trusted/v1", the store's
    // production root as written, "/" standing for the system root; made
    // once, on first use.
    static const std::filesystem::path& productionRoot();
    // The production root below the injected system root.
    static std::filesystem::path productionRoot(const platform::system::SystemRoots& roots);

    // Each byte as two lower-case hexadecimal digits, no separator; empty
    // bytes give empty text.
    static std::string lowercaseHex(platform::crypto::ByteView bytes);
    // A random identifier from one draw of the nonce source: its 32 bytes as
    // 64 lower-case hexadecimal digits. Any other length is corruptState.
    static std::string randomIdentifier(platform::crypto::ByteView nonce);
};

}  // namespace orvel::trusted_core
