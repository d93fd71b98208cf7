#include "OrvelTrustedCore/TrustedNodeRecords.hpp"

#include <limits>

#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

namespace {

}  // namespace

Json TrustedNodeMetadata::toJson() const {
    return Json{{"inode", inode},
                {"mode", mode},
                {"createdMilliseconds", createdMilliseconds},
                {"modifiedMilliseconds", modifiedMilliseconds}};
}

bool TrustedNodeMetadata::inSupportedRange() const {
    constexpr std::int64_t largestSafeInteger = (std::int64_t{1} << 53) - 1;
    return inode >= 2 && inode <= static_cast<std::uint64_t>(largestSafeInteger) && mode <= 0777 &&
           createdMilliseconds >= 0 && createdMilliseconds <= largestSafeInteger &&
           modifiedMilliseconds >= createdMilliseconds && modifiedMilliseconds <= largestSafeInteger;
}

TrustedNodeMetadata TrustedNodeMetadata::fromJson(const JsonView& view) {
    TrustedNodeMetadata metadata;
    metadata.inode = view.uint64("inode");
    metadata.mode = static_cast<std::uint32_t>(view.uint64("mode", std::numeric_limits<std::uint32_t>::max()));
    metadata.createdMilliseconds = view.int64("createdMilliseconds");
    metadata.modifiedMilliseconds = view.int64("modifiedMilliseconds");
    return metadata;
}

namespace {

// The fields a node record and a stored generation node share, written and
// read alike; a stored node adds its content reference.
template <class Node>
Json nodeFieldsJson(const Node& node) {
    Json object{{"logicalId", node.logicalID},
                {"name", node.name},
                {"kind", trusted_core::toJson(node.kind)},
                {"size", node.size},
                {"itemVersion", node.itemVersion},
                {"metadata", node.metadata.toJson()}};
    putOptional(object, "parentLogicalId", node.parentLogicalID);
    putOptional(object, "contentDigest", node.contentDigest);
    return object;
}

template <class Node>
Node nodeFieldsFromJson(const JsonView& view) {
    Node node;
    node.logicalID = view.string("logicalId");
    node.parentLogicalID = view.optionalString("parentLogicalId");
    node.name = view.string("name");
    node.kind = nodeKindFromJson(view.at("kind"));
    node.size = view.int64("size");
    node.contentDigest = view.optionalString("contentDigest");
    node.itemVersion = view.string("itemVersion");
    node.metadata = TrustedNodeMetadata::fromJson(view.at("metadata"));
    return node;
}

}  // namespace

Json TrustedNodeRecord::toJson() const { return nodeFieldsJson(*this); }

TrustedNodeRecord TrustedNodeRecord::fromJson(const JsonView& view) {
    return nodeFieldsFromJson<TrustedNodeRecord>(view);
}

Json TrustedStoredGenerationNode::toJson() const {
    Json object = nodeFieldsJson(*this);
    if (contentReference) {
        object["contentReference"] = contentReference->toJson();
    }
    return object;
}

TrustedNodeRecord TrustedStoredGenerationNode::record() const {
    return {logicalID, parentLogicalID, name, kind, size, contentDigest, itemVersion, metadata};
}

TrustedStoredGenerationNode TrustedStoredGenerationNode::fromJson(const JsonView& view) {
    auto node = nodeFieldsFromJson<TrustedStoredGenerationNode>(view);
    if (const auto reference = view.find("contentReference")) {
        node.contentReference = TrustedContentReference::fromJson(*reference);
    }
    return node;
}

namespace {

Json nodesJson(const std::vector<TrustedStoredGenerationNode>& nodes) {
    Json array = Json::array();
    for (const auto& node : nodes) {
        array.push_back(node.toJson());
    }
    return array;
}

}  // namespace

Json TrustedGenerationManifest::toJson() const {
    return Json{{"version", version},
                {"checkoutId", checkoutID},
                {"sourceRef", sourceRef},
                {"sourceEpoch", sourceEpoch},
                {"semanticCommitId", semanticCommitID},
                {"inventoryDigest", inventoryDigest},
                {"nodes", nodesJson(nodes)}};
}

TrustedGenerationManifest TrustedGenerationManifest::fromJson(const JsonView& view) {
    TrustedGenerationManifest manifest;
    manifest.version = view.int64("version");
    manifest.checkoutID = view.string("checkoutId");
    manifest.sourceRef = view.string("sourceRef");
    manifest.sourceEpoch = view.int64("sourceEpoch");
    manifest.semanticCommitID = view.string("semanticCommitId");
    manifest.inventoryDigest = view.string("inventoryDigest");
    const JsonView nodes = view.at("nodes");
    if (!nodes.isArray()) {
        nodes.fail(platform::json::JsonError::Case::wrongType, "expected an array");
    }
    for (const auto& element : nodes.elements()) {
        manifest.nodes.push_back(TrustedStoredGenerationNode::fromJson(element));
    }
    return manifest;
}

std::string TrustedGenerationManifest::inventoryDigestOf(const std::vector<TrustedStoredGenerationNode>& nodes) {
    return TrustedCanonical::hash(TrustedCanonical::encodeJson(nodesJson(nodes)));
}

// A receipt is the generation's identity with the ID that identity hashes to.
Json TrustedGenerationReceipt::toJson() const {
    const internal::GenerationIdentity identity{version,          checkoutID,     sourceRef,      sourceEpoch,
                                                semanticCommitID, inventoryCount, inventoryDigest, manifestDigest};
    Json object = identity.toJson();
    object["generationId"] = generationID;
    return object;
}

TrustedGenerationReceipt TrustedGenerationReceipt::fromJson(const JsonView& view) {
    const auto identity = internal::GenerationIdentity::fromJson(view);
    return TrustedGenerationReceipt{identity.version,          identity.checkoutID,    view.string("generationId"),
                                    identity.sourceRef,        identity.sourceEpoch,   identity.semanticCommitID,
                                    identity.inventoryCount,   identity.inventoryDigest, identity.manifestDigest};
}

TrustedGenerationEntryInput TrustedGenerationEntryInput::directory(std::string logicalID,
                                                                   std::optional<std::string> parentLogicalID,
                                                                   std::string name,
                                                                   std::optional<TrustedNodeMetadata> metadata) {
    return {std::move(logicalID), std::move(parentLogicalID), std::move(name), TrustedNodeKind::directory,
            std::nullopt, std::move(metadata)};
}

TrustedGenerationEntryInput TrustedGenerationEntryInput::file(std::string logicalID, std::string parentLogicalID,
                                                              std::string name, Bytes bytes,
                                                              std::optional<TrustedNodeMetadata> metadata) {
    return {std::move(logicalID), std::move(parentLogicalID), std::move(name), TrustedNodeKind::file,
            std::move(bytes), std::move(metadata)};
}

}  // namespace orvel::trusted_core
