#pragma once

// What the composed mutation frame's tests share: the create, remove, rename,
// write and truncate requests of a session, the reply, session and journal
// decision a committed mutation leaves, and the check that the daemon
// composes again after a restart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedLookupPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRemovePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedRenamePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_mutation_tests {

using namespace native_authority_test_support;
using Access = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using trusted_ipc::TrustedCreatePayload;
using trusted_ipc::TrustedMutationReply;
using trusted_ipc::TrustedRemovePayload;
using trusted_ipc::TrustedRenamePayload;
using trusted_ipc::TrustedVolumeNodeKind;
using trusted_ipc::TrustedVolumeOpenHandle;
using trusted_ipc::TrustedVolumeOpenMode;
using trusted_ipc::TrustedXPCVolumeWireCodec;
using Kind = TrustedVolumeNodeKind;

inline TrustedCreatePayload createIn(const std::string& parent, const std::string& name, Kind kind = Kind::file,
                                     std::uint32_t mode = 0644) {
    return TrustedCreatePayload{parent, name, kind, mode};
}

inline TrustedRenamePayload renameOf(const std::string& handle, const std::string& sourceParent,
                                     const std::string& sourceName, const std::string& destinationParent,
                                     const std::string& destinationName,
                                     std::optional<std::string> replaced = std::nullopt) {
    return TrustedRenamePayload{handle, sourceParent, sourceName, destinationParent, destinationName,
                                std::move(replaced)};
}

// A mutation request of `session` carrying `payload` under `mutationID`.
template <typename Payload>
inline Request mutationRequest(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                               Operation operation, const Payload& payload, const std::string& mutationID,
                               const std::string& seed) {
    return volume.request(session, operation, TrustedXPCVolumeWireCodec::encode(payload), seed, std::nullopt,
                          mutationID);
}

inline Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                          const TrustedCreatePayload& payload, const std::string& mutationID,
                          const std::string& seed = "m") {
    return mutationRequest(volume, session, Operation::create, payload, mutationID, seed + "-" + mutationID);
}
inline Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                          const TrustedRemovePayload& payload, const std::string& mutationID,
                          const std::string& seed = "m") {
    return mutationRequest(volume, session, Operation::remove, payload, mutationID, seed + "-" + mutationID);
}
inline Request mutationOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                          const TrustedRenamePayload& payload, const std::string& mutationID,
                          const std::string& seed = "m") {
    return mutationRequest(volume, session, Operation::rename, payload, mutationID, seed + "-" + mutationID);
}

// One chunk `index` of a write of `total` bytes at `offset` of `handleID`
// under `mutationID`, through `open` when given (request and payload alike).
inline Request writeChunkOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                            const std::string& handleID, std::uint64_t offset, const std::string& bytes,
                            std::int64_t total, const std::string& mutationID, std::int64_t index, bool finalChunk,
                            const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    trusted_ipc::TrustedWriteChunkPayload payload;
    payload.handleID = handleID;
    payload.open = open;
    payload.offset = offset;
    payload.bytes = bytesOf(bytes);
    payload.totalBytes = total;
    return volume.request(session, Operation::write, TrustedXPCVolumeWireCodec::encode(payload),
                          mutationID + "-chunk-" + std::to_string(index),
                          open ? std::optional<std::string>(open->openID) : std::nullopt, mutationID, index,
                          finalChunk);
}

inline Request truncateOf(const NativeAuthorityVolume& volume, const NativeAuthoritySession& session,
                          const std::string& handleID, std::uint64_t size, const std::string& mutationID,
                          const std::optional<TrustedVolumeOpenHandle>& open = std::nullopt) {
    return volume.request(session, Operation::truncate,
                          TrustedXPCVolumeWireCodec::encode(trusted_ipc::TrustedTruncatePayload{handleID, open, size}),
                          mutationID + "-truncate", open ? std::optional<std::string>(open->openID) : std::nullopt,
                          mutationID);
}

// The write assemblies the view store holds are all gone.
inline bool noWriteAssemblies(const NativeAuthorityVolume& volume) {
    const fs::path area = volume.stores().viewRoot() / "write-assemblies";
    return !fs::exists(area) || fs::is_empty(area);
}

inline TrustedMutationReply mutationReplyOf(const Reply& reply) {
    return TrustedXPCVolumeWireCodec::decode<TrustedMutationReply>(reply.payload());
}

// The session after a committed mutation: its scope names the successor lease.
inline NativeAuthoritySession advanced(NativeAuthoritySession session, const Reply& reply) {
    session.scope = mutationReplyOf(reply).scope;
    session.leaseID = session.scope.leaseID;
    return session;
}

inline std::optional<TrustedUnifiedDecision> decisionNamed(const NativeAuthorityVolume& volume, const std::string& id) {
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == id) return *decision;
        }
    }
    return std::nullopt;
}

inline Coordinate publishedCoordinate(const NativeAuthorityVolume& volume) {
    const auto published = volume.store().publishedView();
    return Coordinate{published.viewHash, published.generationID, published.routeHash};
}

// The daemon's state after a restart: it composes, nothing is pending, the
// gate passes and a lookup of a fresh session is served.
inline void expectComposesAfterRestart(NativeAuthorityVolume& volume) {
    ASSERT_NO_THROW(volume.reopen());
    volume.now += 1;
    EXPECT_TRUE(volume.store().pendingProjectionCommitReceipts().empty());
    EXPECT_TRUE(volume.view().pendingProjectionCandidates().empty());
    EXPECT_NO_THROW(static_cast<void>(volume.store().preflight()));
    EXPECT_TRUE(volume.authority().preflightReceipt().has_value());
    const auto session =
        volume.mountSession('f', mountAdapterPeer(), "instance-restart-" + std::to_string(volume.now.load()));
    const auto reply = volume.send(session, volume.request(session, Operation::lookup,
                                                           trusted_ipc::TrustedLookupPayload{kRootID, "readme.txt"},
                                                           "lookup-after-restart"));
    EXPECT_TRUE(reply.ok());
}

}  // namespace native_authority_mutation_tests
}  // namespace orvel::trusted_core_service
