/*
 * Defines the operation codes a frame can carry and declares the lookups built on them. A raw
 * number becomes an operation through the parser, which refuses unassigned codes; the operation
 * then selects its size limits and, in the data plane range, its data plane counterpart. The
 * frameOperation overloads go the other way, from a data plane or sync agent operation to a frame
 * operation.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentOperation.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"

namespace orvel::trusted_ipc {

// The 34 frame operations: control 1-7, data plane 64-85, sync agent 128-132.
// The enumerator value is the wire code.
enum class TrustedBoundedXPCOperation : std::uint64_t {
    negotiate = 1,
    mount = 2,
    rebind = 3,
    acquire = 4,
    renew = 5,
    release = 6,
    health = 7,
    cartridgeCheck = 64,
    cartridgePrepare = 65,
    cartridgeCommit = 66,
    cartridgeAbort = 67,
    cartridgeRecover = 68,
    viewRefresh = 69,
    viewClose = 70,
    viewRevoke = 71,
    viewLookup = 72,
    viewEnumerate = 73,
    viewAttributes = 74,
    viewStatistics = 75,
    overlayCreate = 76,
    overlayRemove = 77,
    overlayRename = 78,
    handleOpen = 79,
    handleClose = 80,
    handleRead = 81,
    overlayWrite = 82,
    overlayTruncate = 83,
    overlaySynchronize = 84,
    replayAcknowledge = 85,
    syncSubmitEvidence = 128,
    syncFetchOutbox = 129,
    syncAcknowledgeUpload = 130,
    syncControl = 131,
    syncAcknowledgeReplay = 132,
};

// Sizes the array of all operations, so it must equal the number of enumerators: 7 + 22 + 5 = 34.
inline constexpr std::size_t trustedBoundedXPCOperationCount = 34;

const std::array<TrustedBoundedXPCOperation, trustedBoundedXPCOperationCount>& allTrustedBoundedXPCOperations();

constexpr std::uint64_t rawValue(TrustedBoundedXPCOperation operation) noexcept {
    return static_cast<std::uint64_t>(operation);
}
std::optional<TrustedBoundedXPCOperation> parseTrustedBoundedXPCOperation(std::uint64_t wireCode) noexcept;
std::uint64_t maximumRequestBytes(TrustedBoundedXPCOperation operation) noexcept;
std::uint64_t maximumReplyBytes(TrustedBoundedXPCOperation operation) noexcept;
// Gives nullopt for control and sync agent operations, so callers must test the result before
// using it.
std::optional<TrustedXPCDataPlaneOperation> dataPlaneOperation(TrustedBoundedXPCOperation operation) noexcept;
TrustedBoundedXPCOperation frameOperation(TrustedXPCDataPlaneOperation operation) noexcept;
TrustedBoundedXPCOperation frameOperation(TrustedSyncAgentOperation operation) noexcept;

}  // namespace orvel::trusted_ipc
