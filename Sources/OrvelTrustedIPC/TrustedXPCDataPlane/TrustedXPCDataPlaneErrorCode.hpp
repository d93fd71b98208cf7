#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvel::trusted_ipc {

// The data plane's 26 error codes; the wire text is the kebab-case form.
enum class TrustedXPCDataPlaneErrorCode {
    unavailable,
    unauthenticated,
    permissionDenied,
    noEntry,
    alreadyExists,
    notDirectory,
    isDirectory,
    directoryNotEmpty,
    invalidArgument,
    fileTooLarge,
    nameTooLong,
    noSpace,
    readOnly,
    busy,
    staleLease,
    revoked,
    badFileDescriptor,
    invalidDirectoryCookie,
    integrityFailure,
    unsupported,
    ioFailure,
    protocolMismatch,
    capabilityMismatch,
    buildMismatch,
    replayConflict,
    malformedReply,
};

inline constexpr std::size_t trustedXPCDataPlaneErrorCodeCount = 26;

std::string_view wireText(TrustedXPCDataPlaneErrorCode code) noexcept;
std::optional<TrustedXPCDataPlaneErrorCode> parseTrustedXPCDataPlaneErrorCode(std::string_view text) noexcept;

}  // namespace orvel::trusted_ipc
