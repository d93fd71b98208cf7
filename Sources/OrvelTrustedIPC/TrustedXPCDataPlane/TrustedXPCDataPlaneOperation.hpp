#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvel::trusted_ipc {

// The 22 data-plane operations, in wire order (index + 64 is the frame's
// operation code).
enum class TrustedXPCDataPlaneOperation {
    checkCartridge,
    prepareCartridge,
    commitCartridge,
    abortCartridge,
    recoverCartridge,
    refresh,
    closeSession,
    revokeSession,
    lookup,
    enumerate,
    attributes,
    statistics,
    create,
    remove,
    rename,
    openFile,
    closeFile,
    read,
    write,
    truncate,
    synchronize,
    acknowledgeReplay,
};

inline constexpr std::size_t trustedXPCDataPlaneOperationCount = 22;

const std::array<TrustedXPCDataPlaneOperation, trustedXPCDataPlaneOperationCount>& allTrustedXPCDataPlaneOperations();

std::string_view wireText(TrustedXPCDataPlaneOperation operation) noexcept;
std::optional<TrustedXPCDataPlaneOperation> parseTrustedXPCDataPlaneOperation(std::string_view text) noexcept;
constexpr std::size_t indexOf(TrustedXPCDataPlaneOperation operation) noexcept {
    return static_cast<std::size_t>(operation);
}

bool requiresBoundAccess(TrustedXPCDataPlaneOperation operation) noexcept;
bool isMutation(TrustedXPCDataPlaneOperation operation) noexcept;
bool permitsOpenID(TrustedXPCDataPlaneOperation operation) noexcept;
bool permitsChunkIndex(TrustedXPCDataPlaneOperation operation) noexcept;
bool requiresEmptyPayload(TrustedXPCDataPlaneOperation operation) noexcept;

}  // namespace orvel::trusted_ipc
