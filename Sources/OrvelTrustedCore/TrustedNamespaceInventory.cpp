#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <stdexcept>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core {

namespace namespace_inventory_detail {

namespace {
// Flushed into the digest once it holds this much.
constexpr std::size_t flushBytes = 16384;
}  // namespace

ItemWriter::ItemWriter(std::string_view domain) {
    buffer_.reserve(flushBytes + 512);
    append(domain);
}

void ItemWriter::append(std::string_view item) {
    std::array<char, 8> prefix{};
    std::uint64_t length = item.size();
    for (int i = 7; i >= 0; --i) {
        prefix[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
        length >>= 8;
    }
    buffer_.append(prefix.data(), prefix.size());
    buffer_.append(item);
    if (buffer_.size() >= flushBytes) {
        sha_.update(std::string_view(buffer_));
        buffer_.clear();
    }
}

void ItemWriter::appendDecimal(std::uint64_t value) {
    std::array<char, 20> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    append(std::string_view(text.data(), static_cast<std::size_t>(result.ptr - text.data())));
}

namespace {

// Slots for `count` entries at most half full, a power of two.
std::size_t slotCountFor(std::size_t count) {
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    return slots;
}

std::uint64_t hashOf(std::string_view bytes) noexcept { return std::hash<std::string_view>{}(bytes); }

std::string_view viewOf(const Identity& identity) noexcept {
    return {reinterpret_cast<const char*>(identity.data()), identity.size()};
}

std::uint64_t slotValue(std::uint64_t hash, std::size_t index) {
    if (index >= 0xFFFFFFFFu) throw std::length_error("namespace inventory too large");
    return (hash & 0xFFFFFFFF00000000u) | (index + 1);
}

std::size_t indexOf(std::uint64_t slot) noexcept { return static_cast<std::size_t>((slot & 0xFFFFFFFFu) - 1); }

bool tagMatches(std::uint64_t slot, std::uint64_t hash) noexcept {
    return (slot & 0xFFFFFFFF00000000u) == (hash & 0xFFFFFFFF00000000u);
}

// Puts `value` into the first free slot from `hash` on.
void place(std::vector<std::uint64_t>& slots, std::uint64_t hash, std::uint64_t value) noexcept {
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = value;
}

// The slots of `entries` (each hashed by `hashOfEntry`) at `slotCount`.
template <typename Entries, typename HashOf>
std::vector<std::uint64_t> slotsFor(const Entries& entries, std::size_t slotCount, HashOf hashOfEntry) {
    std::vector<std::uint64_t> slots(slotCount, 0);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::uint64_t hash = hashOfEntry(entries[index]);
        place(slots, hash, slotValue(hash, index));
    }
    return slots;
}

}  // namespace

void IdentitySet::reserve(std::size_t count) {
    identities_.reserve(count);
    if (slots_.size() < slotCountFor(count)) {
        slots_ = slotsFor(identities_, slotCountFor(count), [](const Identity& id) { return hashOf(viewOf(id)); });
    }
}

void IdentitySet::grow() {
    slots_ = slotsFor(identities_, slotCountFor(std::max<std::size_t>(8, identities_.size() * 2)),
                      [](const Identity& id) { return hashOf(viewOf(id)); });
}

bool IdentitySet::insert(const Identity& identity) {
    if ((identities_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = hashOf(viewOf(identity));
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        if (tagMatches(slots_[slot], hash) && identities_[indexOf(slots_[slot])] == identity) return false;
    }
    slots_[slot] = slotValue(hash, identities_.size());
    identities_.push_back(identity);
    return true;
}

std::string ItemWriter::finish() {
    sha_.update(std::string_view(buffer_));
    buffer_.clear();
    return sha_.finalize().hex();
}

}  // namespace namespace_inventory_detail

namespace {

using Error = TrustedSupportedNamespaceInventoryError;
using MetadataError = TrustedSupportedNamespaceMetadataInventoryError;

constexpr std::array<bool, 256> lowerHexDigits = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = true;
    return table;
}();

bool isLowerHexDigits(std::string_view text) noexcept {
    bool all = true;
    for (const char c : text) all &= lowerHexDigits[static_cast<unsigned char>(c)];
    return all;
}

int hexValue(char c) noexcept { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The 32 bytes that the digits of a valid logical identity spell.
namespace_inventory_detail::Identity identityBytes(std::string_view logicalID) noexcept {
    namespace_inventory_detail::Identity bytes{};
    const std::string_view digits = logicalID.substr(5);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(hexValue(digits[2 * i]) * 16 + hexValue(digits[2 * i + 1]));
    }
    return bytes;
}

// What one pass over a path's bytes finds for the path and components blocks.
struct PathScan {
    bool nonAscii = false;
    bool nul = false;
    bool componentFault = false;  // an empty, "." or ".." or over-long component, a control, too many
};

PathScan scanPath(std::string_view path) noexcept {
    PathScan scan;
    std::int64_t components = 0;
    std::size_t start = 0;
    auto endComponent = [&](std::size_t end) {
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == ".." ||
            component.size() > static_cast<std::size_t>(TrustedSupportedNamespaceRecord::maximumComponentBytes) ||
            ++components > TrustedSupportedNamespaceRecord::maximumPathComponents) {
            scan.componentFault = true;
        }
        start = end + 1;
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte >= 0x80) {
            scan.nonAscii = true;
        } else if (byte == '/') {
            endComponent(i);
        } else if (byte < 0x20 || byte == 0x7F) {
            // Once the text is known to be well-formed UTF-8, these bytes are
            // exactly the scalars below U+0020 and U+007F.
            scan.componentFault = true;
            if (byte == 0) scan.nul = true;
        }
    }
    endComponent(path.size());
    return scan;
}

}  // namespace

// MARK: namespace hasher

TrustedSupportedNamespaceInventoryHasher::TrustedSupportedNamespaceInventoryHasher() : writer_(domain) {}

bool TrustedSupportedNamespaceInventoryHasher::isHash(std::string_view text) noexcept {
    return text.size() == 64 && isLowerHexDigits(text);
}

bool TrustedSupportedNamespaceInventoryHasher::isLogicalID(std::string_view text) noexcept {
    return text.size() == 69 && text.starts_with("item:") && isLowerHexDigits(text.substr(5));
}

bool TrustedSupportedNamespaceInventoryHasher::canonicalPathOrder(std::string_view a, std::string_view b) noexcept {
    // std::char_traits<char> compares as unsigned char, a shorter prefix first.
    return a.compare(b) < 0;
}

bool TrustedSupportedNamespaceInventoryHasher::canonicalPathOrder(const TrustedSupportedNamespaceRecord& a,
                                                                  const TrustedSupportedNamespaceRecord& b) {
    return canonicalPathOrder(std::string_view(a.path), std::string_view(b.path));
}

void TrustedSupportedNamespaceInventoryHasher::validate(const TrustedSupportedNamespaceRecord& record) {
    const std::string_view path = record.path;
    // Every failure of the path block gives the same reason: the length first
    // spares a scan of an over-long path.
    if (path.size() > static_cast<std::size_t>(TrustedSupportedNamespaceRecord::maximumPathBytes)) {
        throw Error::invalidRecord("path");
    }
    const PathScan scan = scanPath(path);
    // ASCII text is in every normalisation form; only other text needs ICU
    // (which also refuses ill-formed UTF-8).
    if (record.version != TrustedSupportedNamespaceRecord::schemaVersion || path.empty() ||
        (scan.nonAscii && !platform::unicode::isNFC(path)) || path.front() == '/' || scan.nul) {
        throw Error::invalidRecord("path");
    }
    if (scan.componentFault) throw Error::invalidRecord("path components");
    if (!isLogicalID(record.logicalID) || !(record.parentLogicalID == "root" || isLogicalID(record.parentLogicalID)) ||
        record.logicalID == record.parentLogicalID) {
        throw Error::invalidRecord("logical identity");
    }
    if (record.kind == TrustedNodeKind::file) {
        if (record.byteCount > TrustedSupportedNamespaceRecord::maximumFileBytes || !record.contentSHA256 ||
            !isHash(*record.contentSHA256)) {
            throw Error::invalidRecord("file digest");
        }
    } else if (record.byteCount != 0 || record.contentSHA256) {
        throw Error::invalidRecord("directory payload");
    }
}

void TrustedSupportedNamespaceInventoryHasher::update(const TrustedSupportedNamespaceRecord& record) {
    if (finalized_) throw Error::of(Error::Case::alreadyFinalized);
    validate(record);
    const std::string_view path = record.path;
    if (hasPrevious_ && !canonicalPathOrder(std::string_view(previousPath_), path)) {
        throw Error::of(path == previousPath_ ? Error::Case::duplicatePath : Error::Case::outOfOrder);
    }
    const auto identity = identityBytes(record.logicalID);
    // Strictly increasing paths cannot repeat, so no set of paths is kept.
    if (!logicalIDs_.insert(identity)) throw Error::of(Error::Case::duplicateLogicalID);

    // The prefixes of the previous path that are prefixes of this one too.
    const std::size_t common = hasPrevious_
        ? static_cast<std::size_t>(std::mismatch(previousPath_.begin(), previousPath_.end(), path.begin(), path.end()).first -
                                   previousPath_.begin())
        : 0;
    const auto kept = std::upper_bound(prefixes_.begin(), prefixes_.end(), common,
                                       [](std::size_t length, const Prefix& prefix) { return length < prefix.length; });
    const std::size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string_view::npos) {
        if (record.parentLogicalID != "root") throw Error::invalidRecord("top-level parent");
    } else {
        // A "root" parent never matches: only top-level entries name the root.
        const auto parent = std::lower_bound(prefixes_.begin(), kept, lastSlash,
                                             [](const Prefix& prefix, std::size_t length) { return prefix.length < length; });
        if (parent == kept || parent->length != lastSlash || record.parentLogicalID == "root" ||
            parent->identity != identityBytes(record.parentLogicalID) || parent->kind != TrustedNodeKind::directory) {
            throw Error::invalidRecord("parent relationship");
        }
    }

    prefixes_.erase(kept, prefixes_.end());
    prefixes_.push_back(Prefix{path.size(), identity, record.kind});
    previousPath_.assign(path);
    hasPrevious_ = true;

    writer_.append("record");
    writer_.appendDecimal(static_cast<std::uint64_t>(record.version));
    writer_.append(path);
    writer_.append(record.logicalID);
    writer_.append(record.parentLogicalID);
    writer_.append(rawValue(record.kind));
    writer_.appendDecimal(record.byteCount);
    writer_.append(record.contentSHA256 ? std::string_view(*record.contentSHA256) : std::string_view());
    ++count_;
}

TrustedSupportedNamespaceInventorySummary TrustedSupportedNamespaceInventoryHasher::finalize() {
    if (finalized_) throw Error::of(Error::Case::alreadyFinalized);
    finalized_ = true;
    writer_.append("count");
    writer_.appendDecimal(static_cast<std::uint64_t>(count_));
    TrustedSupportedNamespaceInventorySummary summary;
    summary.count = count_;
    summary.digest = writer_.finish();
    return summary;
}

TrustedSupportedNamespaceInventorySummary TrustedSupportedNamespaceInventoryHasher::summarize(
    std::span<const TrustedSupportedNamespaceRecord> records) {
    TrustedSupportedNamespaceInventoryHasher hasher;
    hasher.reserve(records.size());
    for (const auto& record : records) hasher.update(record);
    return hasher.finalize();
}

void TrustedSupportedNamespaceInventoryHasher::reserve(std::size_t count) {
    logicalIDs_.reserve(count);
}

// MARK: metadata hasher

TrustedSupportedNamespaceMetadataInventoryHasher::TrustedSupportedNamespaceMetadataInventoryHasher()
    : writer_(domain) {}

bool TrustedSupportedNamespaceMetadataInventoryHasher::isAllowedMode(TrustedNodeKind kind, std::uint32_t mode) noexcept {
    if (kind == TrustedNodeKind::directory) return mode == 0700 || mode == 0755;
    return mode == 0400 || mode == 0444 || mode == 0600 || mode == 0644 || mode == 0700 || mode == 0755;
}

void TrustedSupportedNamespaceMetadataInventoryHasher::update(const TrustedSupportedNamespaceMetadataRecord& metadata,
                                                              const TrustedSupportedNamespaceRecord& record) {
    if (finalized_) throw MetadataError::of(MetadataError::Case::alreadyFinalized);
    TrustedSupportedNamespaceInventoryHasher::validate(record);
    append(metadata, record);
}

void TrustedSupportedNamespaceMetadataInventoryHasher::append(const TrustedSupportedNamespaceMetadataRecord& metadata,
                                                              const TrustedSupportedNamespaceRecord& record) {
    if (metadata.version != TrustedSupportedNamespaceMetadataRecord::schemaVersion || metadata.path != record.path ||
        metadata.logicalID != record.logicalID || metadata.kind != record.kind || metadata.createdMilliseconds < 0 ||
        metadata.modifiedMilliseconds < 0) {
        throw MetadataError::of(MetadataError::Case::coverageMismatch);
    }
    if (!isAllowedMode(metadata.kind, metadata.mode)) {
        throw MetadataError::invalidRecord(metadata.kind == TrustedNodeKind::file ? "file mode" : "directory mode");
    }
    writer_.append("record");
    writer_.append("1");
    writer_.append(metadata.path);
    writer_.append(metadata.logicalID);
    writer_.append(rawValue(metadata.kind));
    writer_.appendDecimal(metadata.mode);
    writer_.appendDecimal(static_cast<std::uint64_t>(metadata.createdMilliseconds));
    writer_.appendDecimal(static_cast<std::uint64_t>(metadata.modifiedMilliseconds));
    ++count_;
}

TrustedSupportedNamespaceMetadataSummary TrustedSupportedNamespaceMetadataInventoryHasher::finalize() {
    if (finalized_) throw MetadataError::of(MetadataError::Case::alreadyFinalized);
    finalized_ = true;
    writer_.append("count");
    writer_.appendDecimal(static_cast<std::uint64_t>(count_));
    TrustedSupportedNamespaceMetadataSummary summary;
    summary.count = count_;
    summary.digest = writer_.finish();
    return summary;
}

TrustedSupportedNamespaceMetadataSummary TrustedSupportedNamespaceMetadataInventoryHasher::summarize(
    std::span<const TrustedSupportedNamespaceMetadataRecord> metadata,
    std::span<const TrustedSupportedNamespaceRecord> records) {
    (void)TrustedSupportedNamespaceInventoryHasher::summarize(records);
    if (metadata.size() != records.size()) throw MetadataError::of(MetadataError::Case::coverageMismatch);
    // Every record validated in the summary above, so each pair goes
    // straight to the coverage and mode checks.
    TrustedSupportedNamespaceMetadataInventoryHasher hasher;
    for (std::size_t i = 0; i < metadata.size(); ++i) hasher.append(metadata[i], records[i]);
    return hasher.finalize();
}

}  // namespace orvel::trusted_core
