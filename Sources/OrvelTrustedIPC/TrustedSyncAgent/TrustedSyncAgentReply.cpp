/*
 * Builds sync-agent replies and derives changed copies from them, leaving an existing reply
 * untouched. Both the public constructor and the failure form store the operation as its wire
 * text.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc {

// The braces fill Fields by position, so this order must follow its declaration. Swapping
// receiptHash and nextCursor, both optional strings, would compile and mix them up.
TrustedSyncAgentReply::TrustedSyncAgentReply(bool ok, std::string code, std::string message,
                                             TrustedSyncAgentOperation operation, bool replayed,
                                             std::optional<std::string> receiptHash,
                                             std::optional<std::vector<TrustedSyncPublicationOutboxEntry>> entries,
                                             std::optional<std::string> nextCursor,
                                             std::optional<Bytes> encryptedResult,
                                             std::optional<std::string> encryptedResultHash)
    : fields_{ok,
              std::move(code),
              std::move(message),
              std::string(wireText(operation)),
              replayed,
              std::move(receiptHash),
              std::move(entries),
              std::move(nextCursor),
              std::move(encryptedResult),
              std::move(encryptedResultHash)} {}

// Takes code and message from the error and leaves the optional fields absent, so a failure
// carries no partial result.
TrustedSyncAgentReply TrustedSyncAgentReply::failure(const TrustedXPCError& error, TrustedSyncAgentOperation operation) {
    return TrustedSyncAgentReply(false, std::string(error.wireCode()), error.failureMessage(), operation, false,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Marks a copy, so the ledger can hand out one stored reply many times without altering it. Apart
// from the flag, the copy equals the original.
TrustedSyncAgentReply TrustedSyncAgentReply::asReplay() const {
    Fields copy = fields_;
    copy.replayed = true;
    return TrustedSyncAgentReply(std::move(copy));
}

}  // namespace orvel::trusted_ipc
