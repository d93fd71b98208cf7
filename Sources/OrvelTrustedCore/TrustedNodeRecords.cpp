/*
 * Turns stored nodes, generation manifests and generation receipts into JSON and back by two
 * routes. One goes through Json and JsonView values and reports bad input by throwing; the other
 * writes and reads canonical text directly, with keys in ascending byte order, and its readers
 * return false instead. A manifest calls on its nodes and a node on its metadata, so each level
 * codes its own members. A canonical reader must ask for the same keys in the same order as the
 * text was written. The manifest text and the inventory digest share one nodes writer, which keeps
 * them in step.
 */
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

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

// Tests value rules that neither fromJson nor readCanonical applies, so a record that decoded
// without error can still be refused here. Mode 0755 (493) passes, while 01755 (1005) exceeds 0777
// (511) and fails; inode 1 fails, and equal times pass.
bool TrustedNodeMetadata::inSupportedRange() const {
    // This is 9007199254740991, the end of the range in which every integer has a double of its
    // own, so a JSON consumer that keeps numbers as doubles does not alter these values.
    constexpr std::int64_t largestSafeInteger = (std::int64_t{1} << 53) - 1;
    // The cast keeps both sides of the inode comparison unsigned. The modification time needs no
    // test against zero, as it must reach a creation time that is itself at least zero.
    return inode >= 2 && inode <= static_cast<std::uint64_t>(largestSafeInteger) && mode <= 0777 &&
           createdMilliseconds >= 0 && createdMilliseconds <= largestSafeInteger &&
           modifiedMilliseconds >= createdMilliseconds && modifiedMilliseconds <= largestSafeInteger;
}

// Members go out in ascending key order, mode before modifiedMilliseconds because 'e' sorts before
// 'i'. readCanonical asks for the keys in this sequence, so a member added or moved here must be
// added or moved there too.
void TrustedNodeMetadata::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("createdMilliseconds");
    writer.integer(createdMilliseconds);
    writer.key("inode");
    writer.unsignedInteger(inode);
    writer.key("mode");
    writer.unsignedInteger(mode);
    writer.key("modifiedMilliseconds");
    writer.integer(modifiedMilliseconds);
    writer.endObject();
}

// Stops at the first mismatch, since && leaves the later reads unevaluated. On false, metadata may
// already hold members read before the failure, so the caller should not use it.
bool TrustedNodeMetadata::readCanonical(TrustedCanonicalReader& reader, TrustedNodeMetadata& metadata) {
    std::uint64_t mode = 0;
    if (!(reader.beginObject() && reader.key("createdMilliseconds") && reader.integer(metadata.createdMilliseconds) &&
          reader.key("inode") && reader.unsignedInteger(metadata.inode) && reader.key("mode") &&
          reader.unsignedInteger(mode) && reader.key("modifiedMilliseconds") &&
          reader.integer(metadata.modifiedMilliseconds) && reader.endObject())) {
        return false;
    }
    // 4294967295 still fits the 32-bit field; 4294967296 would turn into 0 in the cast below and
    // pass for a real mode, so it fails the read instead.
    if (mode > std::numeric_limits<std::uint32_t>::max()) {
        return reader.fail();
    }
    metadata.mode = static_cast<std::uint32_t>(mode);
    return true;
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
    // Relies on member names alone, as the two node structs have no common base. A member renamed
    // in one of them must be renamed in the other.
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

// The caller has to name Node explicitly, because it appears only in the return type and cannot be
// deduced. A member that just one struct has keeps its default here and is left for that struct's
// own fromJson to fill.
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

// Follows the sorted keys, contentDigest before contentReference because 'D' sorts before 'R'. Any
// change to the members or their order changes the manifest text and the inventory digest computed
// from it.
void TrustedStoredGenerationNode::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.optionalString("contentDigest", contentDigest);
    // The key is written only once a value is known to exist, as a key with no value after it
    // would break the object.
    if (contentReference) {
        writer.key("contentReference");
        contentReference->writeCanonical(writer);
    }
    writer.key("itemVersion");
    writer.string(itemVersion);
    writer.key("kind");
    writer.string(rawValue(kind));
    writer.key("logicalId");
    writer.string(logicalID);
    writer.key("metadata");
    metadata.writeCanonical(writer);
    writer.key("name");
    writer.string(name);
    writer.optionalString("parentLogicalId", parentLogicalID);
    writer.key("size");
    writer.integer(size);
    writer.endObject();
}

bool TrustedStoredGenerationNode::readCanonical(TrustedCanonicalReader& reader, TrustedStoredGenerationNode& node) {
    if (!(reader.beginObject() && reader.optionalString("contentDigest", node.contentDigest))) {
        return false;
    }
    // Peeks before consuming, because absence is allowed here and asking for the key outright
    // would fail the read. emplace() then creates a fresh reference for the nested reader to fill
    // in place.
    if (reader.nextKeyIs("contentReference")) {
        if (!(reader.key("contentReference") &&
              TrustedContentReference::readCanonical(reader, node.contentReference.emplace()))) {
            return false;
        }
    } else {
        // Matters when node has been used before: otherwise a reference from an earlier read would
        // survive a text that has none.
        node.contentReference.reset();
    }
    std::string kind;
    if (!(reader.key("itemVersion") && reader.string(node.itemVersion) && reader.key("kind") && reader.string(kind))) {
        return false;
    }
    const auto parsedKind = nodeKindFromRawValue(kind);
    // The string itself was read without error, so the reader knows of no failure yet; going
    // through fail() reports an unknown kind the same way as malformed text.
    if (!parsedKind) {
        return reader.fail();
    }
    node.kind = *parsedKind;
    return reader.key("logicalId") && reader.string(node.logicalID) && reader.key("metadata") &&
           TrustedNodeMetadata::readCanonical(reader, node.metadata) && reader.key("name") &&
           reader.string(node.name) && reader.optionalString("parentLogicalId", node.parentLogicalID) &&
           reader.key("size") && reader.integer(node.size) && reader.endObject();
}

// Filled by position, so the list must follow the member order of TrustedNodeRecord. logicalID,
// name and itemVersion are all strings, and parentLogicalID and contentDigest are both optional
// strings, so a swap within either group would still compile.
TrustedNodeRecord TrustedStoredGenerationNode::record() const {
    return {logicalID, parentLogicalID, name, kind, size, contentDigest, itemVersion, metadata};
}

TrustedStoredGenerationNode TrustedStoredGenerationNode::fromJson(const JsonView& view) {
    auto node = nodeFieldsFromJson<TrustedStoredGenerationNode>(view);
    // Without the key, contentReference stays empty, which matches how toJson leaves it out.
    if (const auto reference = view.find("contentReference")) {
        node.contentReference = TrustedContentReference::fromJson(*reference);
    }
    return node;
}

namespace {

Json nodesJson(const std::vector<TrustedStoredGenerationNode>& nodes) {
    // Starts as an explicit array so that an empty node list still encodes as one; fromJson
    // refuses any other type for nodes.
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

// Takes version and inventoryDigest as written, comparing neither with schemaVersion nor with the
// nodes. The nodes keep their order, on which the inventory digest depends.
TrustedGenerationManifest TrustedGenerationManifest::fromJson(const JsonView& view) {
    TrustedGenerationManifest manifest;
    manifest.version = view.int64("version");
    manifest.checkoutID = view.string("checkoutId");
    manifest.sourceRef = view.string("sourceRef");
    manifest.sourceEpoch = view.int64("sourceEpoch");
    manifest.semanticCommitID = view.string("semanticCommitId");
    manifest.inventoryDigest = view.string("inventoryDigest");
    const JsonView nodes = view.at("nodes");
    // Settles the type before the elements are walked, and reports the error at the nodes member
    // itself. An empty array passes and gives no nodes.
    if (!nodes.isArray()) {
        nodes.fail(platform::json::JsonError::Case::wrongType, "expected an array");
    }
    for (const auto& element : nodes.elements()) {
        manifest.nodes.push_back(TrustedStoredGenerationNode::fromJson(element));
    }
    return manifest;
}

namespace {

// Serves both the manifest's nodes member and inventoryDigestOf, so the digest covers the same
// bytes as the manifest holds.
void writeNodes(TrustedCanonicalWriter& writer, const std::vector<TrustedStoredGenerationNode>& nodes) {
    writer.beginArray();
    for (const auto& node : nodes) {
        node.writeCanonical(writer);
    }
    writer.endArray();
}

// The manifest's members up to its nodes, then the nodes array, whose
// position in the text `nodesBegin` and `nodesEnd` receive, then the rest.
bool readManifest(TrustedCanonicalReader& reader, TrustedGenerationManifest& manifest, std::size_t& nodesBegin,
                  std::size_t& nodesEnd) {
    if (!(reader.beginObject() && reader.key("checkoutId") && reader.string(manifest.checkoutID) &&
          reader.key("inventoryDigest") && reader.string(manifest.inventoryDigest) && reader.key("nodes"))) {
        return false;
    }
    // Taken after the key and before the bracket, so that the span starts at '['. In compact text
    // beginning {"checkoutId":"c","inventoryDigest":"d","nodes":[] the bracket is at offset 48 and
    // the end is 50, a span of 2 characters.
    nodesBegin = reader.position();
    if (!reader.beginArray()) {
        return false;
    }
    // Elements are appended below, so nodes left from an earlier use of manifest would otherwise
    // stay in front of them.
    manifest.nodes.clear();
    while (reader.nextElement()) {
        // The node is added first and filled in place, so a failed read leaves a partly filled
        // node at the end of the vector.
        if (!TrustedStoredGenerationNode::readCanonical(reader, manifest.nodes.emplace_back())) {
            return false;
        }
    }
    if (!reader.endArray()) {
        return false;
    }
    // Taken right after the closing bracket, before the next key consumes the comma, so the span
    // ends with ']'.
    nodesEnd = reader.position();
    return reader.key("semanticCommitId") && reader.string(manifest.semanticCommitID) && reader.key("sourceEpoch") &&
           reader.integer(manifest.sourceEpoch) && reader.key("sourceRef") && reader.string(manifest.sourceRef) &&
           reader.key("version") && reader.integer(manifest.version) && reader.endObject();
}

}  // namespace

void TrustedGenerationManifest::writeCanonical(TrustedCanonicalWriter& writer) const {
    writer.beginObject();
    writer.key("checkoutId");
    writer.string(checkoutID);
    writer.key("inventoryDigest");
    writer.string(inventoryDigest);
    writer.key("nodes");
    writeNodes(writer, nodes);
    writer.key("semanticCommitId");
    writer.string(semanticCommitID);
    writer.key("sourceEpoch");
    writer.integer(sourceEpoch);
    writer.key("sourceRef");
    writer.string(sourceRef);
    writer.key("version");
    writer.integer(version);
    writer.endObject();
}

// Drops the array positions. Text that follows the closing brace is not looked at here, so a
// caller that needs an exact match must also check atEnd(), as decodeExactWithInventoryText does.
bool TrustedGenerationManifest::readCanonical(TrustedCanonicalReader& reader, TrustedGenerationManifest& manifest) {
    std::size_t nodesBegin = 0;
    std::size_t nodesEnd = 0;
    return readManifest(reader, manifest, nodesBegin, nodesEnd);
}

// The result's inventoryText points into bytes, so the caller must keep that buffer alive and
// unchanged for as long as the view is used. The manifest itself owns its strings.
std::optional<TrustedGenerationManifest::WithInventoryText> TrustedGenerationManifest::decodeExactWithInventoryText(
    std::string_view bytes) {
    std::optional<WithInventoryText> decoded(std::in_place);
    TrustedCanonicalReader reader(bytes);
    std::size_t nodesBegin = 0;
    std::size_t nodesEnd = 0;
    // The three tests run in this order: the manifest must parse, nothing may follow it, and
    // encoding it again must give the same bytes. Only then are the recorded positions known to
    // enclose the canonical array, so that hashing the span can replace encoding the nodes again.
    if (!readManifest(reader, decoded->manifest, nodesBegin, nodesEnd) || !reader.atEnd() ||
        !TrustedCanonical::encodesAs(decoded->manifest, bytes)) {
        return std::nullopt;
    }
    // The bytes are the manifest's canonical encoding, in which the nodes
    // member's value is the canonical encoding of the nodes array.
    decoded->inventoryText = bytes.substr(nodesBegin, nodesEnd - nodesBegin);
    return decoded;
}

// Node order counts: the same nodes in another order give another digest. With no nodes, the text
// hashed is that of an empty array.
std::string TrustedGenerationManifest::inventoryDigestOf(const std::vector<TrustedStoredGenerationNode>& nodes) {
    std::string out;
    TrustedCanonicalWriter writer(out);
    writeNodes(writer, nodes);
    return TrustedCanonical::hash(out);
}

// A receipt is the generation's identity with the ID that identity hashes to.
Json TrustedGenerationReceipt::toJson() const {
    // Filled by position, with several neighbours of the same type, so the order has to match the
    // identity's members. generationID is not among them and is added afterwards, copied as held
    // and not computed here.
    const internal::GenerationIdentity identity{version,          checkoutID,     sourceRef,      sourceEpoch,
                                                semanticCommitID, inventoryCount, inventoryDigest, manifestDigest};
    Json object = identity.toJson();
    object["generationId"] = generationID;
    return object;
}

TrustedGenerationReceipt TrustedGenerationReceipt::fromJson(const JsonView& view) {
    const auto identity = internal::GenerationIdentity::fromJson(view);
    // generationID comes third in the receipt but is no part of the identity, so it is read from
    // the view separately and slotted in between.
    return TrustedGenerationReceipt{identity.version,          identity.checkoutID,    view.string("generationId"),
                                    identity.sourceRef,        identity.sourceEpoch,   identity.semanticCommitID,
                                    identity.inventoryCount,   identity.inventoryDigest, identity.manifestDigest};
}

void TrustedGenerationReceipt::writeCanonical(TrustedCanonicalWriter& writer) const {
    const internal::GenerationIdentity identity{version,          checkoutID,     sourceRef,      sourceEpoch,
                                                semanticCommitID, inventoryCount, inventoryDigest, manifestDigest};
    // The ID is passed along because its key sorts between checkoutId and inventoryCount; it
    // cannot be appended after the identity's members as toJson does.
    identity.writeCanonical(writer, &generationID);
}

// Reads the identity's members and the ID from one flat object straight into the receipt. It does
// not check that the ID is the hash of the rest.
bool TrustedGenerationReceipt::readCanonical(TrustedCanonicalReader& reader, TrustedGenerationReceipt& record) {
    return reader.beginObject() && reader.key("checkoutId") && reader.string(record.checkoutID) &&
           reader.key("generationId") && reader.string(record.generationID) && reader.key("inventoryCount") &&
           reader.integer(record.inventoryCount) && reader.key("inventoryDigest") &&
           reader.string(record.inventoryDigest) && reader.key("manifestDigest") &&
           reader.string(record.manifestDigest) && reader.key("semanticCommitId") &&
           reader.string(record.semanticCommitID) && reader.key("sourceEpoch") && reader.integer(record.sourceEpoch) &&
           reader.key("sourceRef") && reader.string(record.sourceRef) && reader.key("version") &&
           reader.integer(record.version) && reader.endObject();
}

// The parent is optional here because the root has none. bytes is left empty, which marks an entry
// without content.
TrustedGenerationEntryInput TrustedGenerationEntryInput::directory(std::string logicalID,
                                                                   std::optional<std::string> parentLogicalID,
                                                                   std::string name,
                                                                   std::optional<TrustedNodeMetadata> metadata) {
    return {std::move(logicalID), std::move(parentLogicalID), std::move(name), TrustedNodeKind::directory,
            std::nullopt, std::move(metadata)};
}

// The parent is a plain string, so a file entry made here always names one. An empty file still
// gets an engaged bytes member of length zero, unlike a directory, which has none.
TrustedGenerationEntryInput TrustedGenerationEntryInput::file(std::string logicalID, std::string parentLogicalID,
                                                              std::string name, Bytes bytes,
                                                              std::optional<TrustedNodeMetadata> metadata) {
    return {std::move(logicalID), std::move(parentLogicalID), std::move(name), TrustedNodeKind::file,
            std::move(bytes), std::move(metadata)};
}

}  // namespace orvel::trusted_core
