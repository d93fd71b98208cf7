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
