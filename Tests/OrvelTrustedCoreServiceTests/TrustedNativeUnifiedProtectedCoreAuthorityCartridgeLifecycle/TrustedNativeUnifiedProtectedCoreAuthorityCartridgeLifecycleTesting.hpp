#pragma once

// What the tests of "cartridge.prepare", "cartridge.commit",
// "cartridge.abort" and "cartridge.recover" through the data plane of a
// composed backend over a small enrolled volume share: the peer whose
// recovery identity is 64 "1"s, the journal's state and decisions, and
// requests sent and prepared as that peer.

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestAccess.hpp"
#include "OrvelTrustedCoreServiceTests/NativeAuthorityTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedAuthorityStoreTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAttributesPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCreatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedMutationReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedOpenCartridgeReply.hpp"

namespace orvel::trusted_core_service {
namespace native_authority_cartridge_lifecycle_tests {

using namespace native_authority_test_support;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using trusted_ipc::TrustedXPCProvisionalMountAccess;
using LifecycleKind = TrustedUnifiedLifecycleSuccessor::Kind;
using ProvisionalKind = TrustedUnifiedProvisionalMountChange::Kind;
using BackendAccess = TrustedNativeUnifiedProtectedCoreAuthorityTestAccess;
using trusted_ipc::TrustedOpenCartridgeReply;
using trusted_ipc::TrustedXPCVolumeWireCodec;

// The peer whose recovery identity is 64 "1"s.
inline const trusted_ipc::TrustedXPCPeerAuthorityContext& onesPeer() {
    static const auto peer = mountAdapterPeer('1');
    return peer;
}

inline const TrustedUnifiedRecoveredState& stateOf(const NativeAuthorityVolume& volume) {
    return Access::state(volume.store());
}

// The journal's decision named `decisionID`, if any.
inline std::optional<TrustedUnifiedDecision> decisionNamed(const NativeAuthorityVolume& volume,
                                                    const std::string& decisionID) {
    for (const auto sequence : volume.journal().journalSequences()) {
        const auto record = volume.journal().record(sequence);
        if (const auto* decision = std::get_if<TrustedUnifiedDecision>(&record.event.payload)) {
            if (decision->decisionID == decisionID) return *decision;
        }
    }
    return std::nullopt;
}

inline Reply sendAs(const NativeAuthorityVolume& volume, const Request& request,
             const trusted_ipc::TrustedXPCPeerAuthorityContext& peer = onesPeer()) {
    return volume.authority().dataPlane(request, peer);
}

// Prepares mutation `mutationID` for the connection `binding` and answers its provisional access.
inline TrustedXPCProvisionalMountAccess prepare(const NativeAuthorityVolume& volume, const std::string& mutationID = "m-1",
                                         const std::string& binding = repeated('b'), bool readOnly = false) {
    const Reply reply = sendAs(volume, cartridgeRequest(volume, Operation::prepareCartridge, "prepare-" + mutationID,
                                                        mutationID, openCartridgePayload(enrolledCartridge(volume),
                                                                                         readOnly),
                                                        std::nullopt, binding));
    EXPECT_TRUE(reply.ok());
    const auto access = reply.provisionalAccess();
    EXPECT_TRUE(access.has_value());
    return access.value_or(TrustedXPCProvisionalMountAccess{});
}

// `fields` as a request whose digests are recomputed over them.
inline Request withDigests(Request::Fields fields) {
    const Request draft = Request::fromStoredFields(fields);
    fields.replayDigest = draft.computedReplayDigest();
    fields.requestDigest = draft.computedRequestDigest();
    return Request::fromStoredFields(std::move(fields));
}

}  // namespace native_authority_cartridge_lifecycle_tests
}  // namespace orvel::trusted_core_service
