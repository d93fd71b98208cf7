// Binding a root to its authority with its first state, and finishing a
// bootstrap that was interrupted between its two writes.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

// The marker is written only after the first state is durable: a root with
// "BOOTSTRAP" always has a state, and a state without "BOOTSTRAP" is adopted
// only when it is exactly the caller's initial state. Both writes publish
// from a synced pending leaf, so an interruption anywhere leaves either a
// leaf the sweep removes, a marker-bound leaf the reconciliation rolls
// forward, or a complete state the next bootstrap adopts.
Json TrustedActivationAtomicStateCore::bootstrapLocked(const std::string& authorityIdentity,
                                                       const std::function<Json()>& initial) {
    reconcileSlottedState();
    reconcilePendingStateLeaves();
    validateInventory();
    LoadedBootstrapMarkerRef marker = loadBootstrapMarker();
    StateSelection selection = selectedEnvelope(marker);
    const LoadedEnvelopeRef current = selection.selected;

    if (!marker && !current) {
        if (!configuration_.createIfMissing) throw Error::of(Error::Case::unprovisioned);
        const Json initialState = canonicalState(initial());
        TrustedActivationBootstrapMarker written;
        written.authorityIdentity = authorityIdentity;
        written.initialStateHash = stateHash(initialState);
        const LoadedEnvelopeRef published = save(initialState, neutralTrustedUnifiedActivationFaultInjector());
        const LoadedBootstrapMarkerRef loaded = writeBootstrapMarker(written);
        const StateSelection bound = selectedEnvelope(loaded);
        configuration_.stateReadEffect("before initial bootstrap return");
        validateSelection(bound, "before initial bootstrap return");
        revalidateExactPublishedState(*published, "before initial bootstrap return");
        return initialState;
    }
    if (!marker) {
        const Json initialState = canonicalState(initial());
        const Json stored = current->envelope().state.value;
        const std::string storedHash = stateHash(stored);
        if (storedHash != stateHash(initialState)) throw Error::corruptState("unmarked STATE");
        TrustedActivationBootstrapMarker written;
        written.authorityIdentity = authorityIdentity;
        written.initialStateHash = storedHash;
        const LoadedBootstrapMarkerRef loaded = writeBootstrapMarker(written);
        const StateSelection bound = selectedEnvelope(loaded);
        configuration_.stateReadEffect("before recovered bootstrap return");
        validateSelection(bound, "before recovered bootstrap return");
        return stored;
    }
    if (!current) throw Error::corruptState("STATE erased after bootstrap");
    if (marker->marker().authorityIdentity != authorityIdentity || marker->marker().initialStateHash.size() != 64) {
        throw Error::of(Error::Case::conflict);
    }
    configuration_.stateReadEffect("before bootstrap return");
    validateSelection(selection, "before bootstrap return");
    return current->envelope().state.value;
}

}  // namespace orvel::trusted_core_service
