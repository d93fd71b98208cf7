/*
 * Wraps the canonical JSON encoder so that text it rejects reaches callers of encode and decode as
 * the store's own corruptState error.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"

namespace orvel::trusted_core {

platform::crypto::Bytes TrustedProtectedCanonicalText::encode(const platform::json::Json& value) {
    try {
        return trusted_ipc::TrustedIPCCanonicalJSON::canonicalData(value);
    } catch (const trusted_ipc::TrustedIPCValidationError&) {
        throw TrustedProtectedStoreError::corruptState();
    }
}

}  // namespace orvel::trusted_core
