/*
 * Turns a generation's nodes into a receipt that names each node by an identity derived from its
 * place in the tree, and into a binding that records the checkout, view, route and root the
 * receipt was made from. The evidence step finds the one real root, derives the identities top
 * down, sorts and encodes the receipt, and hashes those bytes into the binding. A tree whose
 * parents are missing or form a cycle is refused as a corrupt store. The JSON forms keep every
 * key, writing null for an absent value.
 */
#include "OrvelTrustedCore/TrustedProductionParity.hpp"

#include <algorithm>
#include <set>

#include "OrvelTrustedCore/TrustedStoreInternal/ParityIdentities.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::trusted_core {

namespace {

// Keeps the key in the object, as nullableString needs it there; the overlay records leave an
// absent field out instead.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A key these records always write: a string, or null for an absent value.
// A missing key is refused like any missing required key.
std::optional<std::string> nullableString(const JsonView& view, std::string_view key) {
    const JsonView value = view.at(key);
    if (value.isNull()) {
        return std::nullopt;
    }
    return value.asString();
}

// Refuses null, arrays and scalars as wrongType before a nested decoder is given the value.
JsonView requiredObject(const JsonView& view, std::string_view key) {
    const JsonView value = view.at(key);
    if (!value.isObject()) {
        value.fail(platform::json::JsonError::Case::wrongType, "expected an object");
    }
    return value;
}

}  // namespace

Json TrustedProductionSemanticHistory::toJson() const {
    return Json{{"kind", kind}, {"predecessorIncluded", predecessorIncluded}};
}

TrustedProductionSemanticHistory TrustedProductionSemanticHistory::fromJson(const JsonView& view) {
    return {view.string("kind"), view.boolean("predecessorIncluded")};
}

Json TrustedProductionParityNode::toJson() const {
    // The free toJson for the kind has to be qualified, because this member function of the same
    // name hides it.
    return Json{{"semanticNodeId", semanticNodeID},
                {"parentSemanticNodeId", orNull(parentSemanticNodeID)},
                {"name", name},
                {"kind", trusted_core::toJson(kind)},
                {"size", size},
                {"contentDigest", orNull(contentDigest)},
                {"metadata", metadata ? metadata->toJson() : Json(nullptr)}};
}

TrustedProductionParityNode TrustedProductionParityNode::fromJson(const JsonView& view) {
    TrustedProductionParityNode node;
    node.semanticNodeID = view.string("semanticNodeId");
    node.parentSemanticNodeID = nullableString(view, "parentSemanticNodeId");
    node.name = view.string("name");
    node.kind = nodeKindFromJson(view.at("kind"));
    node.size = view.int64("size");
    node.contentDigest = nullableString(view, "contentDigest");
    // The key is required even when there is no metadata; only its value may be null.
    if (const JsonView metadata = view.at("metadata"); !metadata.isNull()) {
        node.metadata = TrustedNodeMetadata::fromJson(metadata);
    }
    return node;
}

// The root's entry is the same for every tree: a fixed identity, no parent, an empty name, size 0
// and no metadata. The real root's logical ID and item version are recorded in the binding
// instead.
TrustedProductionParityNode TrustedProductionParityNode::rootEntry() {
    return {TrustedProductionParity::rootSemanticNodeID, std::nullopt, "", TrustedNodeKind::directory, 0,
            std::nullopt, std::nullopt};
}

Json TrustedProductionParityReceipt::toJson() const {
    Json array = Json::array();
    for (const auto& node : nodes) {
        array.push_back(node.toJson());
    }
    // Apart from the nodes, what is written here comes from constants and the fixed history, not
    // from the decoded input.
    return Json{{"version", schemaVersion},
                {"schema", schema},
                {"semanticHistory", TrustedProductionSemanticHistory::currentMaterialized().toJson()},
                {"nodes", std::move(array)}};
}

TrustedProductionParityReceipt TrustedProductionParityReceipt::fromJson(const JsonView& view) {
    // The header and the history are read for their presence and type only; the values are
    // dropped.
    view.int64("version");
    view.string("schema");
    TrustedProductionSemanticHistory::fromJson(requiredObject(view, "semanticHistory"));
    const JsonView nodes = view.at("nodes");
    if (!nodes.isArray()) {
        nodes.fail(platform::json::JsonError::Case::wrongType, "expected an array");
    }
    TrustedProductionParityReceipt receipt;
    // The nodes keep the order of the array; they are not sorted again here.
    for (const auto& element : nodes.elements()) {
        receipt.nodes.push_back(TrustedProductionParityNode::fromJson(element));
    }
    return receipt;
}

Json TrustedProductionParityBinding::toJson() const {
    return Json{{"version", schemaVersion},
                {"schema", schema},
                {"implementation", implementation},
                {"artifactSha256", artifactSHA256},
                {"checkoutId", checkoutID},
                {"generationId", generationID},
                {"generationInventoryDigest", generationInventoryDigest},
                {"generationManifestDigest", generationManifestDigest},
                {"viewHash", viewHash},
                {"parentViewHash", orNull(parentViewHash)},
                {"routeHash", routeHash},
                {"overlayCheckpointHash", overlayCheckpointHash},
                {"overlay", overlay.toJson()},
                {"sourceEpoch", sourceEpoch},
                {"sourceSemanticCommitId", sourceSemanticCommitID},
                {"actualRootLogicalId", actualRootLogicalID},
                {"actualRootItemVersion", actualRootItemVersion},
                {"actualRootIdentityCommitment", actualRootIdentityCommitment},
                {"rootIdentityKind", rootIdentityKind}};
}

TrustedProductionParityBinding TrustedProductionParityBinding::fromJson(const JsonView& view) {
    // These four must be present with the right type, but are not copied into the binding.
    view.int64("version");
    view.string("schema");
    view.string("implementation");
    view.string("rootIdentityKind");
    TrustedProductionParityBinding binding;
    binding.artifactSHA256 = view.string("artifactSha256");
    binding.checkoutID = view.string("checkoutId");
    binding.generationID = view.string("generationId");
    binding.generationInventoryDigest = view.string("generationInventoryDigest");
    binding.generationManifestDigest = view.string("generationManifestDigest");
    binding.viewHash = view.string("viewHash");
    binding.parentViewHash = nullableString(view, "parentViewHash");
    binding.routeHash = view.string("routeHash");
    binding.overlayCheckpointHash = view.string("overlayCheckpointHash");
    binding.overlay = TrustedOverlayCheckpointReceipt::fromJson(requiredObject(view, "overlay"));
    binding.sourceEpoch = view.int64("sourceEpoch");
    binding.sourceSemanticCommitID = view.string("sourceSemanticCommitId");
    binding.actualRootLogicalID = view.string("actualRootLogicalId");
    binding.actualRootItemVersion = view.string("actualRootItemVersion");
    binding.actualRootIdentityCommitment = view.string("actualRootIdentityCommitment");
    return binding;
}

// Finds the single directory that has neither a parent nor a name. The returned reference points
// into the map, so the map must outlive it and keep that node.
const TrustedStoredGenerationNode& TrustedProductionParity::actualRoot(
    const std::map<std::string, TrustedStoredGenerationNode>& nodes) {
    const TrustedStoredGenerationNode* root = nullptr;
    for (const auto& [logicalID, node] : nodes) {
        // A parentless node with a name or of another kind is merely passed over here;
        // semanticNodeIDs refuses it later.
        if (node.parentLogicalID || !node.name.empty() || node.kind != TrustedNodeKind::directory) {
            continue;
        }
        // A second candidate is an error, since taking the first would let the order of logical
        // IDs choose the root.
        if (root) {
            throw TrustedViewStoreError::corruptStore("parity projection root");
        }
        root = &node;
    }
    if (!root) {
        throw TrustedViewStoreError::corruptStore("parity projection root");
    }
    return *root;
}

// Gives every node but the root an identity made from its parent's identity, its name and its
// kind. For a root R, a directory D under R and a file F under D, starting at F collects F and D
// and stops because D's parent is R; D is then derived from the root's fixed identity, and F from
// D's. Each map key must equal its node's logicalID, because the skip test uses the key and the
// stored results use the field.
std::map<std::string, std::string> TrustedProductionParity::semanticNodeIDs(
    const std::map<std::string, TrustedStoredGenerationNode>& nodes, std::string_view rootLogicalID) {
    std::map<std::string, std::string> derived;
    // The chain from a node up to the first ancestor whose identity is known
    // (or the root) is walked iteratively, so the depth of the tree never
    // becomes depth of the call stack; the nodes on the chain are the ones in
    // progress.
    std::vector<const TrustedStoredGenerationNode*> chain;
    // The views point at logicalID strings owned by the map, which does not change during the
    // walk.
    std::set<std::string_view> inProgress;
    for (const auto& [logicalID, node] : nodes) {
        if (logicalID == rootLogicalID || derived.contains(logicalID)) {
            continue;
        }
        if (!node.parentLogicalID) {
            throw TrustedViewStoreError::corruptStore("parity projection parent");
        }
        chain.clear();
        inProgress.clear();
        // Right as it stands for a chain that ends directly below the root; a chain that meets a
        // known ancestor replaces it with that ancestor's identity.
        std::string parentID = rootSemanticNodeID;
        for (const TrustedStoredGenerationNode* current = &node;;) {
            // Stopping at a known ancestor means a node joins a chain only once over the whole
            // call, however many descendants share it.
            if (const auto known = derived.find(current->logicalID); known != derived.end()) {
                parentID = known->second;
                break;
            }
            // With A under B and B under A, the walk inserts A, then B, and fails on the second A;
            // without this test it would never end.
            if (!inProgress.insert(current->logicalID).second) {
                throw TrustedViewStoreError::corruptStore("parity topology cycle");
            }
            chain.push_back(current);
            if (!current->parentLogicalID) {
                throw TrustedViewStoreError::corruptStore("parity topology parent");
            }
            // Tested before the lookup, so the root itself never joins a chain and never gets a
            // derived identity.
            if (*current->parentLogicalID == rootLogicalID) {
                break;
            }
            const auto parent = nodes.find(*current->parentLogicalID);
            if (parent == nodes.end()) {
                throw TrustedViewStoreError::corruptStore("parity topology parent");
            }
            current = &parent->second;
        }
        // The chain was collected from the node upwards, so it is read backwards: a node's digest
        // needs its parent's, and each result becomes the parent identity of the next step.
        for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
            const internal::TrustedProductionSemanticNodeIdentity identity{
                .parentSemanticNodeID = parentID, .name = (*step)->name, .kind = (*step)->kind};
            parentID = identity.digest();
            derived.emplace((*step)->logicalID, parentID);
        }
    }
    return derived;
}

TrustedProductionParityReceipt TrustedProductionParity::receipt(
    const std::map<std::string, TrustedStoredGenerationNode>& nodes, std::string_view rootLogicalID) {
    // Has to come first: it throws unless every node other than the root has a chain of parents up
    // to the root, which is what allows the parent to be dereferenced and both identities to be
    // looked up below without a check.
    const auto identities = semanticNodeIDs(nodes, rootLogicalID);
    TrustedProductionParityReceipt receipt;
    receipt.nodes.reserve(nodes.size() + 1);
    for (const auto& [logicalID, node] : nodes) {
        if (logicalID == rootLogicalID) {
            continue;
        }
        const std::string& parentLogicalID = *node.parentLogicalID;
        receipt.nodes.push_back({identities.at(logicalID),
                                 parentLogicalID == rootLogicalID ? std::string(rootSemanticNodeID)
                                                                  : identities.at(parentLogicalID),
                                 node.name, node.kind, node.size, node.contentDigest, node.metadata});
    }
    receipt.nodes.push_back(TrustedProductionParityNode::rootEntry());
    // The loop ran in logical ID order, which differs between stores holding the same tree;
    // sorting by derived identity removes that dependence. Siblings with the same name and kind
    // share an identity, and the stable sort leaves those in logical ID order.
    std::stable_sort(receipt.nodes.begin(), receipt.nodes.end(),
                     [](const TrustedProductionParityNode& a, const TrustedProductionParityNode& b) {
                         return a.semanticNodeID < b.semanticNodeID;
                     });
    return receipt;
}

// One digest over both values, so a root with the same logical ID but another item version has
// another commitment.
std::string TrustedProductionParity::actualRootIdentityCommitment(const std::string& rootLogicalID,
                                                                  const std::string& rootItemVersion) {
    return internal::TrustedProductionActualRootIdentity{.actualRootLogicalID = rootLogicalID,
                                                         .actualRootItemVersion = rootItemVersion}
        .digest();
}

// The nodes and the source must describe the same view: the source's IDs and hashes are copied
// into the binding as given, and only the root's values and the artifact's hash are worked out
// from the nodes.
TrustedProductionParityEvidence TrustedProductionParity::evidence(
    const std::map<std::string, TrustedStoredGenerationNode>& nodes, const TrustedProductionParitySource& source) {
    const TrustedStoredGenerationNode& root = actualRoot(nodes);
    TrustedProductionParityEvidence evidence;
    evidence.artifact = TrustedCanonical::encode(receipt(nodes, root.logicalID));
    // The hash is taken over the very bytes returned as the artifact, so the receipt has to be
    // encoded before the binding is built. A reader can check the pair by hashing the artifact,
    // without encoding it again.
    const TrustedProductionParityBinding binding{
        .artifactSHA256 = TrustedCanonical::hash(evidence.artifact),
        .checkoutID = source.checkoutID,
        .generationID = source.generationID,
        .generationInventoryDigest = source.generationInventoryDigest,
        .generationManifestDigest = source.generationManifestDigest,
        .viewHash = source.viewHash,
        .parentViewHash = source.parentViewHash,
        .routeHash = source.overlayRouteHash,
        .overlayCheckpointHash = source.overlayCheckpointHash,
        .overlay = source.overlay,
        .sourceEpoch = source.sourceEpoch,
        .sourceSemanticCommitID = source.semanticCommitID,
        .actualRootLogicalID = root.logicalID,
        .actualRootItemVersion = root.itemVersion,
        .actualRootIdentityCommitment = actualRootIdentityCommitment(root.logicalID, root.itemVersion),
    };
    evidence.binding = TrustedCanonical::encode(binding);
    return evidence;
}

}  // namespace orvel::trusted_core
