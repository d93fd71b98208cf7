/*
 * Converts a content reference to and from JSON, either as a Json value read by name or as a
 * canonical stream with a fixed key order, and hashes it for use in unordered containers. The
 * canonical writer and reader mirror each other key for key. The hash folds the fields in through
 * one mixing step whose result depends on their order.
 */
#include "OrvelTrustedCore/TrustedContentReference.hpp"

namespace orvel::trusted_core {

Json TrustedContentReference::toJson() const {
    return Json{{"version", version},
                {"format", format},
                {"manifestDigest", manifestDigest},
                {"contentDigest", contentDigest},
                {"merkleRootDigest", merkleRootDigest},
                {"logicalLength", logicalLength},
                {"chunkSize", chunkSize}};
}

// Lists the keys in ascending byte order, independent of the order in toJson; readCanonical
// expects exactly this sequence.
void TrustedContentReference::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("chunkSize");
    writer.integer(chunkSize);
    writer.key("contentDigest");
    writer.string(contentDigest);
    writer.key("format");
    writer.string(format);
    writer.key("logicalLength");
    writer.integer(logicalLength);
    writer.key("manifestDigest");
    writer.string(manifestDigest);
    writer.key("merkleRootDigest");
    writer.string(merkleRootDigest);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

// Stops at the first mismatch and returns false, leaving the fields read so far changed, so the
// reference is usable only on true.
bool TrustedContentReference::readCanonical(TrustedCanonicalReader& reader, TrustedContentReference& reference) {
    return reader.beginObject() && reader.key("chunkSize") && reader.integer(reference.chunkSize) &&
           reader.key("contentDigest") && reader.string(reference.contentDigest) && reader.key("format") &&
           reader.string(reference.format) && reader.key("logicalLength") && reader.integer(reference.logicalLength) &&
           reader.key("manifestDigest") && reader.string(reference.manifestDigest) &&
           reader.key("merkleRootDigest") && reader.string(reference.merkleRootDigest) && reader.key("version") &&
           reader.integer(reference.version) && reader.endObject();
}

TrustedContentReference TrustedContentReference::fromJson(const JsonView& view) {
    TrustedContentReference reference;
    reference.version = view.int64("version");
    reference.format = view.string("format");
    reference.manifestDigest = view.string("manifestDigest");
    reference.contentDigest = view.string("contentDigest");
    reference.merkleRootDigest = view.string("merkleRootDigest");
    reference.logicalLength = view.int64("logicalLength");
    reference.chunkSize = view.int64("chunkSize");
    return reference;
}

}  // namespace orvel::trusted_core

namespace {

// Mixes one hash into the running seed. The shifted copies of the seed make position count, where
// a plain XOR would cancel two equal values. With a 64-bit size_t, seed 0 and value 1 give
// 0x9e3779b97f4a7c16; overflow wraps, as the type is unsigned.
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// std::hash results are only sure to repeat within one run of the program, so this value suits
// lookup in memory and not storage.
std::size_t std::hash<orvel::trusted_core::TrustedContentReference>::operator()(
    const orvel::trusted_core::TrustedContentReference& reference) const noexcept {
    std::size_t seed = 0;
    combine(seed, std::hash<std::int64_t>{}(reference.version));
    combine(seed, std::hash<std::string>{}(reference.format));
    combine(seed, std::hash<std::string>{}(reference.manifestDigest));
    combine(seed, std::hash<std::string>{}(reference.contentDigest));
    combine(seed, std::hash<std::string>{}(reference.merkleRootDigest));
    combine(seed, std::hash<std::int64_t>{}(reference.logicalLength));
    combine(seed, std::hash<std::int64_t>{}(reference.chunkSize));
    return seed;
}
