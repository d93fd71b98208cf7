#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitClient.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitExtensionRecord.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {

// Proof that the trusted file-system module is installed once, at the
// expected bundle path, and enabled.
struct TrustedActivationFSKitApprovalProbe {
    TrustedActivationFSKitApprovalProbe() = delete;

    static constexpr std::string_view bundleIdentifier = "com.vorne.orvel.TrustedFSKit";
    static constexpr std::size_t maximumInstalledExtensions = 128;
    // How long discovery waits for the client's answer, on the injected
    // monotonic clock.
    static constexpr std::int64_t discoveryTimeoutMillis = 10'000;

    // More than 128 records, or an expected path that is not a canonical
    // activation path: poisoned "FSKit extension availability input is
    // malformed". Then exactly one record must carry the trusted identifier
    // and the expected path (exact strings) and be enabled; otherwise
    // commandFailed "the exact trusted FSKit extension is not uniquely
    // enabled".
    static void verify(const std::vector<TrustedActivationFSKitExtensionRecord>& records,
                       const std::string& expectedExtensionPath);

    // Asks `client` for the installed modules and waits for the first answer
    // until `clock`'s monotonic time reaches 10 seconds past the moment the
    // request returned; an answer already there is taken even when the time
    // has passed. Paths are standardized ("." removed, ".." resolved, no
    // trailing "/"). No answer in time: commandFailed "FSKit extension
    // discovery timed out"; an error answer is rethrown unchanged. A later
    // answer is kept alive and ignored.
    static std::vector<TrustedActivationFSKitExtensionRecord> discoverInstalledExtensions(
        TrustedActivationFSKitClient& client, platform::system::Clock& clock);

    // The path of a file URL after standardization.
    static std::string standardizedPath(std::string_view path);
};

}  // namespace orvel::sync_model
