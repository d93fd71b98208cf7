/*
 * Builds trusted-service replacement records from default arguments that satisfy the record
 * constructors, so a test names only what it varies. The helpers nest: a build identity goes into
 * a peer, a peer into an observed peer, observed peers into an observation, and an observation
 * into an intent as its baseline. Since the constructors validate, a helper given arguments that
 * break a rule throws instead of returning a bad record.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementRecords.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"

// Well-formed records to vary one field at a time.
namespace orvel::sync_model::replacement_fixtures {

// A well-formed digest told apart by `c`: its two hexadecimal digits, 32 times.
inline std::string hashOf(char c) {
    // Lower-case digits matter, because the records refuse a hash written in upper case.
    static constexpr char digits[] = "0123456789abcdef";
    std::string hash;
    for (int i = 0; i < 32; ++i) {
        // High nibble first: 'a' is 0x61, so it adds "61" and the result is 64 characters. The
        // cast keeps the shift independent of whether char is signed.
        hash += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        hash += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return hash;
}

inline TrustedServiceSignedBuildIdentity identity(const std::string& build = "1.0.0", char executable = 'e') {
    const std::string agent(trusted_ipc::TrustedXPC::syncAgentBundleIdentifier);
    // The agent identifier fills both the bundle and the signing identifier, which have to agree.
    return TrustedServiceSignedBuildIdentity(std::string(trusted_ipc::TrustedXPC::teamIdentifier), agent, build, agent,
                                             hashOf('d'), hashOf('c'), hashOf(executable));
}

inline TrustedServicePeerIncarnation peer(std::uint64_t generation, std::int32_t pid = 100, char audit = 'a',
                                          const TrustedServiceSignedBuildIdentity& build = identity()) {
    return TrustedServicePeerIncarnation(generation, pid, hashOf(audit), build);
}

inline TrustedServiceObservedPeer observed(
    std::uint64_t generation, TrustedServicePeerProcessState state = TrustedServicePeerProcessState::aliveExact,
    char audit = 'a', const TrustedServiceSignedBuildIdentity& build = identity()) {
    // The process identifier follows the generation, so generation 5 is process 105 and distinct
    // generations give distinct processes.
    return TrustedServiceObservedPeer(peer(generation, static_cast<std::int32_t>(100 + generation), audit, build),
                                      state);
}

inline TrustedServiceReplacementObservation observation(
    std::uint64_t latest, std::uint64_t retiredThrough, std::vector<TrustedServiceObservedPeer> records = {},
    std::optional<TrustedServicePeerProcessState> prior = std::nullopt, char incarnation = '1') {
    return TrustedServiceReplacementObservation(hashOf(incarnation), latest, retiredThrough, std::move(records), prior);
}

// A replacement of the peer of generation 5 (process 105, audit 'a') by the
// build "2.0.0".
inline TrustedServiceReplacementIntent replacement(
    TrustedServiceReplacementIntentPhase phase = TrustedServiceReplacementIntentPhase::prepared) {
    // The prior peer has to equal the baseline's one active peer, so both come from observed(5)
    // with the same defaults.
    return TrustedServiceReplacementIntent("intent-1", phase, TrustedServiceRegistrationOperation::replaceExisting,
                                           identity("2.0.0", 'f'), observation(5, 4, {observed(5)}),
                                           observed(5).peer());
}

inline TrustedServiceReplacementIntent initial(
    TrustedServiceReplacementIntentPhase phase = TrustedServiceReplacementIntentPhase::prepared) {
    // Latest and retired-through are both 5, the only valid shape for a baseline without active
    // peers, and no prior peer may then be named.
    return TrustedServiceReplacementIntent("intent-1", phase, TrustedServiceRegistrationOperation::initialRegistration,
                                           identity("2.0.0", 'f'), observation(5, 5), std::nullopt);
}

// The predecessor has to fit the operation and effect: present for the register step of a
// replacement, absent for its unregister step and for an initial registration.
inline TrustedServiceEffectOwnerCapability capability(TrustedServiceRegistrationOperation operation,
                                                      TrustedServiceExternalEffect effect,
                                                      std::optional<std::string> predecessor, char hash,
                                                      char session = 's', const std::string& intentID = "intent-1") {
    return TrustedServiceEffectOwnerCapability(intentID, operation, effect, hashOf(session), "attempt-1",
                                               std::move(predecessor), hashOf(hash));
}

}  // namespace orvel::sync_model::replacement_fixtures
