/*
 * Converts namespace records and their metadata to and from JSON, renders the two refusal types as
 * text, and bounds path depth. Decoding here checks the form of the JSON but not whether the
 * members fit together. A refusal's text is put together once, in its constructor, and the depth
 * checks throw the inventory refusal.
 */
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"

namespace orvel::trusted_core {

namespace {

const char* inventoryCaseName(TrustedSupportedNamespaceInventoryError::Case c) noexcept {
    using Case = TrustedSupportedNamespaceInventoryError::Case;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a case is added. The return after the switch serves values outside the
    // enumeration.
    switch (c) {
        case Case::invalidRecord: return "invalidRecord";
        case Case::outOfOrder: return "outOfOrder";
        case Case::duplicatePath: return "duplicatePath";
        case Case::duplicateLogicalID: return "duplicateLogicalID";
        case Case::alreadyFinalized: return "alreadyFinalized";
    }
    return "unknown";
}

const char* metadataCaseName(TrustedSupportedNamespaceMetadataInventoryError::Case c) noexcept {
    using Case = TrustedSupportedNamespaceMetadataInventoryError::Case;
    switch (c) {
        case Case::invalidRecord: return "invalidRecord";
        case Case::coverageMismatch: return "coverageMismatch";
        case Case::alreadyFinalized: return "alreadyFinalized";
    }
    return "unknown";
}

// The reason is shown only when hasReason is set, even if it is empty. So invalidRecord with
// "path" gives "invalidRecord(path)", and outOfOrder gives just "outOfOrder".
std::string renderCase(const char* name, bool hasReason, const std::string& reason) {
    std::string text = name;
    if (hasReason) text += "(" + reason + ")";
    return text;
}

}  // namespace

Json TrustedSupportedNamespaceRecord::toJson() const {
    Json json{{"schemaVersion", version},
              {"path", path},
              {"logicalID", logicalID},
              {"parentLogicalID", parentLogicalID},
              {"kind", trusted_core::toJson(kind)},
              {"byteCount", byteCount}};
    // The key is added only when there is a digest, because fromJson takes a present key to mean a
    // string value.
    if (contentSHA256) json["contentSHA256"] = *contentSHA256;
    return json;
}

TrustedSupportedNamespaceRecord TrustedSupportedNamespaceRecord::fromJson(const JsonView& view) {
    TrustedSupportedNamespaceRecord record;
    record.version = view.int64("schemaVersion");
    record.path = view.string("path");
    record.logicalID = view.string("logicalID");
    record.parentLogicalID = view.string("parentLogicalID");
    record.kind = nodeKindFromJson(view.at("kind"));
    record.byteCount = view.uint64("byteCount");
    // Presence of the key alone decides, so an absent digest stays nullopt and differs from an
    // empty string.
    if (view.has("contentSHA256")) record.contentSHA256 = view.string("contentSHA256");
    return record;
}

Json TrustedSupportedNamespaceMetadataRecord::toJson() const {
    return Json{{"schemaVersion", version},
                {"path", path},
                {"logicalID", logicalID},
                {"kind", trusted_core::toJson(kind)},
                {"mode", mode},
                {"createdMilliseconds", createdMilliseconds},
                {"modifiedMilliseconds", modifiedMilliseconds}};
}

TrustedSupportedNamespaceMetadataRecord TrustedSupportedNamespaceMetadataRecord::fromJson(const JsonView& view) {
    TrustedSupportedNamespaceMetadataRecord record;
    record.version = view.int64("schemaVersion");
    record.path = view.string("path");
    record.logicalID = view.string("logicalID");
    record.kind = nodeKindFromJson(view.at("kind"));
    // The limit passed is the largest value the field can hold, so the narrowing cast loses no
    // bits.
    record.mode = static_cast<std::uint32_t>(view.uint64("mode", UINT32_MAX));
    record.createdMilliseconds = view.int64("createdMilliseconds");
    record.modifiedMilliseconds = view.int64("modifiedMilliseconds");
    return record;
}

// The base class is initialised before the members, so the message is rendered from reason before
// reason is moved into reason_. Only invalidRecord shows its reason, though operator== compares
// reasons for every case.
TrustedSupportedNamespaceInventoryError::TrustedSupportedNamespaceInventoryError(Case c, std::string reason)
    : std::runtime_error(renderCase(inventoryCaseName(c), c == Case::invalidRecord, reason)),
      case_(c),
      reason_(std::move(reason)) {}

std::string TrustedSupportedNamespaceInventoryError::rendered() const { return what(); }

// The same order holds here: the text is rendered first, and the reason is moved afterwards.
TrustedSupportedNamespaceMetadataInventoryError::TrustedSupportedNamespaceMetadataInventoryError(Case c,
                                                                                               std::string reason)
    : std::runtime_error(renderCase(metadataCaseName(c), c == Case::invalidRecord, reason)),
      case_(c),
      reason_(std::move(reason)) {}

std::string TrustedSupportedNamespaceMetadataInventoryError::rendered() const { return what(); }

void TrustedSupportedNamespaceDepthPolicy::validate(std::int64_t componentDepth) {
    // Both ends are allowed: 0 for the root and 128 for the deepest entry, while -1 and 129 throw.
    if (componentDepth < 0 || componentDepth > TrustedSupportedNamespaceRecord::maximumPathComponents) {
        throw TrustedSupportedNamespaceInventoryError::invalidRecord("path components");
    }
}

// Takes the parent's depth, and accepts -1 so that the result can be 0, the root's own depth. A
// parent at 127 gives 128, and a parent at 128 throws because its child would be at 129.
std::int64_t TrustedSupportedNamespaceDepthPolicy::childDepth(std::int64_t componentDepth) {
    // Checked before adding, so that INT64_MAX cannot overflow.
    if (componentDepth < -1 || componentDepth >= TrustedSupportedNamespaceRecord::maximumPathComponents) {
        throw TrustedSupportedNamespaceInventoryError::invalidRecord("path components");
    }
    return componentDepth + 1;
}

}  // namespace orvel::trusted_core
