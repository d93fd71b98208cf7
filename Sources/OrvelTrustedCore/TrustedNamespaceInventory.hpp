#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core {

namespace namespace_inventory_detail {

// The count and digest of a hashed inventory; `Tag` keeps the namespace and
// the metadata summary apart as types.
template <typename Tag>
struct Summary {
    static constexpr std::int64_t schemaVersion = 1;

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::int64_t count = 0;
    std::string digest;  // 64 lowercase hexadecimal digits

    Json toJson() const { return Json{{"schemaVersion", version}, {"count", count}, {"digest", digest}}; }
    static Summary fromJson(const JsonView& view) {
        Summary summary;
        summary.version = view.int64("schemaVersion");
        summary.count = view.int64("count");
        summary.digest = view.string("digest");
        return summary;
    }

    friend bool operator==(const Summary&, const Summary&) = default;
};

struct NamespaceTag;
struct MetadataTag;

using Identity = std::array<std::uint8_t, 32>;

// The hash by which a logical identity ("item:" and 64 digits) is kept in an
// `IdentitySet`, taken from its digits so that a record can be looked up
// before its identity is decoded.
std::uint64_t identityHash(std::string_view logicalID) noexcept;

// A set of logical identities, as their 32 digest bytes: an open-addressed
// table of indices, each slot keeping the high half of its identity's hash
// beside the index, so that a probe reads an identity only when that half
// matches. A slot's place follows from that half alone, so the table grows
// without hashing any identity again.
class IdentitySet {
public:
    void reserve(std::size_t count);
    // False when the identity is already present; `hash` is its `identityHash`.
    bool insert(const Identity& identity, std::uint64_t hash);
    // Brings the slot where a probe for `hash` starts into the cache.
    void prefetch(std::uint64_t hash) const noexcept;

private:
    std::size_t home(std::uint64_t slot) const noexcept;
    void rebuild(std::size_t slotCount);

    std::vector<Identity> identities_;
    std::vector<std::uint64_t> slots_;
    unsigned shift_ = 64;  // 64 - log2 of the slot count
};

// Appends length-prefixed items (a 64-bit big-endian byte count, then the
// bytes) to a running SHA-256, through one fixed buffer handed to the digest
// whenever the next item does not fit, so that small items do not each cost
// a digest update.
class ItemWriter {
public:
    explicit ItemWriter(std::string_view domain);
    void append(std::string_view item);
    void appendDecimal(std::uint64_t value);
    // Hexadecimal digest of everything appended.
    std::string finish();

private:
    void flush();

    platform::crypto::Sha256 sha_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

// The rules of a namespace inventory over records fed in canonical path
// order: each record valid on its own, paths strictly increasing, identities
// unique, parents listed before their children as directories. Keeps no
// digest; discard it after its first error.
class InventoryChecker {
public:
    // Room for `count` records without growing.
    void reserve(std::size_t count);
    // Throws TrustedSupportedNamespaceInventoryError.
    void accept(const TrustedSupportedNamespaceRecord& record);
    // Warms the cache for a record that is to be accepted soon.
    void prefetch(const TrustedSupportedNamespaceRecord& record) const noexcept;

private:
    // An accepted path that is a prefix (as bytes) of the last accepted one.
    struct Prefix {
        std::size_t length;
        std::array<char, 64> digits;  // of its logical identity
        TrustedNodeKind kind;
    };

    bool hasPrevious_ = false;
    std::string previousPath_;
    // Every accepted path that is a prefix of `previousPath_`, shortest
    // first. Since accepted paths only increase, a path that is a prefix of
    // the next one is a prefix of every path accepted between them, so a
    // parent accepted earlier is always found here.
    std::vector<Prefix> prefixes_;
    IdentitySet logicalIDs_;
};

}  // namespace namespace_inventory_detail

using TrustedSupportedNamespaceInventorySummary =
    namespace_inventory_detail::Summary<namespace_inventory_detail::NamespaceTag>;
using TrustedSupportedNamespaceMetadataSummary =
    namespace_inventory_detail::Summary<namespace_inventory_detail::MetadataTag>;

// Hashes namespace records given in canonical path order and enforces the
// inventory's rules: order, unique paths and identities, parents listed before
// their children as directories. One owner; discard it after its first error.
class TrustedSupportedNamespaceInventoryHasher final {
public:
    static constexpr std::string_view domain = "quillbank-supported-namespace-inventory-v1";

    TrustedSupportedNamespaceInventoryHasher();

    // Throws TrustedSupportedNamespaceInventoryError.
    void update(const TrustedSupportedNamespaceRecord& record);
    // Throws alreadyFinalized when called a second time.
    TrustedSupportedNamespaceInventorySummary finalize();

    // A fresh hasher over `records` in the given order (they are not sorted).
    static TrustedSupportedNamespaceInventorySummary summarize(std::span<const TrustedSupportedNamespaceRecord> records);

    // Checks one record on its own; throws invalidRecord with the reason of the
    // first failing block.
    static void validate(const TrustedSupportedNamespaceRecord& record);
    // Whether `a`'s path precedes `b`'s: bytewise as unsigned values, a proper
    // prefix first; equal paths are not ordered.
    static bool canonicalPathOrder(const TrustedSupportedNamespaceRecord& a, const TrustedSupportedNamespaceRecord& b);
    static bool canonicalPathOrder(std::string_view a, std::string_view b) noexcept;
    // "item:" and 64 digits 0-9 or a-f.
    static bool isLogicalID(std::string_view text) noexcept;
    // 64 digits 0-9 or a-f.
    static bool isHash(std::string_view text) noexcept;

private:
    namespace_inventory_detail::InventoryChecker checker_;
    namespace_inventory_detail::ItemWriter writer_;
    std::int64_t count_ = 0;
    bool finalized_ = false;
};

// Hashes the metadata of namespace records, each beside the record it
// describes. Checks no order or duplicates of its own: `summarize` takes them
// from the namespace records.
class TrustedSupportedNamespaceMetadataInventoryHasher final {
public:
    static constexpr std::string_view domain = "quillbank-supported-namespace-metadata-v1";

    TrustedSupportedNamespaceMetadataInventoryHasher();

    // Throws TrustedSupportedNamespaceInventoryError from validating `record`,
    // else TrustedSupportedNamespaceMetadataInventoryError.
    void update(const TrustedSupportedNamespaceMetadataRecord& metadata, const TrustedSupportedNamespaceRecord& record);
    TrustedSupportedNamespaceMetadataSummary finalize();

    // Summarises `records` first (its errors pass through), then pairs
    // `metadata` with them by position.
    static TrustedSupportedNamespaceMetadataSummary summarize(
        std::span<const TrustedSupportedNamespaceMetadataRecord> metadata,
        std::span<const TrustedSupportedNamespaceRecord> records);

    // Whether `mode`, as a whole 32-bit value, is allowed for `kind`.
    static bool isAllowedMode(TrustedNodeKind kind, std::uint32_t mode) noexcept;

private:
    // `update` for a record already validated: the refusal of the pair, or
    // none after appending it.
    std::optional<TrustedSupportedNamespaceMetadataInventoryError> append(
        const TrustedSupportedNamespaceMetadataRecord& metadata, const TrustedSupportedNamespaceRecord& record);

    namespace_inventory_detail::ItemWriter writer_;
    std::int64_t count_ = 0;
    bool finalized_ = false;
};

}  // namespace orvel::trusted_core
