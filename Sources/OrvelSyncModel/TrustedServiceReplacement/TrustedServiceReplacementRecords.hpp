#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementEnums.hpp"
#include "Platform/Json/JsonReader.hpp"

// The values that pass between the login-item replacement coordinator and the
// replacement authority. Every record is immutable and built only through its
// validating constructor, decoding included: a constructor refuses with
// trusted_ipc::TrustedXPCError::invalidRequest naming the field (form
// checks) or TrustedServiceReplacementError::invalidAuthorityReply (value and
// consistency rules), at the first failing check.
//
// JSON: each record is an object whose keys are written in the order the
// record lists them (toJson / encoded), absent optionals left out. Reading
// (fromJson / decode) takes a missing key and null alike as absent, ignores
// unknown keys, throws platform::json::JsonError for a missing required key,
// a wrong kind or an unlisted enumeration text, and then runs the record's
// constructor.
namespace orvel::sync_model {

// The code-signing identity of one build of the sync agent: only a build of
// the sync agent signed by the system's own team is one.
class TrustedServiceSignedBuildIdentity {
public:
    TrustedServiceSignedBuildIdentity(std::string teamIdentifier, std::string bundleIdentifier, std::string build,
                                      std::string signingIdentifier, std::string designatedRequirementHash,
                                      std::string codeDirectoryHash, std::string executableHash);

    const std::string& teamIdentifier() const noexcept { return teamIdentifier_; }
    const std::string& bundleIdentifier() const noexcept { return bundleIdentifier_; }
    const std::string& build() const noexcept { return build_; }
    const std::string& signingIdentifier() const noexcept { return signingIdentifier_; }
    const std::string& designatedRequirementHash() const noexcept { return designatedRequirementHash_; }
    const std::string& codeDirectoryHash() const noexcept { return codeDirectoryHash_; }
    const std::string& executableHash() const noexcept { return executableHash_; }

    nlohmann::ordered_json toJson() const;
    static TrustedServiceSignedBuildIdentity fromJson(const platform::json::JsonView& value);
    std::string encoded() const;
    static TrustedServiceSignedBuildIdentity decode(std::string_view text);

    friend bool operator==(const TrustedServiceSignedBuildIdentity&,
                           const TrustedServiceSignedBuildIdentity&) = default;

private:
    std::string teamIdentifier_;
    std::string bundleIdentifier_;
    std::string build_;
    std::string signingIdentifier_;
    std::string designatedRequirementHash_;
    std::string codeDirectoryHash_;
    std::string executableHash_;
};

// One running process of the service.
class TrustedServicePeerIncarnation {
public:
    TrustedServicePeerIncarnation(std::uint64_t machServiceGeneration, std::int32_t processIdentifier,
                                  std::string auditTokenBindingHash, TrustedServiceSignedBuildIdentity signedBuild);

    std::uint64_t machServiceGeneration() const noexcept { return machServiceGeneration_; }
    std::int32_t processIdentifier() const noexcept { return processIdentifier_; }
    const std::string& auditTokenBindingHash() const noexcept { return auditTokenBindingHash_; }
    const TrustedServiceSignedBuildIdentity& signedBuild() const noexcept { return signedBuild_; }

    nlohmann::ordered_json toJson() const;
    static TrustedServicePeerIncarnation fromJson(const platform::json::JsonView& value);
    std::string encoded() const;
    static TrustedServicePeerIncarnation decode(std::string_view text);

    friend bool operator==(const TrustedServicePeerIncarnation&, const TrustedServicePeerIncarnation&) = default;

private:
    std::uint64_t machServiceGeneration_;
    std::int32_t processIdentifier_;
    std::string auditTokenBindingHash_;
    TrustedServiceSignedBuildIdentity signedBuild_;
};

// A live peer and what the authority knows of its process. Checks nothing.
class TrustedServiceObservedPeer {
public:
    TrustedServiceObservedPeer(TrustedServicePeerIncarnation peer, TrustedServicePeerProcessState processState)
        : peer_(std::move(peer)), processState_(processState) {}

    const TrustedServicePeerIncarnation& peer() const noexcept { return peer_; }
    TrustedServicePeerProcessState processState() const noexcept { return processState_; }

    nlohmann::ordered_json toJson() const;
    static TrustedServiceObservedPeer fromJson(const platform::json::JsonView& value);

    friend bool operator==(const TrustedServiceObservedPeer&, const TrustedServiceObservedPeer&) = default;

private:
    TrustedServicePeerIncarnation peer_;
    TrustedServicePeerProcessState processState_;
};

// One observation of the service by the authority: at most two live peers,
// stored by ascending generation, each newer than the retired-through
// generation and none newer than the latest one, the newest being the latest.
class TrustedServiceReplacementObservation {
public:
    static constexpr std::size_t maximumActivePeerRecords = 2;

    TrustedServiceReplacementObservation(std::string protectedServiceIncarnationHash,
                                         std::uint64_t latestMachServiceGeneration,
                                         std::uint64_t retiredThroughMachServiceGeneration,
                                         std::vector<TrustedServiceObservedPeer> activePeerRecords,
                                         std::optional<TrustedServicePeerProcessState> priorPeerProcessState);

    const std::string& protectedServiceIncarnationHash() const noexcept { return protectedServiceIncarnationHash_; }
    std::uint64_t latestMachServiceGeneration() const noexcept { return latestMachServiceGeneration_; }
    std::uint64_t retiredThroughMachServiceGeneration() const noexcept { return retiredThroughMachServiceGeneration_; }
    const std::vector<TrustedServiceObservedPeer>& activePeerRecords() const noexcept { return activePeerRecords_; }
    const std::optional<TrustedServicePeerProcessState>& priorPeerProcessState() const noexcept {
        return priorPeerProcessState_;
    }

    // The peer of every active record, in stored order.
    std::vector<TrustedServicePeerIncarnation> activePeers() const;
    // The single active record (or its peer); none for no record or two.
    std::optional<TrustedServiceObservedPeer> activePeerRecord() const;
    std::optional<TrustedServicePeerIncarnation> activePeer() const;

    nlohmann::ordered_json toJson() const;
    // Also refuses (invalidAuthorityReply) active records not written in
    // ascending generation order: the authority writes them sorted.
    static TrustedServiceReplacementObservation fromJson(const platform::json::JsonView& value);
    std::string encoded() const;
    static TrustedServiceReplacementObservation decode(std::string_view text);

    friend bool operator==(const TrustedServiceReplacementObservation&,
                           const TrustedServiceReplacementObservation&) = default;

private:
    std::string protectedServiceIncarnationHash_;
    std::uint64_t latestMachServiceGeneration_;
    std::uint64_t retiredThroughMachServiceGeneration_;
    std::vector<TrustedServiceObservedPeer> activePeerRecords_;
    std::optional<TrustedServicePeerProcessState> priorPeerProcessState_;
};

// The durable plan of one registration or replacement: an initial
// registration starts from a baseline with no live peer and names no prior
// peer; a replacement names as prior peer exactly the one live peer of its
// baseline. The phase is not checked against the other fields.
class TrustedServiceReplacementIntent {
public:
    TrustedServiceReplacementIntent(std::string intentID, TrustedServiceReplacementIntentPhase phase,
                                    TrustedServiceRegistrationOperation operation,
                                    TrustedServiceSignedBuildIdentity expectedReplacement,
                                    TrustedServiceReplacementObservation baseline,
                                    std::optional<TrustedServicePeerIncarnation> priorPeer);

    const std::string& intentID() const noexcept { return intentID_; }
    TrustedServiceReplacementIntentPhase phase() const noexcept { return phase_; }
    TrustedServiceRegistrationOperation operation() const noexcept { return operation_; }
    const TrustedServiceSignedBuildIdentity& expectedReplacement() const noexcept { return expectedReplacement_; }
    const TrustedServiceReplacementObservation& baseline() const noexcept { return baseline_; }
    const std::optional<TrustedServicePeerIncarnation>& priorPeer() const noexcept { return priorPeer_; }

    nlohmann::ordered_json toJson() const;
    static TrustedServiceReplacementIntent fromJson(const platform::json::JsonView& value);
    std::string encoded() const;
    static TrustedServiceReplacementIntent decode(std::string_view text);

    friend bool operator==(const TrustedServiceReplacementIntent&, const TrustedServiceReplacementIntent&) = default;

private:
    std::string intentID_;
    TrustedServiceReplacementIntentPhase phase_;
    TrustedServiceRegistrationOperation operation_;
    TrustedServiceSignedBuildIdentity expectedReplacement_;
    TrustedServiceReplacementObservation baseline_;
    std::optional<TrustedServicePeerIncarnation> priorPeer_;
};

// The capability that owns one external effect of one intent for one
// authenticated owner session. Only the register effect of a replacement
// names a predecessor; an initial registration has no unregister effect.
class TrustedServiceEffectOwnerCapability {
public:
    TrustedServiceEffectOwnerCapability(std::string intentID, TrustedServiceRegistrationOperation operation,
                                        TrustedServiceExternalEffect effect, std::string ownerSessionBindingHash,
                                        std::string attemptID, std::optional<std::string> predecessorCapabilityHash,
                                        std::string capabilityHash);

    const std::string& intentID() const noexcept { return intentID_; }
    TrustedServiceRegistrationOperation operation() const noexcept { return operation_; }
    TrustedServiceExternalEffect effect() const noexcept { return effect_; }
    const std::string& ownerSessionBindingHash() const noexcept { return ownerSessionBindingHash_; }
    const std::string& attemptID() const noexcept { return attemptID_; }
    const std::optional<std::string>& predecessorCapabilityHash() const noexcept { return predecessorCapabilityHash_; }
    const std::string& capabilityHash() const noexcept { return capabilityHash_; }

    nlohmann::ordered_json toJson() const;
    static TrustedServiceEffectOwnerCapability fromJson(const platform::json::JsonView& value);
    std::string encoded() const;
    static TrustedServiceEffectOwnerCapability decode(std::string_view text);

    friend bool operator==(const TrustedServiceEffectOwnerCapability&,
                           const TrustedServiceEffectOwnerCapability&) = default;

private:
    std::string intentID_;
    TrustedServiceRegistrationOperation operation_;
    TrustedServiceExternalEffect effect_;
    std::string ownerSessionBindingHash_;
    std::string attemptID_;
    std::optional<std::string> predecessorCapabilityHash_;
    std::string capabilityHash_;
};

// A claim to perform one effect of an intent: register only on an armed
// intent, unregister only on a prepared replacement; the owner capability,
// when given, must name the same intent, operation and effect.
class TrustedServiceEffectClaim {
public:
    TrustedServiceEffectClaim(TrustedServiceReplacementIntent intent, TrustedServiceExternalEffect effect,
                              std::optional<TrustedServiceEffectOwnerCapability> ownerCapability);

    const TrustedServiceReplacementIntent& intent() const noexcept { return intent_; }
    TrustedServiceExternalEffect effect() const noexcept { return effect_; }
    const std::optional<TrustedServiceEffectOwnerCapability>& ownerCapability() const noexcept {
        return ownerCapability_;
    }

    nlohmann::ordered_json toJson() const;
    static TrustedServiceEffectClaim fromJson(const platform::json::JsonView& value);
    std::string encoded() const;
    static TrustedServiceEffectClaim decode(std::string_view text);

    friend bool operator==(const TrustedServiceEffectClaim&, const TrustedServiceEffectClaim&) = default;

private:
    TrustedServiceReplacementIntent intent_;
    TrustedServiceExternalEffect effect_;
    std::optional<TrustedServiceEffectOwnerCapability> ownerCapability_;
};

}  // namespace orvel::sync_model

template <>
struct std::hash<orvel::sync_model::TrustedServiceSignedBuildIdentity> {
    std::size_t operator()(const orvel::sync_model::TrustedServiceSignedBuildIdentity& value) const noexcept;
};

template <>
struct std::hash<orvel::sync_model::TrustedServicePeerIncarnation> {
    std::size_t operator()(const orvel::sync_model::TrustedServicePeerIncarnation& value) const noexcept;
};
