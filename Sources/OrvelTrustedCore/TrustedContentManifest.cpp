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

}  // namespace orvel::trusted_core
