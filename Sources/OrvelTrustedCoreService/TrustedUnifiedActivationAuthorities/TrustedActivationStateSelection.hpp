#pragma once

#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationLoadedRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationStateInventory.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core_service {

// The current envelope of a root with every open file it was proven from.
// It lives for one operation under the exclusive section, is re-proven at
// each phase its user names, and closes its descriptors when dropped.
struct TrustedActivationStateSelection {
    // The current envelope, or none when the root holds no state file.
    TrustedActivationLoadedEnvelopeRef selected;
    // Every envelope loaded for this selection, in generation order;
    // `selected` is one of them (the same object).
    std::vector<TrustedActivationLoadedEnvelopeRef> opened;
    TrustedActivationLoadedSlottedMarkerRef slottedMarker;
    TrustedActivationLoadedBootstrapMarkerRef bootstrapMarker;
    // The unpublished envelope of a save in progress; set only by the
    // refresh after the pending create.
    TrustedActivationLoadedEnvelopeRef pendingLeaf;
    TrustedActivationStateInventory inventory;
    platform::files::FileStat parentIdentity;
};

// What publishing a pending leaf produced: the slot now holding it and,
// after a swap, the slot's previous file now bound to the pending name.
struct TrustedActivationPublishedState {
    TrustedActivationLoadedEnvelopeRef published;
    TrustedActivationLoadedEnvelopeRef displaced;
};

}  // namespace orvel::trusted_core_service
