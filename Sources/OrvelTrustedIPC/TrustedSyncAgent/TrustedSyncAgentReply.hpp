#pragma once

#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"

namespace orvel::trusted_ipc {

class TrustedXPCError;

// The reply of every sync-agent operation. Its fields are set once at
// construction; its keyed-archive form is recorded under its runtime class
// name.
class TrustedSyncAgentReply {
public:
    static constexpr std::string_view className = "OrvelTrustedSyncAgentReply";

    struct Fields {
        bool ok = false;
        std::string code;
        std::string message;
        std::string operation;
        bool replayed = false;
        std::optional<std::string> receiptHash;
        std::optional<std::vector<TrustedSyncPublicationOutboxEntry>> entries;
        std::optional<std::string> nextCursor;
        std::optional<Bytes> encryptedResult;
        std::optional<std::string> encryptedResultHash;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    TrustedSyncAgentReply(bool ok, std::string code, std::string message, TrustedSyncAgentOperation operation,
                          bool replayed, std::optional<std::string> receiptHash,
                          std::optional<std::vector<TrustedSyncPublicationOutboxEntry>> entries,
                          std::optional<std::string> nextCursor, std::optional<Bytes> encryptedResult,
                          std::optional<std::string> encryptedResultHash);
    static TrustedSyncAgentReply fromStoredFields(Fields fields) { return TrustedSyncAgentReply(std::move(fields)); }

    static TrustedSyncAgentReply failure(const TrustedXPCError& error, TrustedSyncAgentOperation operation);
    TrustedSyncAgentReply asReplay() const;

    // "code", "message" and "operation" are required strings; "ok" and
    // "replayed" read as false when missing; an "entries" value that is not
    // an array of outbox entries reads as absent. Nothing else is checked:
    // the reply validation judges the decoded reply.
    Bytes archive() const;
    static std::optional<TrustedSyncAgentReply> unarchive(ByteView bytes);

    const Fields& fields() const noexcept { return fields_; }
    friend bool operator==(const TrustedSyncAgentReply& a, const TrustedSyncAgentReply& b) {
        return a.fields_ == b.fields_;
    }

private:
    explicit TrustedSyncAgentReply(Fields fields) : fields_(std::move(fields)) {}
    Fields fields_;
};

// Results the sync-agent backend hands back.
struct TrustedSyncEvidenceAcceptance {
    std::string receiptHash;
    friend bool operator==(const TrustedSyncEvidenceAcceptance&, const TrustedSyncEvidenceAcceptance&) = default;
};

struct TrustedSyncPublicationPage {
    std::vector<TrustedSyncPublicationOutboxEntry> entries;
    std::optional<std::string> nextCursor;
};

struct TrustedSyncControlResult {
    std::string receiptHash;
    Bytes encryptedResult;
    std::string encryptedResultHash;
    friend bool operator==(const TrustedSyncControlResult&, const TrustedSyncControlResult&) = default;
};

}  // namespace orvel::trusted_ipc
