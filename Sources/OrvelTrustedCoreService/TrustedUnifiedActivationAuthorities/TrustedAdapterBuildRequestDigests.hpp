#pragma once

#include <optional>
#include <string>

namespace orvel::trusted_core_service {

// The request digests under which the adapter-build authority replays an
// activation or an abort by its own operation ID. Staging and cancellation
// are replayed under the authorization's digest.
struct TrustedAdapterBuildRequestDigests {
    TrustedAdapterBuildRequestDigests() = delete;

    // The execution receipt digest's stand-in for an activation without an
    // execution binding.
    static constexpr const char* legacyExecution = "legacy";

    // The activation command digest: SHA-256 of "activate:" + pending
    // operation ID + ":" + operation ID + ":" + the execution receipt digest,
    // or "legacy" in its place without an execution binding.
    static std::string activation(const std::string& pendingOperationID, const std::string& operationID,
                                  const std::optional<std::string>& executionReceiptDigest);

    // SHA-256 of "abort:" + pending operation ID + ":" + operation ID.
    static std::string abort(const std::string& pendingOperationID, const std::string& operationID);
};

}  // namespace orvel::trusted_core_service
