#pragma once

// The preimages whose digests name and seal the store's history: node
// versions, overlay events and checkpoints, routes, views, the published
// pointer, transactions and their locators, and the requests and results of
// mutations and publications. Each digest is the lowercase hexadecimal
// SHA-256 of the record's canonical JSON, with nothing else hashed alongside:
// the key set and, where there is one, `version` keep the digests apart. A
// stored record is its identity plus its own hash field; `of` rebuilds the
// identity from it, `sealed` makes the record with the identity's digest and
// `sealedAs` the record with a given (stored) hash.
// Nothing here validates a value: a wrong value only gives another digest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"
#include "OrvelTrustedCore/TrustedTransactionRecords.hpp"

namespace orvel::trusted_core::internal {

// A list of preconditions as a JSON array, in list order, and back; the
// decoder throws platform::json::JsonError unless the value is an array of
// precondition objects.
Json preconditionsJson(const std::vector<TrustedItemPrecondition>& preconditions);
std::vector<TrustedItemPrecondition> preconditionsFromJson(const JsonView& view);

// The content-derived item version an entry of a generation input receives
// before the generation's nodes are given their authority item versions.
// Carries no version field.
struct NodeVersionIdentity {
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::int64_t size = 0;
    std::optional<std::string> contentDigest;
    TrustedNodeMetadata metadata;

    Json toJson() const;
    static NodeVersionIdentity fromJson(const JsonView& view);
    friend bool operator==(const NodeVersionIdentity&, const NodeVersionIdentity&) = default;

    std::string digest() const;
};

// The preimage of an event's hash; the next event repeats it as its
// `previousEventHash`. Its version is the event's, so the same mutation hashes
// apart on the admission and projection paths.
struct OverlayEventIdentity {
    std::int64_t version = TrustedOverlayEvent::admissionVersion;
    std::int64_t sequence = 1;
    std::string requestID;
    std::string requestHash;
    TrustedPersistedMutation operation;
    std::optional<std::string> previousEventHash;

    Json toJson() const;
    static OverlayEventIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `eventHash`, that
    // of the event the identity seals, whose one further member it is.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* eventHash = nullptr) const;
    static bool readCanonical(TrustedCanonicalReader& reader, OverlayEventIdentity& identity);
    friend bool operator==(const OverlayEventIdentity&, const OverlayEventIdentity&) = default;

    std::string digest() const;
    static OverlayEventIdentity of(const TrustedOverlayEvent& event);
    TrustedOverlayEvent sealed() const;
    TrustedOverlayEvent sealedAs(std::string hash) const;
};

// The preimage of a checkpoint's hash.
struct OverlayCheckpointIdentity {
    std::int64_t version = TrustedOverlayCheckpointReceipt::schemaVersion;
    std::string overlayID;
    std::string baseGenerationID;
    std::int64_t epoch = 0;
    std::int64_t operationCount = 0;
    std::optional<std::string> finalEventHash;
    std::string operationsDigest;

    Json toJson() const;
    static OverlayCheckpointIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `seal`, that of
    // the record the identity seals, whose one further member it is.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal = nullptr) const;
    friend bool operator==(const OverlayCheckpointIdentity&, const OverlayCheckpointIdentity&) = default;

    std::string digest() const;
    static OverlayCheckpointIdentity of(const TrustedOverlayCheckpointReceipt& checkpoint);
    TrustedOverlayCheckpointReceipt sealed() const;
    TrustedOverlayCheckpointReceipt sealedAs(std::string hash) const;
};

// The preimage of a route's hash; the embedded checkpoint keeps its own hash.
struct OverlayRouteIdentity {
    std::int64_t version = TrustedOverlayRouteReceipt::schemaVersion;
    std::string checkoutID;
    TrustedOverlayCheckpointReceipt overlay;
    std::optional<std::string> parentRouteHash;

    Json toJson() const;
    static OverlayRouteIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `seal`, that of
    // the record the identity seals, whose one further member it is.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal = nullptr) const;
    friend bool operator==(const OverlayRouteIdentity&, const OverlayRouteIdentity&) = default;

    std::string digest() const;
    static OverlayRouteIdentity of(const TrustedOverlayRouteReceipt& route);
    TrustedOverlayRouteReceipt sealed() const;
    TrustedOverlayRouteReceipt sealedAs(std::string hash) const;
};

// The preimage of a view's hash.
struct ViewIdentity {
    std::int64_t version = TrustedViewReceipt::schemaVersion;
    std::string checkoutID;
    std::string generationID;
    std::string overlayRouteHash;
    std::string overlayCheckpointHash;
    std::optional<std::string> parentViewHash;

    Json toJson() const;
    static ViewIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `seal`, that of
    // the record the identity seals, whose one further member it is.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal = nullptr) const;
    friend bool operator==(const ViewIdentity&, const ViewIdentity&) = default;

    std::string digest() const;
    static ViewIdentity of(const TrustedViewReceipt& receipt);
    TrustedViewReceipt sealed() const;
    TrustedViewReceipt sealedAs(std::string hash) const;
};

// The preimage of the published pointer's hash.
struct PointerIdentity {
    std::int64_t version = TrustedPublishedPointer::schemaVersion;
    std::string checkoutID;
    std::int64_t sequence = 1;
    std::string viewHash;
    std::optional<std::string> previousViewHash;

    Json toJson() const;
    static PointerIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `seal`, that of
    // the record the identity seals, whose one further member it is.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal = nullptr) const;
    friend bool operator==(const PointerIdentity&, const PointerIdentity&) = default;

    std::string digest() const;
    static PointerIdentity of(const TrustedPublishedPointer& pointer);
    TrustedPublishedPointer sealed() const;
    TrustedPublishedPointer sealedAs(std::string hash) const;
};

// The preimage of a transaction ID, the name of the transaction's directory.
// It covers the checkout and the request ID only, so a repeated request finds
// the transaction its first attempt created.
struct TransactionLocatorIdentity {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string requestID;

    Json toJson() const;
    static TransactionLocatorIdentity fromJson(const JsonView& view);
    // The canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    friend bool operator==(const TransactionLocatorIdentity&, const TransactionLocatorIdentity&) = default;

    std::string digest() const;
};

// The preimage of a transaction record's hash: the record without it.
struct TransactionIdentity {
    std::int64_t version = TrustedTransactionRecord::schemaVersion;
    TrustedTransactionKind kind = TrustedTransactionKind::mutation;
    std::string transactionID;
    std::string requestID;
    std::string requestHash;
    std::optional<std::string> oldViewHash;
    std::string newViewHash;
    std::string newRouteHash;
    std::optional<std::string> eventHash;
    std::string checkpointHash;

    Json toJson() const;
    static TransactionIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `seal`, that of
    // the record the identity seals, whose one further member it is.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* seal = nullptr) const;
    friend bool operator==(const TransactionIdentity&, const TransactionIdentity&) = default;

    std::string digest() const;
    static TransactionIdentity of(const TrustedTransactionRecord& record);
    TrustedTransactionRecord sealed() const;
    TrustedTransactionRecord sealedAs(std::string hash) const;
};

// The preimage of a direct mutation's request hash. It covers the digest and
// length of the request's bytes but not the bytes. No version field.
struct MutationRequestIdentity {
    std::string requestID;
    std::string expectedViewHash;
    std::string expectedRouteHash;
    TrustedMutationKind kind = TrustedMutationKind::createDirectory;
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::optional<std::string> name;
    std::optional<std::string> replacedLogicalID;  // written under "replacedLogicalID"
    std::optional<std::string> contentDigest;  // absent when the request has no bytes
    std::optional<std::int64_t> size;  // absent when the request has no bytes
    std::vector<TrustedItemPrecondition> preconditions;  // sorted by logical ID
    std::optional<TrustedNodeMetadata> metadata;

    Json toJson() const;
    static MutationRequestIdentity fromJson(const JsonView& view);
    // The canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    friend bool operator==(const MutationRequestIdentity&, const MutationRequestIdentity&) = default;

    std::string digest() const;
    // The request's fields as they are, its bytes replaced by their SHA-256
    // and count, its preconditions stably sorted by logical ID. Validating
    // the request is the normaliser's work, not this.
    static MutationRequestIdentity of(const TrustedMutationRequest& request);
};

// The preimage of the item version a mutation gives a node. No version field.
struct MutationResultIdentity {
    std::string requestHash;
    std::optional<std::string> priorVersion;  // absent for a created node
    std::optional<std::string> contentDigest;
    std::optional<std::string> parentLogicalID;
    std::string name;
    std::optional<TrustedNodeMetadata> metadata;

    Json toJson() const;
    static MutationResultIdentity fromJson(const JsonView& view);
    // The canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    friend bool operator==(const MutationResultIdentity&, const MutationResultIdentity&) = default;

    std::string digest() const;
};

// The preimage of a publication's request hash: its four parameters, the
// expectations unchanged. No version field.
struct PublicationRequestIdentity {
    std::string requestID;
    std::optional<std::string> expectedViewHash;
    std::optional<std::string> expectedRouteHash;
    std::string targetGenerationID;

    Json toJson() const;
    static PublicationRequestIdentity fromJson(const JsonView& view);
    // The canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    friend bool operator==(const PublicationRequestIdentity&, const PublicationRequestIdentity&) = default;

    std::string digest() const;
};

}  // namespace orvel::trusted_core::internal
