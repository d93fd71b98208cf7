#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

#include <array>
#include <charconv>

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

std::string ItemWriter::finish() {
    sha_.update(std::string_view(buffer_));
    buffer_.clear();
    return sha_.finalize().hex();
}

}  // namespace namespace_inventory_detail

namespace {

using Error = TrustedSupportedNamespaceInventoryError;
using MetadataError = TrustedSupportedNamespaceMetadataInventoryError;

bool isLowerHexDigits(std::string_view text) noexcept {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool pathBlockHolds(const TrustedSupportedNamespaceRecord& record) {
    const std::string_view path = record.path;
    return record.version == TrustedSupportedNamespaceRecord::schemaVersion && !path.empty() &&
           platform::unicode::isNFC(path) &&
           path.size() <= static_cast<std::size_t>(TrustedSupportedNamespaceRecord::maximumPathBytes) &&
           path.front() != '/' && path.find('\0') == std::string_view::npos;
}

bool componentHolds(std::string_view component) noexcept {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.size() > static_cast<std::size_t>(TrustedSupportedNamespaceRecord::maximumComponentBytes)) {
        return false;
    }
    // The path is well-formed UTF-8 here, so the scalars below U+0020 and
    // U+007F are exactly these single bytes.
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

bool componentsBlockHolds(std::string_view path) noexcept {
    std::int64_t pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (++pieces > TrustedSupportedNamespaceRecord::maximumPathComponents || !componentHolds(piece)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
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
    if (!pathBlockHolds(record)) throw Error::invalidRecord("path");
    if (!componentsBlockHolds(record.path)) throw Error::invalidRecord("path components");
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
    const auto [entry, pathInserted] = entries_.try_emplace(record.path, Entry{record.logicalID, record.kind});
    if (!pathInserted) throw Error::of(Error::Case::duplicatePath);
    if (!logicalIDs_.insert(record.logicalID).second) throw Error::of(Error::Case::duplicateLogicalID);

    const std::size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string_view::npos) {
        if (record.parentLogicalID != "root") throw Error::invalidRecord("top-level parent");
    } else {
        const auto parent = entries_.find(path.substr(0, lastSlash));
        if (parent == entries_.end() || parent->second.logicalID != record.parentLogicalID ||
            parent->second.kind != TrustedNodeKind::directory) {
            throw Error::invalidRecord("parent relationship");
        }
    }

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
    for (const auto& record : records) hasher.update(record);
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
    TrustedSupportedNamespaceMetadataInventoryHasher hasher;
    for (std::size_t i = 0; i < metadata.size(); ++i) hasher.update(metadata[i], records[i]);
    return hasher.finalize();
}

}  // namespace orvel::trusted_core
