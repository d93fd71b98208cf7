#pragma once


#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The two walks of the chunked content activation readiness check.
class TrustedProtectedViewStore::ActivationReadiness {
public:
    explicit ActivationReadiness(const TrustedProtectedViewStore& store) : store_(store) {}

    // The check in the order of its definition: generations, then views, by
    // ascending name, each view rebuilt from its generation; the first
    // refusal in that order is the check's.
    void validateActivationReadinessInNameOrderLocked() const;
    // The same checks with each view rebuilt from the view it was derived
    // from wherever that one's events begin its own; throws on anything it
    // cannot prove, which the name-ordered check then names exactly.
    void validateActivationReadinessAlongHistoryLocked() const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
