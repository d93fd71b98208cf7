#pragma once

#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"

namespace orvel::trusted_core_service {

// The three decision verifiers the production composition hands the
// authority store: `node` as its protected node verifier, `view` as its
// protected view verifier and `inodeHighWater` as its allocated-inode
// high-water verifier. Each may be called from any thread and throws to
// refuse.
struct TrustedProductionProjectionVerifierSet {
    TrustedUnifiedAuthorityStore::ProtectedNodeVerifier node;
    TrustedUnifiedAuthorityStore::ProtectedViewVerifier view;
    TrustedUnifiedAuthorityStore::InodeHighWaterVerifier inodeHighWater;
};

// The verifier set as one governed object: the composition keeps it for the
// life of the backend as its projection admission verifier set.
class TrustedGovernedProjectionVerifierSet final {
public:
    explicit TrustedGovernedProjectionVerifierSet(TrustedProductionProjectionVerifierSet verifiers)
        : verifiers(std::move(verifiers)) {}

    TrustedGovernedProjectionVerifierSet(const TrustedGovernedProjectionVerifierSet&) = delete;
    TrustedGovernedProjectionVerifierSet& operator=(const TrustedGovernedProjectionVerifierSet&) = delete;

    const TrustedProductionProjectionVerifierSet verifiers;
};

}  // namespace orvel::trusted_core_service
