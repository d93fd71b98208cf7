#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core {

namespace {

using Error = TrustedSupportedNamespaceInventoryError;
using MetadataError = TrustedSupportedNamespaceMetadataInventoryError;
using namespace_inventory_detail::Identity;

// Length of a logical identity: "item:" and 64 digits.
constexpr std::size_t logicalIDBytes = 69;

// How far ahead of the record it checks a batch warms the cache for the
// identity checks of later records: the text of a logical identity (a string
// of its own) first, then, once that text is at hand, the identity table slot
// it hashes to.
constexpr std::size_t textLookahead = 16;
constexpr std::size_t slotLookahead = 8;

constexpr std::uint64_t fibonacciMultiplier = 0x9E3779B97F4A7C15u;

std::uint64_t finalMix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

// 1 for the digits 0-9 and the letters a-f, else 0; arithmetic rather than a
// table, so that loops over many digits vectorise.
unsigned isLowerHex(unsigned char c) noexcept {
    return static_cast<unsigned>(static_cast<unsigned char>(c - '0') < 10) |
           static_cast<unsigned>(static_cast<unsigned char>(c - 'a') < 6);
}

// The value of a digit for which `isLowerHex` holds.
unsigned hexValue(unsigned char c) noexcept { return (c & 0x0Fu) + 9u * (c >> 6); }

bool isLowerHexDigits(std::string_view text) noexcept {
    unsigned all = 1;
    for (const char c : text) all &= isLowerHex(static_cast<unsigned char>(c));
    return all != 0;
}

// `isLogicalID`, decoding the digits into `bytes` as it checks them.
bool decodeLogicalID(std::string_view text, Identity& bytes) noexcept {
    if (text.size() != logicalIDBytes || !text.starts_with("item:")) return false;
    const auto* digits = reinterpret_cast<const unsigned char*>(text.data() + 5);
    unsigned all = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char high = digits[2 * i];
        const unsigned char low = digits[2 * i + 1];
        all &= isLowerHex(high) & isLowerHex(low);
        bytes[i] = static_cast<std::uint8_t>((hexValue(high) << 4) | hexValue(low));
    }
    return all != 0;
}

}  // namespace

namespace namespace_inventory_detail {

std::uint64_t identityHash(std::string_view logicalID) noexcept {
    // The 64 digits as eight words, mixed in four independent lanes.
    std::array<std::uint64_t, 8> words{};
    if (logicalID.size() > 5) {
        std::memcpy(words.data(), logicalID.data() + 5, std::min(sizeof words, logicalID.size() - 5));
    }
    std::array<std::uint64_t, 4> lanes{};
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        lanes[i] = (words[i] * fibonacciMultiplier) ^ std::rotl(words[i + 4] * 0xC2B2AE3D27D4EB4Fu, 29);
    }
    return finalMix(lanes[0] ^ std::rotl(lanes[1], 16) ^ std::rotl(lanes[2], 32) ^ std::rotl(lanes[3], 48));
}

namespace {

// The buffer of an ItemWriter, and the bytes of one length prefix.
constexpr std::size_t bufferBytes = 65536;
constexpr std::size_t prefixBytes = 8;
constexpr std::size_t decimalBytes = 20;  // the digits of the largest 64-bit value

void putLength(char* out, std::uint64_t length) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(length & 0xFF);
        length >>= 8;
    }
}

}  // namespace

ItemWriter::ItemWriter(std::string_view domain) : buffer_(new char[bufferBytes]) { append(domain); }

void ItemWriter::flush() {
    if (used_ == 0) return;
    sha_.update(std::string_view(buffer_.get(), used_));
    used_ = 0;
}

void ItemWriter::append(std::string_view item) {
    const std::size_t room = bufferBytes - used_;
    if (room < prefixBytes || item.size() > room - prefixBytes) {
        flush();
        if (item.size() > bufferBytes - prefixBytes) {
            // Too large for the buffer: its prefix, then the item straight.
            putLength(buffer_.get(), item.size());
            used_ = prefixBytes;
            flush();
            sha_.update(item);
            return;
        }
    }
    char* out = buffer_.get() + used_;
    putLength(out, item.size());
    if (!item.empty()) std::memcpy(out + prefixBytes, item.data(), item.size());
    used_ += prefixBytes + item.size();
}

void ItemWriter::appendDecimal(std::uint64_t value) {
    if (bufferBytes - used_ < prefixBytes + decimalBytes) flush();
    char* out = buffer_.get() + used_;
    const auto result = std::to_chars(out + prefixBytes, out + prefixBytes + decimalBytes, value);
    const auto length = static_cast<std::size_t>(result.ptr - (out + prefixBytes));
    putLength(out, length);
    used_ += prefixBytes + length;
}

std::string ItemWriter::finish() {
    flush();
    return sha_.finalize().hex();
}

namespace {

// Slots for `count` entries at most half full, a power of two.
std::size_t slotCountFor(std::size_t count) {
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    return slots;
}

constexpr std::uint64_t tagBits = 0xFFFFFFFF00000000u;

std::uint64_t slotValue(std::uint64_t hash, std::size_t index) {
    if (index >= 0xFFFFFFFFu) throw std::length_error("namespace inventory too large");
    return (hash & tagBits) | (index + 1);
}

std::size_t indexOf(std::uint64_t slot) noexcept { return static_cast<std::size_t>((slot & 0xFFFFFFFFu) - 1); }

}  // namespace

std::size_t IdentitySet::home(std::uint64_t slot) const noexcept {
    return static_cast<std::size_t>(((slot >> 32) * fibonacciMultiplier) >> shift_);
}

void IdentitySet::rebuild(std::size_t slotCount) {
    std::vector<std::uint64_t> old(slotCount, 0);
    old.swap(slots_);
    shift_ = static_cast<unsigned>(64 - std::countr_zero(slotCount));
    const std::size_t mask = slotCount - 1;
    for (const std::uint64_t slot : old) {
        if (slot == 0) continue;
        std::size_t at = home(slot);
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

void IdentitySet::reserve(std::size_t count) {
    identities_.reserve(count);
    if (slots_.size() < slotCountFor(count)) rebuild(slotCountFor(count));
}

void IdentitySet::prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(hash & tagBits));
}

bool IdentitySet::insert(const Identity& identity, std::uint64_t hash) {
    if ((identities_.size() + 1) * 2 > slots_.size()) {
        rebuild(slotCountFor(std::max<std::size_t>(8, identities_.size() * 2)));
    }
    const std::uint64_t value = slotValue(hash, identities_.size());
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = home(value);
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        if ((slots_[slot] & tagBits) == (value & tagBits) && identities_[indexOf(slots_[slot])] == identity) return false;
    }
    slots_[slot] = value;
    identities_.push_back(identity);
    return true;
}

}  // namespace namespace_inventory_detail

namespace {

// What one pass over a path's bytes finds for the path and components blocks.
struct PathScan {
    bool nonAscii = false;
    bool nul = false;
    bool componentFault = false;  // an empty, "." or ".." or over-long component, a control, too many
};

constexpr std::uint64_t lowBitsOfEachByte = 0x7F7F7F7F7F7F7F7Fu;
constexpr std::uint64_t highBitOfEachByte = 0x8080808080808080u;

// Eight bytes of `text` from `at`, the first in the lowest bits.
std::uint64_t wordAt(std::string_view text, std::size_t at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

// The high bit of each byte of `word` that is zero.
std::uint64_t zeroBytes(std::uint64_t word) noexcept {
    return ~(((word & lowBitsOfEachByte) + lowBitsOfEachByte) | word) & highBitOfEachByte;
}

// The high bit of each byte of `word` that equals `byte`.
std::uint64_t bytesEqualTo(std::uint64_t word, unsigned char byte) noexcept {
    return zeroBytes(word ^ (0x0101010101010101u * byte));
}

// The high bit of each byte of `word` below 0x20 (bytes from 0x80 on excluded).
std::uint64_t controlBytes(std::uint64_t word) noexcept {
    return ~(((word & lowBitsOfEachByte) + 0x6060606060606060u) | word) & highBitOfEachByte;
}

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
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: the same findings as the byte loop below.
        for (; i + 8 <= path.size(); i += 8) {
            const std::uint64_t word = wordAt(path, i);
            if ((word & highBitOfEachByte) != 0) scan.nonAscii = true;
            if ((controlBytes(word) | bytesEqualTo(word, 0x7F)) != 0) scan.componentFault = true;
            if (zeroBytes(word) != 0) scan.nul = true;
            for (std::uint64_t slashes = bytesEqualTo(word, '/'); slashes != 0; slashes &= slashes - 1) {
                endComponent(i + static_cast<std::size_t>(std::countr_zero(slashes)) / 8);
            }
        }
    }
    for (; i < path.size(); ++i) {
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

// How many leading bytes `a` and `b` share.
std::size_t commonPrefixLength(std::string_view a, std::string_view b) noexcept {
    const std::size_t length = std::min(a.size(), b.size());
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= length; i += 8) {
            const std::uint64_t difference = wordAt(a, i) ^ wordAt(b, i);
            if (difference != 0) return i + static_cast<std::size_t>(std::countr_zero(difference)) / 8;
        }
    }
    while (i < length && a[i] == b[i]) ++i;
    return i;
}

// What validation found out about a record's identities on the way.
struct CheckedIdentities {
    Identity identity{};  // the digits of `logicalID` as bytes
    bool parentIsRoot = false;
};

// `validate`, keeping what it learnt for the inventory checks.
void validateRecord(const TrustedSupportedNamespaceRecord& record, CheckedIdentities& checked) {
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
    checked.parentIsRoot = record.parentLogicalID == "root";
    if (!decodeLogicalID(record.logicalID, checked.identity) ||
        !(checked.parentIsRoot || TrustedSupportedNamespaceInventoryHasher::isLogicalID(record.parentLogicalID)) ||
        record.logicalID == record.parentLogicalID) {
        throw Error::invalidRecord("logical identity");
    }
    if (record.kind == TrustedNodeKind::file) {
        if (record.byteCount > TrustedSupportedNamespaceRecord::maximumFileBytes || !record.contentSHA256 ||
            !TrustedSupportedNamespaceInventoryHasher::isHash(*record.contentSHA256)) {
            throw Error::invalidRecord("file digest");
        }
    } else if (record.byteCount != 0 || record.contentSHA256) {
        throw Error::invalidRecord("directory payload");
    }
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
    CheckedIdentities checked;
    validateRecord(record, checked);
}

namespace namespace_inventory_detail {

void InventoryChecker::reserve(std::size_t count) { logicalIDs_.reserve(count); }

void InventoryChecker::prefetch(const TrustedSupportedNamespaceRecord& record) const noexcept {
    if (record.logicalID.size() == logicalIDBytes) logicalIDs_.prefetch(identityHash(record.logicalID));
}

void InventoryChecker::accept(const TrustedSupportedNamespaceRecord& record) {
    CheckedIdentities checked;
    validateRecord(record, checked);
    const std::string_view path = record.path;
    const std::string_view previous = previousPath_;
    // The first byte where this path leaves the previous one decides their
    // canonical order; a path that ends there is the smaller.
    const std::size_t common = hasPrevious_ ? commonPrefixLength(previous, path) : 0;
    if (hasPrevious_) {
        const bool follows = common == previous.size()
            ? path.size() > previous.size()
            : common < path.size() && static_cast<unsigned char>(previous[common]) < static_cast<unsigned char>(path[common]);
        if (!follows) throw Error::of(path == previous ? Error::Case::duplicatePath : Error::Case::outOfOrder);
    }
    // Strictly increasing paths cannot repeat, so no set of paths is kept.
    if (!logicalIDs_.insert(checked.identity, identityHash(record.logicalID))) {
        throw Error::of(Error::Case::duplicateLogicalID);
    }

    // The prefixes of the previous path that are prefixes of this one too.
    const auto kept = std::upper_bound(prefixes_.begin(), prefixes_.end(), common,
                                       [](std::size_t length, const Prefix& prefix) { return length < prefix.length; });
    const std::size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string_view::npos) {
        if (!checked.parentIsRoot) throw Error::invalidRecord("top-level parent");
    } else {
        // A "root" parent never matches: only top-level entries name the root.
        const auto parent = std::lower_bound(prefixes_.begin(), kept, lastSlash,
                                             [](const Prefix& prefix, std::size_t length) { return prefix.length < length; });
        if (parent == kept || parent->length != lastSlash || checked.parentIsRoot ||
            std::memcmp(parent->digits.data(), record.parentLogicalID.data() + 5, parent->digits.size()) != 0 ||
            parent->kind != TrustedNodeKind::directory) {
            throw Error::invalidRecord("parent relationship");
        }
    }

    prefixes_.erase(kept, prefixes_.end());
    Prefix& accepted = prefixes_.emplace_back(Prefix{path.size(), {}, record.kind});
    std::memcpy(accepted.digits.data(), record.logicalID.data() + 5, accepted.digits.size());
    previousPath_.assign(path);
    hasPrevious_ = true;
}

}  // namespace namespace_inventory_detail

namespace {

// Warms the cache for the records after `records[i]`, which is next.
void warmAhead(const namespace_inventory_detail::InventoryChecker& checker,
               std::span<const TrustedSupportedNamespaceRecord> records, std::size_t i) noexcept {
    if (i + textLookahead < records.size()) {
        const std::string& logicalID = records[i + textLookahead].logicalID;
        __builtin_prefetch(logicalID.data());
        __builtin_prefetch(logicalID.data() + logicalID.size());
    }
    if (i + slotLookahead < records.size()) checker.prefetch(records[i + slotLookahead]);
}

}  // namespace

void TrustedSupportedNamespaceInventoryHasher::update(const TrustedSupportedNamespaceRecord& record) {
    if (finalized_) throw Error::of(Error::Case::alreadyFinalized);
    checker_.accept(record);
    writer_.append("record");
    writer_.appendDecimal(static_cast<std::uint64_t>(record.version));
    writer_.append(record.path);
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
    hasher.checker_.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        warmAhead(hasher.checker_, records, i);
        hasher.update(records[i]);
    }
    return hasher.finalize();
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
    if (auto refusal = append(metadata, record)) throw std::move(*refusal);
}

std::optional<MetadataError> TrustedSupportedNamespaceMetadataInventoryHasher::append(
    const TrustedSupportedNamespaceMetadataRecord& metadata, const TrustedSupportedNamespaceRecord& record) {
    if (metadata.version != TrustedSupportedNamespaceMetadataRecord::schemaVersion || metadata.path != record.path ||
        metadata.logicalID != record.logicalID || metadata.kind != record.kind || metadata.createdMilliseconds < 0 ||
        metadata.modifiedMilliseconds < 0) {
        return MetadataError::of(MetadataError::Case::coverageMismatch);
    }
    if (!isAllowedMode(metadata.kind, metadata.mode)) {
        return MetadataError::invalidRecord(metadata.kind == TrustedNodeKind::file ? "file mode" : "directory mode");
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
    return std::nullopt;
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
    // The namespace records are checked as their own summary would check
    // them, without its digest, which is dropped.
    namespace_inventory_detail::InventoryChecker checker;
    checker.reserve(records.size());
    auto check = [&](std::size_t i) {
        warmAhead(checker, records, i);
        checker.accept(records[i]);
    };
    if (metadata.size() != records.size()) {
        for (std::size_t i = 0; i < records.size(); ++i) check(i);
        throw MetadataError::of(MetadataError::Case::coverageMismatch);
    }
    // One pass over both: each pair goes to the coverage and mode checks as
    // soon as its namespace record is accepted (and so validated). A refusal
    // of a pair is held until every namespace record is accepted, since a
    // namespace error anywhere comes first.
    TrustedSupportedNamespaceMetadataInventoryHasher hasher;
    std::optional<MetadataError> refusal;
    for (std::size_t i = 0; i < records.size(); ++i) {
        check(i);
        if (!refusal) refusal = hasher.append(metadata[i], records[i]);
    }
    if (refusal) throw std::move(*refusal);
    return hasher.finalize();
}

}  // namespace orvel::trusted_core
