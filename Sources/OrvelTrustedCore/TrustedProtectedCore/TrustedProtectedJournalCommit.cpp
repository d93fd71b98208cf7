// The one write path of the store: apply to a copy, chain, append the record,
// move HEAD, then replace the state in memory.

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedStoreNotBuilt.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"

namespace orvel::trusted_core {

void TrustedProtectedAuthorityStore::commit(const TrustedProtectedJournalEvent&, std::string_view,
                                            const std::optional<BootstrapProgress>&) {
    protected_file_operations::storeStepNotBuilt("commit");
}

void TrustedProtectedAuthorityStore::append(const TrustedProtectedJournalEnvelope&, std::string_view,
                                            const std::optional<BootstrapProgress>&) {
    protected_file_operations::storeStepNotBuilt("append");
}

void TrustedProtectedAuthorityStore::writeHead(const TrustedProtectedJournalHead&, std::string_view,
                                               const std::optional<BootstrapProgress>&) {
    protected_file_operations::storeStepNotBuilt("writeHead");
}

TrustedProtectedJournalEnvelope TrustedProtectedAuthorityStore::decodeCanonicalEnvelope(platform::crypto::ByteView) {
    protected_file_operations::storeStepNotBuilt("decodeCanonicalEnvelope");
}

TrustedProtectedJournalHead TrustedProtectedAuthorityStore::decodeCanonicalHead(platform::crypto::ByteView) {
    protected_file_operations::storeStepNotBuilt("decodeCanonicalHead");
}

std::optional<std::pair<std::int64_t, std::string>> TrustedProtectedAuthorityStore::parseRecordName(
    std::string_view) {
    protected_file_operations::storeStepNotBuilt("parseRecordName");
}

}  // namespace orvel::trusted_core
