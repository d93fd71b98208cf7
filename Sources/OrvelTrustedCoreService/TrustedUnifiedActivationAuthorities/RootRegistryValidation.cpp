// The registry's checks: every invariant of a stored state, the form of a
// target preflight and of a cutover evidence, and a handle against a state.

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationIdentifier.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

using RegistryError = TrustedUnifiedActivationError;

// Counts bytes in isRegistryHexHash and user-perceived characters in hasRegistryHashLength; for
// plain ASCII digits the two agree.
constexpr std::size_t kRegistryHashCharacters = 64;

// A hash a caller supplies: exactly 64 ASCII hexadecimal digits, either
// case. Look-alikes such as the fullwidth digits are not hexadecimal here:
// they would be stored and hashed as if they were a hash.
bool isRegistryHexHash(std::string_view text) noexcept {
    // Comparing ranges directly makes bytes above 127 fail whether char is signed or unsigned.
    return text.size() == kRegistryHashCharacters && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A text of exactly 64 user-perceived characters (a stored hash or digest
// whose form the registry wrote itself).
bool hasRegistryHashLength(std::string_view text) {
    // The UTF-8 test comes first so that graphemes are counted on valid text only. The characters
    // need not be hexadecimal here.
    return platform::unicode::isValidUtf8(text) && platform::unicode::graphemeCount(text) == kRegistryHashCharacters;
}

// The condition is evaluated in full before the call, so a lookup result may be dereferenced only
// after its own end check, either earlier in the same && chain or in a previous statement.
void requireRegistry(bool holds, const char* text) {
    if (!holds) throw RegistryError::corruptState(text);
}

// Equal sizes of operations and digests, together with the key lookup in
// validateRegistryOperations, mean that both maps hold exactly the same keys. Pending switches
// cannot outnumber authorities, because each needs a target registered for its own coordinate.
void validateRegistryShape(const TrustedAuthorityRegistryState& state) {
    requireRegistry(state.revision >= 0 && hasRegistryHashLength(state.headHash) &&
                        state.operations.size() <= TrustedAuthorityRegistryState::operationCapacity &&
                        state.operations.size() == state.digests.size() &&
                        state.authorities.size() >= state.pendingSwitches.size() &&
                        state.resources.size() <= TrustedAuthorityRegistryState::resourceCapacity,
                    "registry");
}

// One pass with a set of the components seen: the check stays linear in
// the number of authorities.
void validateRegistryAuthorities(const TrustedAuthorityRegistryState& state) {
    // The set holds views into the descriptors of the state, which stays unchanged while the set
    // is in use.
    std::unordered_set<std::string_view> rootComponents;
    rootComponents.reserve(state.authorities.size());
    for (const auto& [key, descriptor] : state.authorities) {
        // The same five checks that a new registration passes. Tightening one of them also makes
        // an existing state fail if it holds a name accepted earlier.
        validateActivationIdentifier(descriptor.authorityID, "authorityID");
        validateActivationIdentifier(descriptor.accountID, "accountID");
        validateActivationIdentifier(descriptor.checkoutID, "checkoutID");
        validateActivationIdentifier(descriptor.enrollmentAdapterCodeIdentity, "enrollmentAdapterCodeIdentity");
        TrustedActivationAtomicStateCore::validatePathComponent(descriptor.rootComponent);
        // insert reports false for a component already seen, so the second of two authorities
        // sharing one fails here.
        requireRegistry(key == descriptor.authorityID && rootComponents.insert(descriptor.rootComponent).second,
                        "authority key");
    }
}

void validateRegistryActivations(const TrustedAuthorityRegistryState& state) {
    for (const auto& [key, activation] : state.active) {
        const auto descriptor = state.authorities.find(activation.authorityID);
        // Kept as a statement of its own, because the next check reads through this iterator while
        // building the coordinate.
        requireRegistry(descriptor != state.authorities.end(), "active");
        const auto epoch = state.lastEpoch.find(key);
        // The key is rebuilt from the descriptor of the active authority, so an activation filed
        // under another account or checkout is caught. An activation at epoch 5 needs a last epoch
        // of exactly 5.
        requireRegistry(key == TrustedAuthorityRegistryKeys::coordinate(descriptor->second.accountID,
                                                                         descriptor->second.checkoutID) &&
                            activation.epoch >= 1 && epoch != state.lastEpoch.end() &&
                            epoch->second == activation.epoch,
                        "active");
    }
    // A last epoch without an active entry is accepted; the reverse was refused above.
    for (const auto& [key, epoch] : state.lastEpoch) requireRegistry(!key.empty() && epoch >= 1, "epoch");
}

void validateRegistryPendingSwitches(const TrustedAuthorityRegistryState& state) {
    for (const auto& [key, pending] : state.pendingSwitches) {
        const auto last = state.lastEpoch.find(key);
        // The same default as in staging: a coordinate with no last epoch expects a target epoch
        // of 1.
        const std::int64_t lastEpoch = last == state.lastEpoch.end() ? 0 : last->second;
        requireRegistry(key == pending.coordinate, "pending switch");
        // The key of the pending switch's own pair; a pair whose texts are
        // not UTF-8 has none and is no coordinate.
        std::string ownKey;
        // The error from building the key is turned into corruptState, since the texts come from
        // the stored state and not from a request.
        try {
            ownKey = TrustedAuthorityRegistryKeys::coordinate(pending.accountID, pending.checkoutID);
        } catch (const RegistryError&) {
            throw RegistryError::corruptState("pending switch");
        }
        requireRegistry(key == ownKey, "pending switch");
        // The comparison with the maximum stands before the addition, so the && keeps lastEpoch +
        // 1 from overflowing. With last epoch 4, only 5 passes.
        requireRegistry(pending.targetEpoch >= 1 && lastEpoch < std::numeric_limits<std::int64_t>::max() &&
                            pending.targetEpoch == lastEpoch + 1,
                        "pending switch");
        // Holds the state to what staging saw: the previous authority is the active one, or absent
        // when nothing is active. A change to the active entry must therefore also remove the
        // pending switch, as the commit does.
        if (const auto activation = state.active.find(key); activation != state.active.end()) {
            requireRegistry(pending.previousAuthorityID && *pending.previousAuthorityID == activation->second.authorityID,
                            "pending switch");
        } else {
            requireRegistry(!pending.previousAuthorityID, "pending switch");
        }
        const auto target = state.authorities.find(pending.targetAuthorityID);
        requireRegistry(target != state.authorities.end() && target->second.accountID == pending.accountID &&
                            target->second.checkoutID == pending.checkoutID &&
                            pending.targetPreflight.authorityID == pending.targetAuthorityID &&
                            hasRegistryHashLength(pending.digest),
                        "pending switch");
        // The overload that staging applies to a caller's preflight, so both places keep to one
        // rule.
        TrustedRootMultiAuthorityRegistry::validate(pending.targetPreflight);
    }
}

void validateRegistryResources(const TrustedAuthorityRegistryState& state) {
    // The epoch is not compared with the active one, because a resource may outlive the switch
    // away from the epoch that bound it.
    for (const auto& [key, resource] : state.resources) {
        requireRegistry(key == TrustedAuthorityRegistryKeys::resourceKey(resource.kind, resource.resourceID) &&
                            state.authorities.contains(resource.authorityID) && resource.epoch >= 1,
                        "resource");
    }
}

void validateRegistryOperations(const TrustedAuthorityRegistryState& state) {
    // A receipt's revision lies between 1 and the revision of the state, and its epoch may be
    // missing, as it is for a registration.
    for (const auto& [key, receipt] : state.operations) {
        requireRegistry(key == receipt.operationID && state.digests.contains(key) && receipt.revision >= 1 &&
                            receipt.revision <= state.revision &&
                            (!receipt.activationEpoch || *receipt.activationEpoch >= 1),
                        "registry operation");
    }
}

}  // namespace

// The order matters: the activation check builds coordinates from descriptors without catching
// errors, and relies on the authority check having passed their texts already.
void TrustedRootMultiAuthorityRegistry::validate(const State& state) {
    validateRegistryShape(state);
    validateRegistryAuthorities(state);
    validateRegistryActivations(state);
    validateRegistryPendingSwitches(state);
    validateRegistryResources(state);
    validateRegistryOperations(state);
}

void TrustedRootMultiAuthorityRegistry::validate(const TrustedUnifiedAuthorityTargetPreflight& preflight) {
    validateActivationIdentifier(preflight.authorityID, "preflight.authorityID");
    validateActivationIdentifier(preflight.adapterCodeIdentity, "preflight.adapterCodeIdentity");
    for (const std::string* hash : {&preflight.enrollmentDigest, &preflight.recoveredViewHash,
                                    &preflight.recoveredGenerationID, &preflight.journalHeadHash}) {
        // recoveredGenerationID is held to the hash form too, so an identifier of any other shape
        // is refused.
        if (!isRegistryHexHash(*hash)) throw Error::invalidRequest("preflight hash");
    }
    if (preflight.journalSequence < 1) throw Error::invalidRequest("preflight sequence");
}

void TrustedRootMultiAuthorityRegistry::validate(const TrustedUnifiedAuthorityCutoverEvidence& evidence) {
    validateActivationIdentifier(evidence.stagedOperationID, "cutover.stagedOperationID");
    validateActivationIdentifier(evidence.targetAuthorityID, "cutover.targetAuthorityID");
    for (const std::string* hash : {&evidence.targetPreflightDigest, &evidence.sourceDrainReceiptHash,
                                    &evidence.targetMountReceiptHash, &evidence.filesystemCutoverReceiptHash}) {
        if (!isRegistryHexHash(*hash)) throw Error::invalidRequest("cutover hash");
    }
    // Only the form of each key is checked here; repeated keys and keys of the wrong authority are
    // found by the commit, which has the state to compare with.
    for (const std::string& key : evidence.retainedOldResourceKeys) {
        // The identifier rule without its field name.
        try {
            validateActivationIdentifier(key, "cutover retained resource");
        } catch (const Error&) {
            throw Error::invalidRequest("cutover retained resource");
        }
    }
    // Exactly the maximum number of keys is still accepted.
    if (evidence.retainedOldResourceKeys.size() > maximumRetainedOldResourceKeys) {
        throw Error::invalidRequest("cutover retained resources");
    }
}

// Looks at everything in the handle except its epoch, which lets validateResource and
// retireResource work with a handle from before a switch. An unknown authority and a differing
// field give the same error.
void TrustedRootMultiAuthorityRegistry::validateDescriptor(const Handle& handle, const State& state) {
    const auto descriptor = state.authorities.find(handle.authorityID);
    if (descriptor == state.authorities.end() || descriptor->second.accountID != handle.accountID ||
        descriptor->second.checkoutID != handle.checkoutID ||
        descriptor->second.rootComponent != handle.rootComponent ||
        descriptor->second.enrollmentAdapterCodeIdentity != handle.enrollmentAdapterCodeIdentity) {
        throw Error::of(Error::Case::staleActivation);
    }
}

void TrustedRootMultiAuthorityRegistry::validate(const Handle& handle, const State& state) {
    validateDescriptor(handle, state);
    // The descriptor matched, so both texts are UTF-8 and have a key.
    const auto activation = state.active.find(coordinate(handle.accountID, handle.checkoutID));
    // The authority alone would not do. If a coordinate goes from A at epoch 1 to B at 2 and back
    // to A at 3, the first handle names the active authority again, but its epoch 1 is not 3 and
    // it stays stale.
    if (activation == state.active.end() || activation->second.authorityID != handle.authorityID ||
        activation->second.epoch != handle.activationEpoch) {
        throw Error::of(Error::Case::staleActivation);
    }
}

}  // namespace orvel::trusted_core_service
