/*
 * Decides whether two overlay writes ask for the same change. The cases are compared first, then
 * std::visit picks the samePayload overload for the payload type they share.
 */
#include "OrvelSyncModel/GenerationView/GenerationOverlayWriteKind.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"

namespace orvel::sync_model {
namespace {

using Kind = GenerationOverlayWriteKind;

bool samePayload(const Kind::Create& a, const Kind::Create& b) {
    return generationTextEqual(a.parentLogicalID, b.parentLogicalID) && generationTextEqual(a.filename, b.filename) &&
           a.bytes == b.bytes;
}
bool samePayload(const Kind::Modify& a, const Kind::Modify& b) { return a.bytes == b.bytes; }
bool samePayload(const Kind::Rename& a, const Kind::Rename& b) {
    return generationTextEqual(a.newParentLogicalID, b.newParentLogicalID) &&
           generationTextEqual(a.newFilename, b.newFilename);
}
// Rewrites keys and values to their key() form so that plain map equality can compare them. Source
// keys with the same form merge into one entry, and the last of them in the source map's order
// supplies the value.
std::map<std::string, std::string> canonicalMetadata(const std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> canonical;
    for (const auto& [key, value] : values)
        canonical[FileProviderIdentifierText::key(key)] = FileProviderIdentifierText::key(value);
    return canonical;
}
bool samePayload(const Kind::Metadata& a, const Kind::Metadata& b) {
    // Maps that match byte for byte need no canonical copies.
    if (a.values == b.values) return true;
    return canonicalMetadata(a.values) == canonicalMetadata(b.values);
}
bool samePayload(const Kind::Delete&, const Kind::Delete&) { return true; }

}  // namespace

bool operator==(const GenerationOverlayWriteKind& a, const GenerationOverlayWriteKind& b) {
    // Must come before the visit: std::get throws std::bad_variant_access when b holds another
    // payload type.
    if (a.value_.index() != b.value_.index()) return false;
    return std::visit(
        [&b](const auto& payload) {
            using Payload = std::decay_t<decltype(payload)>;
            return samePayload(payload, std::get<Payload>(b.value_));
        },
        a.value_);
}

}  // namespace orvel::sync_model
