#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneRequest.hpp"

namespace orvel::trusted_ipc {

// The payload of "view.enumerate": one page of the directory
// `directoryHandleID`, continuing after `cookie`, under the `verifier` of an
// earlier page when the caller holds one, with at most `limit` entries.
// Answered by a TrustedDirectoryPage.
struct TrustedEnumeratePayload {
    std::string directoryHandleID;
    std::uint64_t cookie = 0;
    std::optional<std::uint64_t> verifier;
    std::int64_t limit = 0;

    static constexpr auto wireFields() {
        using P = TrustedEnumeratePayload;
        return std::tuple{wireField("directoryHandleID", &P::directoryHandleID), wireField("cookie", &P::cookie),
                          wireField("verifier", &P::verifier), wireField("limit", &P::limit)};
    }
    static std::span<const TrustedXPCDataPlaneOperation> operations();
    // directoryHandleID an identifier ("payload.directoryHandleID"), then a
    // limit of 1 to TrustedXPCDataPlane::maximumDirectoryEntries
    // ("payload.limit"). Cookie and verifier are free.
    void validateSemantics(const TrustedXPCDataPlaneRequest& request) const;

    friend bool operator==(const TrustedEnumeratePayload&, const TrustedEnumeratePayload&) = default;
};

}  // namespace orvel::trusted_ipc
