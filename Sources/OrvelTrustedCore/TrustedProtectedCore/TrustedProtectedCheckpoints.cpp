// Checkpoint records, pruning of the records before them, and the bound on
// the largest checkpoint record.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"

namespace orvel::trusted_core {

void TrustedProtectedAuthorityStore::performCheckpoint() {
    protected_file_operations::storeStepNotBuilt("performCheckpoint");
}

std::int64_t TrustedProtectedAuthorityStore::computeWorstCaseCheckpointRecordBytes() {
    protected_file_operations::storeStepNotBuilt("computeWorstCaseCheckpointRecordBytes");
}

std::int64_t TrustedProtectedAuthorityStore::worstCaseCheckpointRecordByteCount() {
    protected_file_operations::storeStepNotBuilt("worstCaseCheckpointRecordByteCount");
}

}  // namespace orvel::trusted_core
