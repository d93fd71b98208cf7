/*
 * Turns operations and receipt types into wire text by using the enumerator's value as an index
 * into a fixed table. Parsing searches the same table, so a listed text leads back to its own
 * enumerator and any other text gives none. Both directions rest on the tables keeping the
 * header's declaration order. The remaining functions sort operations by whether they are control
 * requests and by the receipt type they need.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentOperation.hpp"

namespace orvel::trusted_ipc {

namespace {
// Entry i belongs to the enumerator with value i: "restore" stands at index 5, as restore does in
// the enum. Reordering one side alone would still compile but change what a text means.
constexpr std::array<std::string_view, 7> operationTexts{
    "submit-remote-generation-evidence", "fetch-publication-outbox", "acknowledge-upload", "integrity-attest",
    "history-query", "restore", "semantic-replay-ack"};
constexpr std::array<std::string_view, 5> receiptTexts{
    "authoritative-upload-v1", "authoritative-integrity-v1", "authoritative-history-v1", "authoritative-restore-v1",
    "authoritative-semantic-replay-v1"};
}  // namespace

std::string_view wireText(TrustedSyncAgentOperation operation) noexcept {
    // The index is not range-checked, so the value must be a declared enumerator, 0 to 6.
    return operationTexts[static_cast<std::size_t>(operation)];
}

std::optional<TrustedSyncAgentOperation> parseTrustedSyncAgentOperation(std::string_view text) noexcept {
    for (std::size_t i = 0; i < operationTexts.size(); ++i) {
        if (operationTexts[i] == text) return static_cast<TrustedSyncAgentOperation>(i);
    }
    return std::nullopt;
}

bool isControl(TrustedSyncAgentOperation operation) noexcept {
    return operation == TrustedSyncAgentOperation::integrityAttest ||
           operation == TrustedSyncAgentOperation::historyQuery || operation == TrustedSyncAgentOperation::restore;
}

std::optional<TrustedSyncAuthorityReceiptType> requiredReceiptType(TrustedSyncAgentOperation operation) noexcept {
    switch (operation) {
        case TrustedSyncAgentOperation::acknowledgeUpload: return TrustedSyncAuthorityReceiptType::upload;
        case TrustedSyncAgentOperation::integrityAttest: return TrustedSyncAuthorityReceiptType::integrity;
        case TrustedSyncAgentOperation::historyQuery: return TrustedSyncAuthorityReceiptType::history;
        case TrustedSyncAgentOperation::restore: return TrustedSyncAuthorityReceiptType::restore;
        case TrustedSyncAgentOperation::semanticReplayAcknowledgement:
            return TrustedSyncAuthorityReceiptType::semanticReplay;
        // Reached by submitRemoteGenerationEvidence and fetchPublicationOutbox. An operation added
        // without its own case would also land here and report no receipt type.
        default: return std::nullopt;
    }
}

std::string_view wireText(TrustedSyncAuthorityReceiptType type) noexcept {
    return receiptTexts[static_cast<std::size_t>(type)];
}

std::optional<TrustedSyncAuthorityReceiptType> parseTrustedSyncAuthorityReceiptType(std::string_view text) noexcept {
    for (std::size_t i = 0; i < receiptTexts.size(); ++i) {
        if (receiptTexts[i] == text) return static_cast<TrustedSyncAuthorityReceiptType>(i);
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_ipc
