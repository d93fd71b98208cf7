/*
 * Defines the operations and authority receipt types of the sync agent, with conversions between
 * them and their wire texts. Enumerator values double as table indexes in the implementation, so
 * declaration order is part of the contract. The parsers report unknown text as an empty optional.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvel::trusted_ipc {

// The seven sync-agent operations.
enum class TrustedSyncAgentOperation {
    // Values count up from 0. A new operation needs its text at the same position in the text
    // table and an element in the list below.
    submitRemoteGenerationEvidence,
    fetchPublicationOutbox,
    acknowledgeUpload,
    integrityAttest,
    historyQuery,
    restore,
    semanticReplayAcknowledgement,
};

// The five authority receipt types.
enum class TrustedSyncAuthorityReceiptType { upload, integrity, history, restore, semanticReplay };

// The size is written out, so a missing element would not fail to compile: it would be
// value-initialised to 0, a second submitRemoteGenerationEvidence.
inline constexpr std::array<TrustedSyncAgentOperation, 7> allTrustedSyncAgentOperations{
    TrustedSyncAgentOperation::submitRemoteGenerationEvidence, TrustedSyncAgentOperation::fetchPublicationOutbox,
    TrustedSyncAgentOperation::acknowledgeUpload,              TrustedSyncAgentOperation::integrityAttest,
    TrustedSyncAgentOperation::historyQuery,                   TrustedSyncAgentOperation::restore,
    TrustedSyncAgentOperation::semanticReplayAcknowledgement};

inline constexpr std::array<TrustedSyncAuthorityReceiptType, 5> allTrustedSyncAuthorityReceiptTypes{
    TrustedSyncAuthorityReceiptType::upload, TrustedSyncAuthorityReceiptType::integrity,
    TrustedSyncAuthorityReceiptType::history, TrustedSyncAuthorityReceiptType::restore,
    TrustedSyncAuthorityReceiptType::semanticReplay};

// The returned view points at a string literal and stays valid for the whole run.
std::string_view wireText(TrustedSyncAgentOperation operation) noexcept;
std::optional<TrustedSyncAgentOperation> parseTrustedSyncAgentOperation(std::string_view text) noexcept;
// True for the three operations served by the control entry.
bool isControl(TrustedSyncAgentOperation operation) noexcept;
// The receipt type an operation carries; none for evidence and outbox.
std::optional<TrustedSyncAuthorityReceiptType> requiredReceiptType(TrustedSyncAgentOperation operation) noexcept;

std::string_view wireText(TrustedSyncAuthorityReceiptType type) noexcept;
std::optional<TrustedSyncAuthorityReceiptType> parseTrustedSyncAuthorityReceiptType(std::string_view text) noexcept;

}  // namespace orvel::trusted_ipc
