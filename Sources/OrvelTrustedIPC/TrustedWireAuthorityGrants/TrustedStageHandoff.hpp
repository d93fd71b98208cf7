#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedRawTextEnumeration.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedValueHash.hpp"

namespace orvel::trusted_ipc {

enum class TrustedHandoffStage {
    aquaRetirement,
    rootImport,
};

template <>
struct TrustedRawTextCases<TrustedHandoffStage> {
    static constexpr std::array<std::pair<TrustedHandoffStage, std::string_view>, 2> cases{{
        {TrustedHandoffStage::aquaRetirement, "aquaRetirement"},
        {TrustedHandoffStage::rootImport, "rootImport"},
    }};
};

enum class TrustedSourceRevocationStatus {
    active,
    revoked,
};

template <>
struct TrustedRawTextCases<TrustedSourceRevocationStatus> {
    static constexpr std::array<std::pair<TrustedSourceRevocationStatus, std::string_view>, 2> cases{{
        {TrustedSourceRevocationStatus::active, "active"},
        {TrustedSourceRevocationStatus::revoked, "revoked"},
    }};
};

// What was observed when a stage ran. Built only by `observed`.
class TrustedStageEnvironmentFacts {
public:
    // The four digests must be digest-shaped, tested in this order
    // (malformedIdentity "stageEnvironment.<field>"); the revocation status is
    // carried as it comes.
    static TrustedStageEnvironmentFacts observed(std::string_view inhibitionObservationDigest,
                                                 std::string_view bootSessionDigest,
                                                 std::string_view authorityReceiptDigest,
                                                 std::string_view sourceIdentityDigest,
                                                 TrustedSourceRevocationStatus sourceRevocation);

    const std::string& inhibitionObservationDigest() const noexcept { return inhibitionObservationDigest_; }
    const std::string& bootSessionDigest() const noexcept { return bootSessionDigest_; }
    const std::string& authorityReceiptDigest() const noexcept { return authorityReceiptDigest_; }
    const std::string& sourceIdentityDigest() const noexcept { return sourceIdentityDigest_; }
    TrustedSourceRevocationStatus sourceRevocation() const noexcept { return sourceRevocation_; }

    friend bool operator==(const TrustedStageEnvironmentFacts&, const TrustedStageEnvironmentFacts&) = default;

private:
    TrustedStageEnvironmentFacts(std::string inhibition, std::string boot, std::string receipt, std::string source,
                                 TrustedSourceRevocationStatus revocation)
        : inhibitionObservationDigest_(std::move(inhibition)),
          bootSessionDigest_(std::move(boot)),
          authorityReceiptDigest_(std::move(receipt)),
          sourceIdentityDigest_(std::move(source)),
          sourceRevocation_(revocation) {}
    std::string inhibitionObservationDigest_;
    std::string bootSessionDigest_;
    std::string authorityReceiptDigest_;
    std::string sourceIdentityDigest_;
    TrustedSourceRevocationStatus sourceRevocation_;
};

// That one stage of handing on a source took place under an environment,
// optionally continuing a predecessor. Sealing needs an operated authority,
// which this process does not carry, so no handoff is sealed here.
class TrustedStageHandoff {
public:
    // Always TrustedConsumeAuthorityError.operatedAuthorityUnavailable with
    // "stageHandoff(<stage>)"; predecessor and environment are not looked at.
    static TrustedStageHandoff sealing(TrustedHandoffStage stage, const std::optional<TrustedStageHandoff>& continuing,
                                       const TrustedStageEnvironmentFacts& environment);

    // Holds the values as given, unchecked: for a handoff read back from
    // storage. `validated` is the check.
    static TrustedStageHandoff unverified(TrustedHandoffStage stage, std::optional<std::string> predecessorHandoffDigest,
                                          TrustedStageEnvironmentFacts environment, std::string handoffDigest);

    // unboundAuthority("stageHandoff.environment") unless the environment
    // equals `facts`; then seals again (its failure passes through) and
    // demands the result equal this handoff (unboundAuthority "stageHandoff.digest").
    TrustedStageHandoff validated(const std::optional<TrustedStageHandoff>& continuing,
                                  const TrustedStageEnvironmentFacts& facts) const;

    TrustedHandoffStage stage() const noexcept { return stage_; }
    const std::optional<std::string>& predecessorHandoffDigest() const noexcept { return predecessorHandoffDigest_; }
    const TrustedStageEnvironmentFacts& environment() const noexcept { return environment_; }
    const std::string& handoffDigest() const noexcept { return handoffDigest_; }

    friend bool operator==(const TrustedStageHandoff&, const TrustedStageHandoff&) = default;

private:
    TrustedStageHandoff(TrustedHandoffStage stage, std::optional<std::string> predecessor,
                        TrustedStageEnvironmentFacts environment, std::string digest)
        : stage_(stage),
          predecessorHandoffDigest_(std::move(predecessor)),
          environment_(std::move(environment)),
          handoffDigest_(std::move(digest)) {}
    TrustedHandoffStage stage_;
    std::optional<std::string> predecessorHandoffDigest_;
    TrustedStageEnvironmentFacts environment_;
    std::string handoffDigest_;
};

}  // namespace orvel::trusted_ipc

template <>
struct std::hash<orvel::trusted_ipc::TrustedStageEnvironmentFacts> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedStageEnvironmentFacts& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.inhibitionObservationDigest(), v.bootSessionDigest(), v.authorityReceiptDigest(), v.sourceIdentityDigest(), v.sourceRevocation());
    }
};

template <>
struct std::hash<orvel::trusted_ipc::TrustedStageHandoff> {
    std::size_t operator()(const orvel::trusted_ipc::TrustedStageHandoff& v) const noexcept {
        return orvel::trusted_ipc::TrustedValueHash::of(v.stage(), v.predecessorHandoffDigest(), v.environment(), v.handoffDigest());
    }
};
