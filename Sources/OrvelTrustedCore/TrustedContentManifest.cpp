/*
 * Carries a chunk manifest between memory and JSON along two paths. One builds and reads a Json
 * value by member name; the other streams the members one by one through a canonical writer or
 * reader. The streaming pair works in lockstep, so a key added or moved in one must change in the
 * other as well. Values are copied as they stand, without judging lengths or digests.
 */
#include "OrvelTrustedCore/TrustedContentManifest.hpp"

namespace orvel::trusted_core {

Json TrustedContentManifest::toJson() const {
    return Json{{"version", version},
                {"algorithm", algorithm},
                {"logicalLength", logicalLength},
                {"chunkSize", chunkSize},
                {"chunkDigests", chunkDigests},
                {"contentDigest", contentDigest},
                {"merkleRootDigest", merkleRootDigest}};
}

TrustedContentManifest TrustedContentManifest::fromJson(const JsonView& view) {
    TrustedContentManifest manifest;
    manifest.version = view.int64("version");
    manifest.algorithm = view.string("algorithm");
    manifest.logicalLength = view.int64("logicalLength");
    manifest.chunkSize = view.int64("chunkSize");
    const JsonView digests = view.at("chunkDigests");
    if (!digests.isArray()) {
        digests.fail(platform::json::JsonError::Case::wrongType, "expected an array");
    }
    for (const auto& element : digests.elements()) {
        manifest.chunkDigests.push_back(element.asString());
    }
    manifest.contentDigest = view.string("contentDigest");
    manifest.merkleRootDigest = view.string("merkleRootDigest");
    return manifest;
}


// Keys go out in ascending byte order, so "chunkDigests" precedes "chunkSize" because D sorts
// before S. Another order would give other bytes, and with them another digest for the stored
// manifest.
void TrustedContentManifest::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("algorithm");
    writer.string(algorithm);
    writer.key("chunkDigests");
    writer.beginArray();
    for (const auto& digest : chunkDigests) {
        writer.string(digest);
    }
    writer.endArray();
    writer.key("chunkSize");
    writer.integer(chunkSize);
    writer.key("contentDigest");
    writer.string(contentDigest);
    writer.key("logicalLength");
    writer.integer(logicalLength);
    writer.key("merkleRootDigest");
    writer.string(merkleRootDigest);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

// Each step runs only if the one before it succeeded, so a missing or misplaced key ends the read.
// On false the manifest may be partly filled and must be dropped.
bool TrustedContentManifest::readCanonical(TrustedCanonicalReader& reader, TrustedContentManifest& manifest) {
    if (!(reader.beginObject() && reader.key("algorithm") && reader.string(manifest.algorithm) &&
          reader.key("chunkDigests") && reader.beginArray())) {
        return false;
    }
    // The loop appends, so digests left from an earlier use of the record go first.
    manifest.chunkDigests.clear();
    while (reader.nextElement()) {
        if (!reader.string(manifest.chunkDigests.emplace_back())) {
            return false;
        }
    }
    return reader.endArray() && reader.key("chunkSize") && reader.integer(manifest.chunkSize) &&
           reader.key("contentDigest") && reader.string(manifest.contentDigest) && reader.key("logicalLength") &&
           reader.integer(manifest.logicalLength) && reader.key("merkleRootDigest") &&
           reader.string(manifest.merkleRootDigest) && reader.key("version") && reader.integer(manifest.version) &&
           reader.endObject();
}

}  // namespace orvel::trusted_core
