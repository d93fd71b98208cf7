#pragma once

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedCommitPreflightReceipt.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"

namespace orvel::trusted_core_service {

// A protected-core backend backed by the unified authority store: besides
// every backend call it answers the store's commit preflight, checked by the
// backend's activation verifier.
class TrustedUnifiedProtectedCoreAuthority : public trusted_ipc::TrustedProtectedCoreBackend {
public:
    // The store's preflight receipt after the activation verifier accepted
    // it; either refusal is passed on unchanged.
    virtual TrustedUnifiedCommitPreflightReceipt unifiedCommitPreflight() = 0;
};

}  // namespace orvel::trusted_core_service
