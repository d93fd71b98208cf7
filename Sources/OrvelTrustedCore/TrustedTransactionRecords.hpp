#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"

namespace orvel::trusted_core {

// The records that carry a change of the published view from request to
// commit: the prepared transaction, the published-view pointer, and what
// preparing, admitting and recovering hand back. Decoders check required keys,
// JSON types and the raw values of `TrustedTransactionKind` and
// `TrustedMutationKind` only (platform::json::JsonError otherwise); an absent
// optional field is left out of the encoded object, never null. Hash formats,
// the pointer's sequence and the bindings between the records are checked by
// the operations that read them.

// Which writer prepared a transaction. Written in JSON as its raw value.
enum class TrustedTransactionKind { mutation, publication };

// "mutation" or "publication".
std::string_view rawValue(TrustedTransactionKind kind) noexcept;
// The kind whose raw value is exactly `raw`, or nothing.
std::optional<TrustedTransactionKind> transactionKindFromRawValue(std::string_view raw) noexcept;

Json toJson(TrustedTransactionKind kind);
// Throws platform::json::JsonError (wrongType) unless the value is the string
// "mutation" or "publication".
TrustedTransactionKind transactionKindFromJson(const JsonView& view);

// "transactions/<transactionID>/record.json", written once before the
// transaction is marked prepared.
struct TrustedTransactionRecord {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::int64_t maximumFileBytes = 32768;  // read limit of the file

    std::int64_t version = schemaVersion;
    TrustedTransactionKind kind = TrustedTransactionKind::mutation;
    std::string transactionID;  // the request's transaction locator, also the directory name
    std::string requestID;
    std::string requestHash;
    std::optional<std::string> oldViewHash;  // absent when nothing was published
    std::string newViewHash;
    std::string newRouteHash;
    std::optional<std::string> eventHash;  // the appended event; absent for a publication
    std::string checkpointHash;  // of the new route's overlay
    std::string recordHash;

    Json toJson() const;
    static TrustedTransactionRecord fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedTransactionRecord& record);
    friend bool operator==(const TrustedTransactionRecord&, const TrustedTransactionRecord&) = default;
};

// "published-view.json" at the store root, replaced on every publication.
struct TrustedPublishedPointer {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::int64_t maximumFileBytes = 16384;  // read limit of the file

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::int64_t sequence = 1;  // at least 1
    std::string viewHash;
    std::optional<std::string> previousViewHash;  // absent for the first pointer
    std::string pointerHash;

    Json toJson() const;
    static TrustedPublishedPointer fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedPublishedPointer& record);
    friend bool operator==(const TrustedPublishedPointer&, const TrustedPublishedPointer&) = default;
};

// What preparing a publication returns, and what its replay returns again.
struct TrustedPreparedPublication {
    std::string transactionID;
    std::string requestID;
    std::optional<std::string> oldViewHash;  // absent when nothing was published
    TrustedViewReceipt newView;
    TrustedOverlayRouteReceipt newRoute;

    Json toJson() const;
    static TrustedPreparedPublication fromJson(const JsonView& view);
    friend bool operator==(const TrustedPreparedPublication&, const TrustedPreparedPublication&) = default;
};

// The input of a direct mutation; a value in memory, never coded.
struct TrustedMutationRequest {
    std::string requestID;
    std::string expectedViewHash;
    std::string expectedRouteHash;
    TrustedMutationKind kind = TrustedMutationKind::createDirectory;
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::optional<std::string> name;
    std::optional<std::string> replacedLogicalID;
    std::optional<Bytes> bytes;  // a created or modified file's content
    std::vector<TrustedItemPrecondition> preconditions;
    std::optional<TrustedNodeMetadata> metadata;  // absent: derived by admission

    friend bool operator==(const TrustedMutationRequest&, const TrustedMutationRequest&) = default;
};

// What admitting a direct mutation returns. The store does not write it; it
// has a JSON form for callers that keep or send it.
struct TrustedMutationAdmissionReceipt {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string requestID;
    std::string transactionID;
    std::string oldViewHash;
    std::string newViewHash;
    std::string eventHash;
    std::string checkpointHash;
    bool replayed = false;  // rebuilt from an earlier committed admission

    Json toJson() const;
    static TrustedMutationAdmissionReceipt fromJson(const JsonView& view);
    friend bool operator==(const TrustedMutationAdmissionReceipt&, const TrustedMutationAdmissionReceipt&) = default;
};

// What recovery returns; never coded.
struct TrustedRecoveryResult {
    std::int64_t inspected = 0;
    std::int64_t committed = 0;
    std::int64_t aborted = 0;
    std::optional<std::string> currentViewHash;  // absent when nothing is published

    friend bool operator==(const TrustedRecoveryResult&, const TrustedRecoveryResult&) = default;
};

}  // namespace orvel::trusted_core
