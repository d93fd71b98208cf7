#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"

namespace orvel::trusted_core {

// One entry below the root of a supported namespace: where it sits, its
// identity, kind, size and content digest. Built and decoded without checks;
// `TrustedSupportedNamespaceInventoryHasher::validate` checks one record, the
// hasher the whole inventory.
struct TrustedSupportedNamespaceRecord {
    static constexpr std::int64_t schemaVersion = 1;
    static constexpr std::int64_t maximumPathBytes = 32768;
    static constexpr std::int64_t maximumPathComponents = 128;
    static constexpr std::int64_t maximumComponentBytes = 255;
    static constexpr std::uint64_t maximumFileBytes = 536870912;
    static constexpr std::int64_t maximumRecords = 100000;

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string path;
    std::string logicalID;
    std::string parentLogicalID;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::uint64_t byteCount = 0;
    std::optional<std::string> contentSHA256;

    // Keys exactly as the field names; `contentSHA256` is left out when absent.
    Json toJson() const;
    // Every key but `contentSHA256` is required; a `contentSHA256` of null is
    // refused (an absent digest is written by leaving the key out).
    static TrustedSupportedNamespaceRecord fromJson(const JsonView& view);

    friend bool operator==(const TrustedSupportedNamespaceRecord&, const TrustedSupportedNamespaceRecord&) = default;
};

// The permission mode and timestamps of one namespace entry.
struct TrustedSupportedNamespaceMetadataRecord {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string path;
    std::string logicalID;
    TrustedNodeKind kind = TrustedNodeKind::directory;
    std::uint32_t mode = 0;
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;

    Json toJson() const;
    static TrustedSupportedNamespaceMetadataRecord fromJson(const JsonView& view);

    friend bool operator==(const TrustedSupportedNamespaceMetadataRecord&,
                           const TrustedSupportedNamespaceMetadataRecord&) = default;
};

// A refusal of a namespace record or inventory. `invalidRecord` carries one of
// the reasons "path", "path components", "logical identity", "file digest",
// "directory payload", "top-level parent", "parent relationship".
class TrustedSupportedNamespaceInventoryError : public std::runtime_error {
public:
    enum class Case { invalidRecord, outOfOrder, duplicatePath, duplicateLogicalID, alreadyFinalized };

    static TrustedSupportedNamespaceInventoryError invalidRecord(std::string reason) {
        return {Case::invalidRecord, std::move(reason)};
    }
    static TrustedSupportedNamespaceInventoryError of(Case c) { return {c, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& reason() const noexcept { return reason_; }
    // "invalidRecord(path)", "outOfOrder", ...
    std::string rendered() const;

    friend bool operator==(const TrustedSupportedNamespaceInventoryError& a,
                           const TrustedSupportedNamespaceInventoryError& b) noexcept {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

private:
    TrustedSupportedNamespaceInventoryError(Case c, std::string reason);
    Case case_;
    std::string reason_;
};

// A refusal of a metadata record or inventory. `invalidRecord` carries
// "file mode" or "directory mode".
class TrustedSupportedNamespaceMetadataInventoryError : public std::runtime_error {
public:
    enum class Case { invalidRecord, coverageMismatch, alreadyFinalized };

    static TrustedSupportedNamespaceMetadataInventoryError invalidRecord(std::string reason) {
        return {Case::invalidRecord, std::move(reason)};
    }
    static TrustedSupportedNamespaceMetadataInventoryError of(Case c) { return {c, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& reason() const noexcept { return reason_; }
    std::string rendered() const;

    friend bool operator==(const TrustedSupportedNamespaceMetadataInventoryError& a,
                           const TrustedSupportedNamespaceMetadataInventoryError& b) noexcept {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

private:
    TrustedSupportedNamespaceMetadataInventoryError(Case c, std::string reason);
    Case case_;
    std::string reason_;
};

// Bounds on component depth (the number of components of a path: the root
// has depth 0, a top-level entry 1).
struct TrustedSupportedNamespaceDepthPolicy {
    TrustedSupportedNamespaceDepthPolicy() = delete;

    // Returns when 0 <= depth <= 128; else throws invalidRecord("path components").
    static void validate(std::int64_t componentDepth);
    // depth + 1 when that stays within 0...128; else throws
    // invalidRecord("path components").
    static std::int64_t childDepth(std::int64_t componentDepth);
};

}  // namespace orvel::trusted_core
