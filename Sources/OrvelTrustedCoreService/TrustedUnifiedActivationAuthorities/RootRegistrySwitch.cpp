// The staged authority switch of a coordinate: staging with a verified
// target preflight, commit with cutover evidence under the next activation
// epoch, and abort. A switch in one step is refused.

#include <limits>
#include <tuple>
#include <unordered_set>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

namespace orvel::trusted_core_service {

namespace {

// What the digest of a staging covers. Only ever encoded. Keys on disk:
// `accountID`, `checkoutID`, `expectedCurrentAuthorityID` (left out when
// absent), `targetAuthorityID`, `targetPreflight`.
struct RegistryStageMaterial {
    std::string accountID;
    std::string checkoutID;
    std::optional<std::string> expectedCurrentAuthorityID;
    std::string targetAuthorityID;
    // The whole preflight is part of the digest, so reusing an operationID with a changed
    // preflight does not match the recorded staging.
    TrustedUnifiedAuthorityTargetPreflight targetPreflight;

    // The names given here go into the encoded bytes. Renaming a key or adding a field changes the
    // digest of an otherwise equal staging, and a retry of one already recorded would no longer
    // match.
    static auto unifiedFields() {
        using M = RegistryStageMaterial;
        return std::tuple{
            unifiedField("accountID", &M::accountID),
            unifiedField("checkoutID", &M::checkoutID),
            unifiedField("expectedCurrentAuthorityID", &M::expectedCurrentAuthorityID),
            unifiedField("targetAuthorityID", &M::targetAuthorityID),
            unifiedField("targetPreflight", &M::targetPreflight),
        };
    }
};

constexpr std::string_view kAbortDigestPrefix = "abort-authority-switch:";

// Without an epoch, a fence under any epoch of the authority counts. For a fence bound at epoch 3,
// asking with 4 gives false and asking with no epoch gives true.
bool holdsReleaseFence(const TrustedAuthorityRegistryState& state, const std::string& authorityID,
                       std::optional<std::int64_t> epoch) {
    for (const auto& [key, resource] : state.resources) {
        if (resource.kind == TrustedUnifiedScopedResourceKind::releaseFence && resource.authorityID == authorityID &&
            (!epoch || resource.epoch == *epoch)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The parameters have no names because none is looked at: the call throws whatever it is given,
// before any state is read.
void TrustedRootMultiAuthorityRegistry::switchAuthority(const std::string&, const std::string&,
                                                        const std::optional<std::string>&, const std::string&,
                                                        const std::string&) {
    throw Error::invalidRequest(std::string(unstagedSwitchRefusal));
}

// Records a pending switch and leaves the active entry and the last epoch alone, so the current
// authority stays active until commitAuthoritySwitch.
TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::stageAuthoritySwitch(
    const std::string& accountID, const std::string& checkoutID,
    const std::optional<std::string>& expectedCurrentAuthorityID, const std::string& targetAuthorityID,
    const TrustedUnifiedAuthorityTargetPreflight& targetPreflight, const std::string& operationID) {
    validateActivationIdentifier(accountID, "accountID");
    validateActivationIdentifier(checkoutID, "checkoutID");
    validateActivationIdentifier(targetAuthorityID, "targetAuthorityID");
    validateActivationIdentifier(operationID, "operationID");
    // The form is checked first, so the verifier below is handed only preflights with well-formed
    // hashes and a sequence of at least 1.
    validate(targetPreflight);
    if (targetPreflight.authorityID != targetAuthorityID) throw Error::of(Error::Case::conflict);
    // Without a verifier nothing can be staged, and even a retry of a recorded staging stops here,
    // since replay is reached later.
    if (!targetPreflightVerifier_) throw Error::of(Error::Case::unprovisioned);
    // Outside the store's locks and before the state is read: it also runs
    // for a staging the state refuses or answers by replay.
    targetPreflightVerifier_(targetPreflight);

    const std::string digest = TrustedActivationCanonical::digest(TrustedActivationCanonical::data(
        RegistryStageMaterial{accountID, checkoutID, expectedCurrentAuthorityID, targetAuthorityID, targetPreflight}));
    const std::string key = coordinate(accountID, checkoutID);

    return changeState([&](State& state) {
        // A retry must be answered before the checks below, or it would meet its own pending
        // switch and end in a conflict.
        if (auto recorded = replay(operationID, digest, state)) return *recorded;
        // Being registered is not enough: the target's descriptor must name this very account and
        // checkout.
        const auto target = state.authorities.find(targetAuthorityID);
        if (target == state.authorities.end() || target->second.accountID != accountID ||
            target->second.checkoutID != checkoutID) {
            throw Error::of(Error::Case::inactiveAuthority);
        }
        std::optional<TrustedRegistryActivation> current;
        if (const auto activation = state.active.find(key); activation != state.active.end()) {
            current = activation->second;
        }
        // The caller has to know what is active. With A active, the expected authority must be A
        // and the target another one; with nothing active, the expected authority must be absent.
        // Every other combination is a conflict, so a decision based on an outdated view changes
        // nothing.
        if (current) {
            if (!expectedCurrentAuthorityID || *expectedCurrentAuthorityID != current->authorityID ||
                current->authorityID == targetAuthorityID) {
                throw Error::of(Error::Case::conflict);
            }
        } else if (expectedCurrentAuthorityID) {
            throw Error::of(Error::Case::conflict);
        }
        // A coordinate has one pending switch at most; the earlier one must be committed or
        // aborted before another is staged.
        if (state.pendingSwitches.contains(key)) throw Error::of(Error::Case::conflict);
        // A release fence held under the current activation pins it.
        if (current && holdsReleaseFence(state, current->authorityID, current->epoch)) {
            throw Error::of(Error::Case::conflict);
        }
        // A coordinate never activated counts as epoch 0, so its first target epoch is 1; after
        // epoch 4 the target is 5. The maximum is refused because adding 1 to it below would
        // overflow a signed integer.
        const auto last = state.lastEpoch.find(key);
        const std::int64_t lastEpoch = last == state.lastEpoch.end() ? 0 : last->second;
        if (lastEpoch == std::numeric_limits<std::int64_t>::max()) throw Error::corruptState("epoch");

        std::optional<std::string> previousAuthorityID;
        if (current) previousAuthorityID = current->authorityID;
        // The operationID stored here is the one that commit evidence and an abort must name. The
        // target epoch is fixed now, and state validation requires it to stay one above the last
        // epoch for as long as the switch is pending.
        state.pendingSwitches[key] = TrustedRegistryPendingSwitch{
            operationID, digest,           key,           accountID,      checkoutID,
            previousAuthorityID, targetAuthorityID, lastEpoch + 1, targetPreflight};
        return append(operationID, digest, Action::switchStaged, accountID, checkoutID, previousAuthorityID, current,
                      std::nullopt, state);
    });
}

TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::commitAuthoritySwitch(
    const std::string& accountID, const std::string& checkoutID, const TrustedUnifiedAuthorityCutoverEvidence& evidence,
    const std::string& operationID) {
    validateActivationIdentifier(operationID, "operationID");
    validate(evidence);
    const std::string digest = evidence.digest();
    const std::string key = coordinate(accountID, checkoutID);

    return changeState([&](State& state) {
        // A successful commit erases its pending switch, so a retry checked any later would fail
        // with noPendingTransition.
        if (auto recorded = replay(operationID, digest, state)) return *recorded;
        const auto found = state.pendingSwitches.find(key);
        // The evidence must match the staged operation, the target and the digest of the stored
        // preflight. A mismatch gives the same error as having no pending switch.
        if (found == state.pendingSwitches.end() || found->second.stagedOperationID != evidence.stagedOperationID ||
            found->second.targetAuthorityID != evidence.targetAuthorityID ||
            found->second.targetPreflight.digest() != evidence.targetPreflightDigest) {
            throw Error::of(Error::Case::noPendingTransition);
        }
        // A copy and not a reference, because its fields are still read after the entry is erased
        // from the map.
        const TrustedRegistryPendingSwitch pending = found->second;
        // A fence of the previous authority, under any of its epochs, must
        // be released or abandoned before the coordinate moves away from it.
        if (pending.previousAuthorityID && holdsReleaseFence(state, *pending.previousAuthorityID, std::nullopt)) {
            throw Error::of(Error::Case::noPendingTransition);
        }
        // The evidence names exactly the previous authority's resources,
        // each once; the order is the caller's and only matters to the digest.
        std::unordered_set<std::string_view> retained;
        retained.reserve(evidence.retainedOldResourceKeys.size());
        for (const std::string& retainedKey : evidence.retainedOldResourceKeys) {
            if (!retained.insert(retainedKey).second) throw Error::of(Error::Case::resourceScopeMismatch);
        }
        // Counting closes the comparison in the other direction. If the previous authority has
        // resources a and b, evidence naming only a fails on b inside the loop, while a, b and c
        // passes the loop but fails here with 2 against 3. With no previous authority the count
        // stays 0, so the evidence must name no resources.
        std::size_t bound = 0;
        if (pending.previousAuthorityID) {
            for (const auto& [resourceKey, resource] : state.resources) {
                if (resource.authorityID != *pending.previousAuthorityID) continue;
                ++bound;
                if (!retained.contains(resourceKey)) throw Error::of(Error::Case::resourceScopeMismatch);
            }
        }
        if (bound != retained.size()) throw Error::of(Error::Case::resourceScopeMismatch);

        const TrustedRegistryActivation activation{pending.targetAuthorityID, pending.targetEpoch};
        // These three changes belong together: validation requires the active epoch to equal the
        // last epoch, and a pending switch left behind would no longer be one above it. The
        // previous authority's resources stay bound under their old epochs.
        state.lastEpoch[key] = pending.targetEpoch;
        state.active[key] = activation;
        state.pendingSwitches.erase(key);
        return append(operationID, digest, Action::switchCommitted, accountID, checkoutID, pending.previousAuthorityID,
                      activation, std::nullopt, state);
    });
}

TrustedRootMultiAuthorityRegistry::Receipt TrustedRootMultiAuthorityRegistry::abortAuthoritySwitch(
    const std::string& accountID, const std::string& checkoutID, const std::string& stagedOperationID,
    const std::string& operationID) {
    // Checked as every other operation checks its ID: an unchecked one would
    // be written into the log as it came, of any length or content.
    validateActivationIdentifier(operationID, "operationID");
    const std::string key = coordinate(accountID, checkoutID);
    // The staged operation is part of the material, so one operationID cannot pass as the retry of
    // an abort aimed at a different staging.
    std::string material(kAbortDigestPrefix);
    material += key;
    material += ':';
    material += stagedOperationID;
    const std::string digest = TrustedActivationCanonical::digest(material);

    return changeState([&](State& state) {
        if (auto recorded = replay(operationID, digest, state)) return *recorded;
        const auto found = state.pendingSwitches.find(key);
        // Naming the staging protects a newer one: if op-1 was aborted and op-2 staged since,
        // another abort that names op-1 is refused and op-2 stays pending.
        if (found == state.pendingSwitches.end() || found->second.stagedOperationID != stagedOperationID) {
            throw Error::of(Error::Case::noPendingTransition);
        }
        // Copied before the erase, which invalidates the iterator.
        const std::optional<std::string> previousAuthorityID = found->second.previousAuthorityID;
        // The last epoch was never raised, so the number is free again: with last epoch 4, an
        // aborted switch to 5 is followed by a new staging that also targets 5.
        state.pendingSwitches.erase(found);
        std::optional<TrustedRegistryActivation> current;
        if (const auto activation = state.active.find(key); activation != state.active.end()) {
            current = activation->second;
        }
        return append(operationID, digest, Action::switchAborted, accountID, checkoutID, previousAuthorityID, current,
                      std::nullopt, state);
    });
}

}  // namespace orvel::trusted_core_service
