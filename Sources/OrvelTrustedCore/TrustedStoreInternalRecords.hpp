#pragma once

// Records private to the store: the preimages whose digests name a
// generation and its authority nodes, and the store's identity file. Only the
// store and its tests include this header.

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/GenesisImportIdentities.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/HistoryIdentities.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/LeaseIdentities.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/ParityIdentities.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/ProjectionIdentities.hpp"
#include "OrvelTrustedCore/TrustedStoreInternal/WriteAssemblyIdentities.hpp"

namespace orvel::trusted_core::internal {

// The preimage of a generation ID: the receipt without its generation ID.
struct GenerationIdentity {
    std::int64_t version = TrustedGenerationReceipt::schemaVersion;
    std::string checkoutID;
    std::string sourceRef;
    std::int64_t sourceEpoch = 0;
    std::string semanticCommitID;
    std::int64_t inventoryCount = 0;
    std::string inventoryDigest;
    std::string manifestDigest;

    Json toJson() const;
    static GenerationIdentity fromJson(const JsonView& view);
    // The canonical text (TrustedCanonicalText.hpp); with `generationID`,
    // that of the generation's receipt.
    void writeCanonical(TrustedCanonicalWriter& writer, const std::string* generationID = nullptr) const;
    friend bool operator==(const GenerationIdentity&, const GenerationIdentity&) = default;

    // The generation ID, also the name of the generation's directory.
    std::string digest() const;
};

// "identity.json" at the store root, written once and compared on every opening.
struct StoreIdentity {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr const char* schemaFormat = "trusted-view-store-v1";

    std::int64_t version = schemaVersion;
    std::string checkoutID;
    std::string format = schemaFormat;

    Json toJson() const;
    static StoreIdentity fromJson(const JsonView& view);
    friend bool operator==(const StoreIdentity&, const StoreIdentity&) = default;
};

// The preimage of a root logical ID; only ever encoded.
struct TrustedSharedRootLogicalIdentity {
    std::int64_t version = 1;
    std::string purpose = "combined-root";
    std::string checkoutID;

    Json toJson() const;
};

// The preimage of an item version; only ever encoded. Unlike the stored
// records it writes a missing value as null: every key is always present.
struct TrustedSharedAuthorityNodeVersionIdentity {
    std::int64_t version = 1;
    std::string logicalID;
    std::optional<std::string> parentLogicalID;
    std::optional<std::string> parentItemVersion;
    std::string path;
    std::string name;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::optional<std::string> contentDigest;
    TrustedNodeMetadata metadata;

    Json toJson() const;
    // The same canonical text, member by member (TrustedCanonicalText.hpp).
    void writeCanonical(TrustedCanonicalWriter& writer) const;
    // The text of the identity of these values, without copying them.
    // An absent parent, parent version or content digest is a null pointer.
    static void writeCanonical(TrustedCanonicalWriter& writer, std::int64_t version, const std::string& logicalID,
                               const std::string* parentLogicalID, const std::string* parentItemVersion,
                               const std::string& path, const std::string& name, TrustedNodeKind kind,
                               const std::string* contentDigest, const TrustedNodeMetadata& metadata);
};

}  // namespace orvel::trusted_core::internal
