#pragma once

#include <cstdint>

namespace orvel::sync_model {

// The view's settings; no defaults.
struct GenerationFileProviderConfiguration {
    // When false every operation fails with `disabled`, except currentView,
    // validateCurrentAnchor and cancelEnumeration.
    bool generationViewEnabled;
    // Most items per page; below 1 counts as 1; no upper bound.
    std::int64_t pageSize;

    friend bool operator==(const GenerationFileProviderConfiguration&,
                           const GenerationFileProviderConfiguration&) = default;
};

}  // namespace orvel::sync_model
