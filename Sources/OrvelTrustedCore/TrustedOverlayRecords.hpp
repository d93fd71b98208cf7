#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedViewStoreLimits.hpp"

namespace orvel::trusted_core {

// The records that describe a view: a base generation plus an ordered log of
// mutations (an overlay, sealed by its checkpoint), the route that binds a
// sealed overlay to its checkout and parent route, and the view that binds a
// generation to a route. Decoders check required keys, JSON types and the raw
// values of `TrustedMutationKind` only (platform::json::JsonError otherwise);
// an absent optional field is left out of the encoded object, never null.
// Hashes, counts, versions and the bindings between the records are checked
// by the operations that read them.

// What one mutation does. Written in JSON as its raw value.
enum class TrustedMutationKind {
    createDirectory,
    createFile,
    modifyFile,
    rename,
    delete_,  // raw value "delete"
};

// "createDirectory", "createFile", "modifyFile", "rename" or "delete".
std::string_view rawValue(TrustedMutationKind kind) noexcept;
// The kind whose raw value is exactly `raw`, or nothing.
std::optional<TrustedMutationKind> mutationKindFromRawValue(std::string_view raw) noexcept;

Json toJson(TrustedMutationKind kind);
// Throws platform::json::JsonError (wrongType) unless the value is one of the
// five raw values.
TrustedMutationKind mutationKindFromJson(const JsonView& view);

// A condition on one node of the view a mutation is applied to: with an
// expected version the node must exist with exactly that item version;
// without one no node with the logical ID may exist.
struct TrustedItemPrecondition {
    std::string logicalID;
    std::optional<std::string> expectedVersion;

    Json toJson() const;
    static TrustedItemPrecondition fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedItemPrecondition& precondition);
    friend bool operator==(const TrustedItemPrecondition&, const TrustedItemPrecondition&) = default;
};

// One mutation as an overlay event stores it. Which optional fields a kind
// carries is the business of the mutation builder and applier.
struct TrustedPersistedMutation {
    TrustedMutationKind kind = TrustedMutationKind::createDirectory;
    std::string logicalID;
    std::optional<std::string> parentLogicalID;  // a created node's parent, a rename's destination
    std::optional<std::string> name;
    std::optional<std::string> replacedLogicalID;  // written under "replacedLogicalID", with a capital "ID"
    std::optional<std::string> contentDigest;
    std::optional<TrustedContentReference> contentReference;
    std::optional<std::int64_t> size;
    std::optional<std::string> resultingItemVersion;
    std::vector<TrustedItemPrecondition> preconditions;
    std::optional<TrustedNodeMetadata> metadata;

    Json toJson() const;
    static TrustedPersistedMutation fromJson(const JsonView& view);
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedPersistedMutation& mutation);
    friend bool operator==(const TrustedPersistedMutation&, const TrustedPersistedMutation&) = default;
};

// One line of an overlay's "events.jsonl".
struct TrustedOverlayEvent {
    // An event appended by direct mutation admission.
    static constexpr std::int64_t admissionVersion = 1;
    // An event appended by the projection transaction engine (mutation,
    // truncation, assembled write).
    static constexpr std::int64_t projectionVersion = 2;

    // The most bytes an overlay's "events.jsonl" is read with: 4096 per
    // permitted operation, at least 1024. Throws
    // TrustedViewStoreError::limitExceeded("record bytes") when that product
    // has no signed 64-bit value (an operation limit outside -2^51 ... 2^51 - 1).
    static std::int64_t maximumLogBytes(const TrustedViewStoreLimits& limits);

    std::int64_t version = admissionVersion;
    std::int64_t sequence = 1;  // from 1
    std::string requestID;
    std::string requestHash;
    TrustedPersistedMutation operation;
    std::optional<std::string> previousEventHash;  // absent for sequence 1
    std::string eventHash;

    Json toJson() const;
    static TrustedOverlayEvent fromJson(const JsonView& view);
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedOverlayEvent& event);
    friend bool operator==(const TrustedOverlayEvent&, const TrustedOverlayEvent&) = default;
};

// "checkpoint.json" of an overlay directory: the overlay's seal, counting and
// digesting its event log.
struct TrustedOverlayCheckpointReceipt {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::int64_t maximumFileBytes = 16384;  // read limit of the file

    std::int64_t version = schemaVersion;
    std::string overlayID;  // a lowercase canonical UUID, the overlay's directory name
    std::string baseGenerationID;
    std::int64_t epoch = 0;  // written equal to `operationCount`
    std::int64_t operationCount = 0;
    std::optional<std::string> finalEventHash;  // absent for an overlay without events
    std::string operationsDigest;  // SHA-256 of the exact bytes of "events.jsonl"
    std::string checkpointHash;

    Json toJson() const;
    static TrustedOverlayCheckpointReceipt fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedOverlayCheckpointReceipt& record);
    friend bool operator==(const TrustedOverlayCheckpointReceipt&, const TrustedOverlayCheckpointReceipt&) = default;

    // The lowercase hexadecimal SHA-256 of an event log's bytes: the canonical
    // JSON of each event followed by one line feed, in sequence order.
    static std::string operationsDigestOf(const std::vector<TrustedOverlayEvent>& events);
};

// "routes/<routeHash>.json": a sealed overlay bound to the checkout and to the
// route it was derived from.
struct TrustedOverlayRouteReceipt {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::int64_t maximumFileBytes = 32768;  // read limit of the file

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    TrustedOverlayCheckpointReceipt overlay;  // the whole checkpoint, its hash included
    std::optional<std::string> parentRouteHash;  // absent when derived from no view
    std::string routeHash;

    Json toJson() const;
    static TrustedOverlayRouteReceipt fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedOverlayRouteReceipt& record);
    friend bool operator==(const TrustedOverlayRouteReceipt&, const TrustedOverlayRouteReceipt&) = default;
};

// "views/<viewHash>.json": a generation bound to a route and to the view it
// was derived from.
struct TrustedViewReceipt {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::int64_t maximumFileBytes = 32768;  // read limit of the file

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string generationID;  // the route's base generation
    std::string overlayRouteHash;
    std::string overlayCheckpointHash;  // the route's checkpoint hash
    std::optional<std::string> parentViewHash;
    std::string viewHash;

    Json toJson() const;
    static TrustedViewReceipt fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedViewReceipt& record);
    friend bool operator==(const TrustedViewReceipt&, const TrustedViewReceipt&) = default;
};

}  // namespace orvel::trusted_core
