#pragma once

#include <string>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"

namespace orvel::trusted_ipc {

// The request digests the replay ledger compares: lowercase hex SHA-256 of a
// plain ASCII domain followed by length-prefixed fields and big-endian words.
// The session fields of a request (session, request ID, sequence) never enter
// a digest, so a resent request digests the same.
struct TrustedSyncAgentReplayDigests {
    // "quillbank-sync-evidence-replay-v1", the request's five fields, then its
    // signed envelope.
    static std::string evidence(const TrustedSyncRemoteGenerationEvidenceRequest& request);
    // "quillbank-sync-receipt-replay-v1", the operation being served, then the
    // receipt's signed envelope.
    static std::string receipt(const TrustedSyncReceiptRequest& request, TrustedSyncAgentOperation operation);
    // "quillbank-publication-outbox-fetch-v1", repository, cursor (an absent
    // cursor as the empty text) and the two page limits.
    static std::string outboxFetch(const TrustedSyncPublicationOutboxRequest& request);

    // The envelope's fields in declaration order.
    static void append(const TrustedSyncEd25519Envelope& envelope, Bytes& buffer);
};

}  // namespace orvel::trusted_ipc
