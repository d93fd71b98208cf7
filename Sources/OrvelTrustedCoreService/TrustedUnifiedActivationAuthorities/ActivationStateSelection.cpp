// Loading and proving envelopes and the SLOTTED marker, and choosing the
// current envelope.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedDurability/TrustedDescriptorBoundRead.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core_service {

namespace {

using SelectionFiles = TrustedActivationStateFiles;
// O_NONBLOCK: a FIFO planted under a state name must not hang the open.
constexpr int kSelectionLeafReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Makes an owned copy, which the marker loader uses for parsing and for the comparison with the
// canonical form.
std::string selectionBytesText(const trusted_durability::TrustedDescriptorBoundReadSnapshot& snapshot) {
    return std::string(snapshot.bytes().begin(), snapshot.bytes().end());
}

// An envelope without a generation orders as generation 0.
std::uint64_t orderingGeneration(const TrustedActivationLoadedEnvelope& loaded) {
    // Used for ordering and chaining only. The single-slot case compares the optional itself, so a
    // missing generation does not count as 0 there.
    return loaded.envelope().generation.value_or(0);
}

// Marks a check of the envelope rules; turned into name + " digest".
struct EnvelopeRuleFailure {};

}  // namespace

// Opens, reads and proves one envelope, then checks that the file did not change meanwhile. Null
// means only that the name does not exist; every other problem throws. expectedSlotName is for an
// envelope stored under a name other than its slot: the generation is then checked against that
// slot instead of the file name.
TrustedActivationAtomicStateCore::LoadedEnvelopeRef TrustedActivationAtomicStateCore::loadEnvelope(
    const std::string& name, bool permitsLegacySchema, const std::optional<std::string>& expectedSlotName) {
    platform::files::UniqueFd descriptor(::openat(rootFD_, name.c_str(), kSelectionLeafReadFlags));
    if (!descriptor.valid()) {
        // errno is still that of openat here. Only a missing file is a normal outcome; a refused
        // symlink or a permission error is reported as corrupt state.
        if (errno == ENOENT) return nullptr;
        throw Error::corruptState("open " + name);
    }
    std::optional<Snapshot> snapshot;
    try {
        snapshot = boundLeafRead(descriptor.get(), name, name, SelectionFiles::statePermissions,
                                 SelectionFiles::maximumStateBytes, false);
    } catch (...) {
        // The code below dereferences the snapshot without a test, so it relies on this call not
        // returning.
        rethrowLeafReadFailure(std::current_exception(), name + " changed during descriptor read");
    }
    // A view of the bytes read: they are copied only into a new proven entry.
    const std::string_view bytes(reinterpret_cast<const char*>(snapshot->bytes().data()), snapshot->bytes().size());

    // Entries are matched by their complete bytes, not by name or hash, so a hit holds for exactly
    // this content whichever file it came from.
    const auto proven = std::find_if(provenEnvelopes_.begin(), provenEnvelopes_.end(),
                                     [&](const ProvenEnvelope& entry) { return entry.bytes == bytes; });
    TrustedActivationDocumentEnvelopeRef envelope;
    std::string envelopeHash;
    try {
        if (proven != provenEnvelopes_.end()) {
            // These exact bytes already decoded, re-encoded to themselves
            // and matched their state hash in an earlier load.
            envelope = proven->envelope;
            envelopeHash = proven->envelopeHash;
            // The shape is checked again on a hit because the entry may have been proven by a load
            // that permitted the legacy schema, while this one does not.
            if (!envelope->hasValidShape(permitsLegacySchema)) throw EnvelopeRuleFailure{};
        } else {
            auto decoded = std::make_shared<TrustedActivationDocumentEnvelope>(decodeEnvelope(bytes));
            if (!decoded->hasValidShape(permitsLegacySchema)) throw EnvelopeRuleFailure{};
            // decodeEnvelope already gave the state its canonical form.
            const std::string stateBytes = TrustedActivationCanonical::jsonData(decoded->state.value);
            // Only the canonical encoding is accepted. A file with extra spaces or reordered keys
            // could decode to the same envelope, but its bytes would differ from the re-encoded
            // ones.
            if (envelopeBytes(*decoded, stateBytes) != bytes) throw EnvelopeRuleFailure{};
            // Two hashes are in play: stateHash covers the state alone and is stored inside the
            // envelope, while envelopeHash covers the whole file and is what the next generation
            // records as previousEnvelopeHash.
            if (TrustedActivationCanonical::digest(stateBytes) != decoded->stateHash) throw EnvelopeRuleFailure{};
            envelope = std::move(decoded);
            envelopeHash = TrustedActivationCanonical::digest(bytes);
            // When the list is full, the entry added first goes, however recently it was used.
            // Envelopes already handed out stay alive through their shared pointer.
            if (provenEnvelopes_.size() == maximumProvenEnvelopes) provenEnvelopes_.erase(provenEnvelopes_.begin());
            provenEnvelopes_.push_back({std::string(bytes), envelope, envelopeHash});
        }
        // This runs for hits and new entries alike, since the proof says nothing about the file
        // name. A valid envelope copied into the other slot is refused here. The dereference
        // relies on the shape check having required a generation for this schema.
        if (envelope->schemaVersion == TrustedActivationDocumentEnvelope::slottedSchemaVersion &&
            SelectionFiles::slotName(*envelope->generation) != expectedSlotName.value_or(name)) {
            throw EnvelopeRuleFailure{};
        }
    } catch (const EnvelopeRuleFailure&) {
        throw Error::corruptState(name + " digest");
    } catch (const TrustedUnifiedActivationError&) {
        // Errors of the store keep their text. Anything else that decoding throws falls to the
        // last handler and becomes a decode error.
        throw;
    } catch (...) {
        throw Error::corruptState(name + " decode");
    }
    // The hook runs before the revalidation, so a change made to the file while it runs is still
    // caught.
    configuration_.stateReadEffect("after parse " + name);
    try {
        revalidateLeafRead(descriptor.get(), *snapshot, name, SelectionFiles::statePermissions,
                           SelectionFiles::maximumStateBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), name + " changed after canonical parse");
    }
    // The open descriptor and the snapshot travel with the envelope, so validateSelection can
    // later check the same file again instead of whatever the name then leads to.
    return std::make_shared<const LoadedEnvelope>(name, std::move(descriptor), std::move(*snapshot),
                                                  std::move(envelope), std::move(envelopeHash));
}

// Takes the same steps as loadEnvelope, without the list of proven entries. A null result matters
// to selectedEnvelope: only without this marker may it fall back to the legacy STATE file.
TrustedActivationAtomicStateCore::LoadedSlottedMarkerRef TrustedActivationAtomicStateCore::loadSlottedMarker() {
    const std::string name(SelectionFiles::slottedName);
    platform::files::UniqueFd descriptor(::openat(rootFD_, name.c_str(), kSelectionLeafReadFlags));
    if (!descriptor.valid()) {
        if (errno == ENOENT) return nullptr;
        throw Error::corruptState("open SLOTTED");
    }
    std::optional<Snapshot> snapshot;
    try {
        snapshot = boundLeafRead(descriptor.get(), name, name, SelectionFiles::markerPermissions,
                                 SelectionFiles::maximumMarkerBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), "SLOTTED changed during descriptor read");
    }
    const std::string bytes = selectionBytesText(*snapshot);
    TrustedActivationSlottedMarker marker;
    try {
        // Parse and decode errors from outside the store are reported as one decode failure;
        // contents that decode but break the rules are refused separately below.
        const Json value = platform::json::parseStrict(bytes);
        marker = TrustedUnifiedCoding<TrustedActivationSlottedMarker>::decode(JsonView(value));
    } catch (const TrustedUnifiedActivationError&) {
        throw;
    } catch (...) {
        throw Error::corruptState("SLOTTED decode");
    }
    // Encoding the marker again must give the same bytes, so a second spelling of the same
    // contents is refused.
    if (!marker.hasValidContents() || TrustedActivationCanonical::data(marker) != bytes) {
        throw Error::corruptState("SLOTTED contents");
    }
    configuration_.stateReadEffect("after parse SLOTTED");
    try {
        revalidateLeafRead(descriptor.get(), *snapshot, name, SelectionFiles::markerPermissions,
                           SelectionFiles::maximumMarkerBytes, false);
    } catch (...) {
        rethrowLeafReadFailure(std::current_exception(), "SLOTTED changed after canonical parse");
    }
    return std::make_shared<const LoadedSlottedMarker>(std::move(descriptor), std::move(*snapshot), std::move(marker));
}

// Confirms that the directory and its set of files still match the baseline taken before loading.
// The lock is checked on both sides, so the comparison counts only if the lock boundary held
// before and after it.
void TrustedActivationAtomicStateCore::validateStateBoundary(const FileStat& parentIdentity,
                                                             const StateInventory& inventory,
                                                             const std::string& phase) {
    revalidateLockBoundary("before " + phase);
    const bool sameParent = trusted_durability::TrustedDescriptorBoundRead::sameStableMetadata(
        captureStateParent(), parentIdentity);
    const bool sameInventory = captureInventory() == inventory;
    // Both captures are complete before either result is judged, so a changed parent and a changed
    // file set give the same error.
    if (!sameParent || !sameInventory) throw Error::corruptState("STATE sibling inventory changed " + phase);
    revalidateLockBoundary("after " + phase);
}

// Chooses the current envelope in three cases: no slot falls back to the legacy file, one slot
// must be the very first state, and two slots must form a chain. The choice is validated as a
// whole before it is returned. A result without a selected envelope means that no state exists
// yet.
TrustedActivationAtomicStateCore::StateSelection TrustedActivationAtomicStateCore::selectedEnvelope(
    LoadedBootstrapMarkerRef bootstrapMarker) {
    StateSelection selection;
    // The baseline is taken before any state file is opened; each later boundary check compares
    // with it, so a change during any load shows up.
    selection.parentIdentity = captureStateParent();
    selection.inventory = captureInventory();
    // A marker the caller already holds is reused; otherwise it is loaded here, after the
    // baseline.
    selection.bootstrapMarker = bootstrapMarker ? std::move(bootstrapMarker) : loadBootstrapMarker();
    selection.slottedMarker = loadSlottedMarker();
    validateStateBoundary(selection.parentIdentity, selection.inventory, "after SLOTTED parse");

    // A slot that fails to load or to keep its boundary is reported by name;
    // its own error says less than which slots are unusable.
    std::vector<LoadedEnvelopeRef> slots;
    std::vector<std::string> invalid;
    for (const auto slotName : {SelectionFiles::slotAName, SelectionFiles::slotBName}) {
        const std::string slot(slotName);
        try {
            // A missing slot returns null and is not invalid; it only lowers the number of slots.
            // The legacy schema is not permitted in a slot.
            if (auto loaded = loadEnvelope(slot, false, std::nullopt)) slots.push_back(std::move(loaded));
            validateStateBoundary(selection.parentIdentity, selection.inventory, "after " + slot + " parse");
        } catch (...) {
            // Both slots are tried even if the first fails. A lasting change of the file set
            // breaks the boundary check for each slot, so both names can appear for one cause.
            invalid.push_back(slot);
        }
    }
    if (!invalid.empty()) {
        std::sort(invalid.begin(), invalid.end());
        std::string names;
        for (const auto& slot : invalid) names += (names.empty() ? "" : ",") + slot;
        throw Error::corruptState("invalid STATE slot: " + names);
    }

    if (slots.empty()) {
        // The marker records that the store has moved to slots. Falling back to the legacy file
        // now would bring back an older state, so missing slots are an error.
        if (selection.slottedMarker) throw Error::corruptState("STATE erased after slotted migration");
        auto legacy = loadEnvelope(std::string(SelectionFiles::legacyStateName), true, std::nullopt);
        // Also runs when no legacy file was found, so that "no state" is returned only while the
        // file set still matches the baseline.
        validateStateBoundary(selection.parentIdentity, selection.inventory, "after STATE parse");
        if (legacy) {
            selection.selected = legacy;
            selection.opened.push_back(std::move(legacy));
        }
    } else if (slots.size() == 1) {
        const auto& only = slots.front();
        // A slot may stand alone only as generation 0 in slot A with no predecessor. Generation 3
        // alone, for example, fails because the slot that should hold generation 2 is missing.
        if (only->name() != SelectionFiles::slotAName || only->envelope().generation != std::uint64_t{0} ||
            only->envelope().previousEnvelopeHash) {
            throw Error::corruptState("missing STATE predecessor slot");
        }
        // The selected pointer is copied before the vector is moved away.
        selection.selected = only;
        selection.opened = std::move(slots);
    } else {
        // Orders the two by generation, since either slot can hold the newer one. Equal
        // generations keep their order and then fail the chain check.
        std::stable_sort(slots.begin(), slots.end(), [](const LoadedEnvelopeRef& a, const LoadedEnvelopeRef& b) {
            return orderingGeneration(*a) < orderingGeneration(*b);
        });
        const auto& older = slots[0];
        const auto& newer = slots[1];
        const std::uint64_t olderGeneration = orderingGeneration(*older);
        // The newer envelope must follow directly and name the hash of the older file: 4 and 5
        // with a matching hash pass, while 4 and 6 or 5 and 5 fail. The maximum is excluded first
        // because adding 1 would wrap to 0.
        const bool chained = olderGeneration != std::numeric_limits<std::uint64_t>::max() &&
                             newer->envelope().generation == olderGeneration + 1 &&
                             newer->envelope().previousEnvelopeHash == older->envelopeHash();
        if (!chained) throw Error::corruptState("STATE slot chain or rollback");
        selection.selected = newer;
        // The older slot stays open as well, so the final validation covers both ends of the
        // chain.
        selection.opened = std::move(slots);
    }

    configuration_.stateReadEffect("after selection");
    validateSelection(selection, "after selection");
    return selection;
}

// Checks a whole selection again: lock and file set, then each opened file, then file set and lock
// once more. It changes nothing in the selection, so it can be repeated later with another phase
// text.
void TrustedActivationAtomicStateCore::validateSelection(const StateSelection& selection, const std::string& phase) {
    revalidateLockBoundary("before " + phase);
    // Each call captures the directory and the inventory afresh; a stored result would hide
    // changes made between the two uses.
    const auto unchanged = [&] {
        return trusted_durability::TrustedDescriptorBoundRead::sameStableMetadata(captureStateParent(),
                                                                                  selection.parentIdentity) &&
               captureInventory() == selection.inventory;
    };
    if (!unchanged()) throw Error::corruptState("STATE sibling inventory changed " + phase);

    const auto revalidate = [&](int descriptor, const Snapshot& snapshot, const std::string& name,
                                std::uint16_t permissions, std::int64_t maximumBytes) {
        try {
            revalidateLeafRead(descriptor, snapshot, name, permissions, maximumBytes, false);
        } catch (...) {
            rethrowLeafReadFailure(std::current_exception(), name + " changed after canonical parse");
        }
    };
    // All opened envelopes are checked, not just the selected one, because the choice also rests
    // on the older slot.
    for (const auto& loaded : selection.opened) {
        revalidate(loaded->descriptor(), loaded->snapshot(), loaded->name(), SelectionFiles::statePermissions,
                   SelectionFiles::maximumStateBytes);
    }
    if (selection.slottedMarker) {
        revalidate(selection.slottedMarker->descriptor(), selection.slottedMarker->snapshot(),
                   std::string(SelectionFiles::slottedName), SelectionFiles::markerPermissions,
                   SelectionFiles::maximumMarkerBytes);
    }
    if (selection.bootstrapMarker) {
        revalidate(selection.bootstrapMarker->descriptor(), selection.bootstrapMarker->snapshot(),
                   std::string(SelectionFiles::bootstrapName), SelectionFiles::markerPermissions,
                   SelectionFiles::maximumMarkerBytes);
    }
    // selectedEnvelope never sets this field, so the check applies only when a caller has added a
    // pending leaf to the selection.
    if (selection.pendingLeaf) {
        revalidate(selection.pendingLeaf->descriptor(), selection.pendingLeaf->snapshot(), selection.pendingLeaf->name(),
                   SelectionFiles::statePermissions, SelectionFiles::maximumStateBytes);
    }

    if (selection.selected) {
        // Compares shared pointers, not contents: the selected envelope must be the very object
        // whose descriptor was revalidated above.
        if (std::find(selection.opened.begin(), selection.opened.end(), selection.selected) == selection.opened.end()) {
            throw Error::corruptState("STATE selection lost " + phase);
        }
    } else if (!selection.opened.empty()) {
        throw Error::corruptState("STATE selection missing " + phase);
    }

    // Catches a file that was added, removed or replaced while the leaves above were being
    // checked.
    if (!unchanged()) throw Error::corruptState("STATE sibling inventory changed at end " + phase);
    revalidateLockBoundary("after " + phase);
}

}  // namespace orvel::trusted_core_service
