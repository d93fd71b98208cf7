#pragma once

// The daemon as the test deployment starts it: the same start-up sequence
// as the released daemon, on a system root taken from its environment, with
// a gate that holds a validated sync-agent activation authority (a test
// sync-agent backend and a trust policy pinned to fixed test keys). Never
// packaged and never installed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCoreService/TrustedValidatedSyncAgentActivationAuthority.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncVerificationKey.hpp"
#include "Platform/System/Environment.hpp"
#include "orvel-trusted-core/TrustedCoreDaemon.hpp"

namespace orvel::trusted_core_test_deployment {

// The sync-agent backend of the test deployment: it always permits the
// sync-agent role and serves it as the unavailable backend does.
class TrustedTestSyncAgentBackend final : public trusted_core_service::TrustedSyncAgentRuntimeBackendAuthority {
public:
    void validateRuntimeActivation() override {}

    std::optional<trusted_ipc::TrustedSyncAgentReply> recoverCommittedResult(
        const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority,
        trusted_ipc::TrustedSyncAgentOperation operation, const std::string& requestID,
        const std::string& requestDigest) override {
        return inner_.recoverCommittedResult(peerAuthority, operation, requestID, requestDigest);
    }
    trusted_ipc::TrustedSyncEvidenceAcceptance submitRemoteGenerationEvidence(
        const trusted_ipc::TrustedSyncRemoteGenerationEvidenceRequest& request,
        const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority,
        const std::string& requestDigest) override {
        return inner_.submitRemoteGenerationEvidence(request, peerAuthority, requestDigest);
    }
    trusted_ipc::TrustedSyncPublicationPage fetchPublicationOutbox(
        const trusted_ipc::TrustedSyncPublicationOutboxRequest& request,
        const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority) override {
        return inner_.fetchPublicationOutbox(request, peerAuthority);
    }
    std::string acknowledgeUpload(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                  const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                  const std::string& requestDigest) override {
        return inner_.acknowledgeUpload(request, peerAuthority, requestDigest);
    }
    trusted_ipc::TrustedSyncControlResult control(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                                  const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                                  const std::string& requestDigest) override {
        return inner_.control(request, peerAuthority, requestDigest);
    }
    std::string acknowledgeSemanticReplay(const trusted_ipc::TrustedSyncReceiptRequest& request,
                                          const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                          const std::string& requestDigest) override {
        return inner_.acknowledgeSemanticReplay(request, peerAuthority, requestDigest);
    }
    std::string health(const trusted_ipc::TrustedSyncAgentPeerAuthorityContext& peerAuthority) noexcept override {
        return inner_.health(peerAuthority);
    }

private:
    trusted_ipc::TrustedUnavailableSyncAgentBackend inner_;
};

struct TrustedCoreTestDeployment {
    TrustedCoreTestDeployment() = delete;

    // The absolute folder that stands for "/".
    static constexpr std::string_view systemRootVariable = "ORVEL_TEST_SYSTEM_ROOT";
    // "test" (or unset): the gate with the test authority; "unavailable":
    // the released daemon's gate, so the start-up ends refused after the
    // stores are composed and recovered.
    static constexpr std::string_view gateVariable = "ORVEL_TEST_ACTIVATION_GATE";
    // "<failpoint>" or "<failpoint>:<n>", a failpoint of the unified
    // authority store by its name ("afterJournalSynced") and a count from 1
    // (default 1): the n-th time the store passes that point the process
    // kills itself with SIGKILL, as a crash there would end it. Unset: no
    // failpoint does anything.
    static constexpr std::string_view killAtFailpointVariable = "ORVEL_TEST_KILL_AT_FAILPOINT";
    // The exit status of an environment the test deployment cannot start
    // from (EX_USAGE): distinct from a refused start-up's 70.
    static constexpr int usageExitStatus = 64;

    // The Ed25519 seed bytes of the pinned test signers: every byte of the
    // evidence signer's seed is 0x11, of the receipt signer's 0x22.
    static constexpr std::uint8_t evidenceSeedByte = 0x11;
    static constexpr std::uint8_t receiptSeedByte = 0x22;

    // One key per purpose, from the seeds above; each key ID is the first 32
    // hexadecimal digits of the SHA-256 of the Base64 text of its
    // SubjectPublicKeyInfo.
    static std::vector<trusted_ipc::TrustedSyncVerificationKey> pinnedKeys();
    // Minted over a new test backend, the policy of `pinnedKeys` (no key
    // revoked, epoch 1) and a new replay ledger.
    static std::shared_ptr<const trusted_core_service::TrustedValidatedSyncAgentActivationAuthority> mintAuthority();

    // The deployment for `environment`; throws std::invalid_argument when
    // the system root is missing or relative, the gate is not one of the two
    // names, or the failpoint or its count cannot be read.
    static orvel_trusted_core::TrustedCoreDaemonDeployment fromEnvironment(const platform::system::Environment& environment);
};

}  // namespace orvel::trusted_core_test_deployment
