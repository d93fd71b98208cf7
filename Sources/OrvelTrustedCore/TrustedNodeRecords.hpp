#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"

namespace orvel::trusted_core {

// The records of one stored node and one sealed generation. Decoders check
// required keys and JSON types only (platform::json::JsonError otherwise); an
// absent optional field is left out of the encoded object, never null. Every
// value rule is checked by the operation that reads the record.

struct TrustedNodeMetadata {
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;

    Json toJson() const;
    static TrustedNodeMetadata fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedNodeMetadata& metadata);
    friend bool operator==(const TrustedNodeMetadata&, const TrustedNodeMetadata&) = default;

    // The values a stored node may carry: an inode in 2 ... 2^53 - 1, a mode
    // within 0777, and times in 0 ... 2^53 - 1 with the modification no
    // earlier than the creation.
    bool inSupportedRange() const;
};

// A node as reads return it: the stored node without its content reference.
struct TrustedNodeRecord {
    std::string logicalID;
    std::optional<std::string> parentLogicalID;  // absent for the root
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::int64_t size = 0;
    std::optional<std::string> contentDigest;
    std::string itemVersion;
    TrustedNodeMetadata metadata;

    Json toJson() const;
    static TrustedNodeRecord fromJson(const JsonView& view);
    friend bool operator==(const TrustedNodeRecord&, const TrustedNodeRecord&) = default;
};

// A node as a generation manifest stores it.
struct TrustedStoredGenerationNode {
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::int64_t size = 0;
    std::optional<std::string> contentDigest;
    std::optional<TrustedContentReference> contentReference;
    std::string itemVersion;
    TrustedNodeMetadata metadata;

    Json toJson() const;
    static TrustedStoredGenerationNode fromJson(const JsonView& view);
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedStoredGenerationNode& node);
    friend bool operator==(const TrustedStoredGenerationNode&, const TrustedStoredGenerationNode&) = default;

    // What a reader is handed of the node: all but its content reference.
    TrustedNodeRecord record() const;
};

// "manifest.json" of a generation directory.
struct TrustedGenerationManifest {
    static constexpr std::int64_t schemaVersion = 2;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string sourceRef;
    std::int64_t sourceEpoch = 0;
    std::string semanticCommitID;
    std::string inventoryDigest;  // SHA-256 of the canonical JSON array of `nodes`
    std::vector<TrustedStoredGenerationNode> nodes;

    Json toJson() const;
    static TrustedGenerationManifest fromJson(const JsonView& view);
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedGenerationManifest& manifest);
    friend bool operator==(const TrustedGenerationManifest&, const TrustedGenerationManifest&) = default;

    // The lowercase hexadecimal SHA-256 of the canonical JSON array of the nodes.
    static std::string inventoryDigestOf(const std::vector<TrustedStoredGenerationNode>& nodes);

    // The manifest whose exact canonical encoding `bytes` are, with the text
    // of its nodes array within them (the canonical JSON the inventory
    // digest covers); nothing when the bytes are not exactly one, and then
    // the general decoder tells why.
    struct WithInventoryText;
    static std::optional<WithInventoryText> decodeExactWithInventoryText(std::string_view bytes);
};

struct TrustedGenerationManifest::WithInventoryText {
    TrustedGenerationManifest manifest;
    std::string_view inventoryText;  // a view into the bytes decoded
};

// "receipt.json" of a generation directory, and what preparing one returns.
struct TrustedGenerationReceipt {
    static constexpr std::int64_t schemaVersion = 2;

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string generationID;
    std::string sourceRef;
    std::int64_t sourceEpoch = 0;
    std::string semanticCommitID;
    std::int64_t inventoryCount = 0;
    std::string inventoryDigest;
    std::string manifestDigest;

    Json toJson() const;
    static TrustedGenerationReceipt fromJson(const JsonView& view);
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    static bool readCanonical(TrustedCanonicalReader& reader, TrustedGenerationReceipt& record);
    friend bool operator==(const TrustedGenerationReceipt&, const TrustedGenerationReceipt&) = default;
};

// Inputs of generation preparation: values in memory, never coded.

struct TrustedGenerationEntryInput {
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::optional<Bytes> bytes;  // a file's content
    std::optional<TrustedNodeMetadata> metadata;  // preparing refuses an entry without it

    static TrustedGenerationEntryInput directory(std::string logicalID, std::optional<std::string> parentLogicalID,
                                                 std::string name, std::optional<TrustedNodeMetadata> metadata);
    static TrustedGenerationEntryInput file(std::string logicalID, std::string parentLogicalID, std::string name,
                                            Bytes bytes, std::optional<TrustedNodeMetadata> metadata);

    friend bool operator==(const TrustedGenerationEntryInput&, const TrustedGenerationEntryInput&) = default;
};

struct TrustedGenerationInput {
    std::string sourceRef;
    std::int64_t sourceEpoch = 0;
    std::string semanticCommitID;
    std::vector<TrustedGenerationEntryInput> entries;

    friend bool operator==(const TrustedGenerationInput&, const TrustedGenerationInput&) = default;
};

// An entry whose content is imported separately as objects of the given
// digest and size.
struct TrustedImportedGenerationEntryInput {
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::int64_t byteCount = 0;
    std::optional<std::string> contentDigest;
    TrustedNodeMetadata metadata;

    friend bool operator==(const TrustedImportedGenerationEntryInput&,
                           const TrustedImportedGenerationEntryInput&) = default;
};

struct TrustedImportedGenerationInput {
    std::string genesisClaimDigest;  // the claim of the genesis import it belongs to
    std::string sourceRef;
    std::int64_t sourceEpoch = 0;
    std::string semanticCommitID;
    std::vector<TrustedImportedGenerationEntryInput> entries;

    friend bool operator==(const TrustedImportedGenerationInput&, const TrustedImportedGenerationInput&) = default;
};

}  // namespace orvel::trusted_core
