#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The worker's protocol identifier and helper version ("runtime.info").
struct DaemonRuntimeInfo {
    // What this build expects the worker to report.
    static constexpr std::string_view currentProtocol = "quillbank-file-provider-v10";
    static constexpr std::int64_t currentHelperVersion = 15;

    std::string protocolIdentifier;
    std::int64_t helperVersion = 0;  // never negative

    // True when the worker speaks exactly the protocol and version this build expects.
    bool isCurrent() const noexcept {
        return protocolIdentifier == currentProtocol && helperVersion == currentHelperVersion;
    }
    bool operator==(const DaemonRuntimeInfo&) const = default;
};

}  // namespace orvel::sync_model
