#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/InventorySummaries.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core {

// Two read-only projections of one view into forms an outside party can
// compare: the production parity evidence of the published view, and the
// namespace and metadata inventory summaries of any view, which a genesis
// import binds. Both work on the view's materialised node map and refuse
// anything that is not one well-formed tree.

// --- Parity evidence -------------------------------------------------------------------------

TrustedProductionParityEvidence TrustedProtectedViewStore::canonicalParityEvidence() const {
    const ViewHistory history(*this);
    const GenerationRecords generations(*this);
    return withSharedStoreLock([&] {
        const auto pointer = TransactionRecords(*this).readPublishedPointer();
        if (!pointer) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::generationNotFound);
        }
        // One history for the whole call: the generation read here with its
        // objects is the one the structure check materialises.
        VerifiedHistory verified;
        const TrustedViewReceipt view = history.readAndVerifyView(pointer->viewHash, verified);
        const TrustedGenerationReceipt generation =
            generations.readAndVerifyGeneration(view.generationID, true, verified.generations).first;
        const TrustedOverlayRouteReceipt route = history.readAndVerifyRoute(view.overlayRouteHash, verified);
        const SharedNodeMap tree =
            ProjectionVerification(*this)
                .verifyProjectionStructureLocked({view.viewHash, view.generationID, view.overlayRouteHash}, verified)
                .second;
        const NodeMap& nodes = *tree;

        (void)TrustedProductionParity::actualRoot(nodes);
        // Files the overlay added or changed are not covered by the
        // generation's object check; every file of the view is proved here.
        for (const auto& [logicalID, node] : nodes) {
            if (node.kind == TrustedNodeKind::file) {
                contentAuthority_->verifyComplete(generations.requiredContentReference(node));
            }
        }

        TrustedProductionParitySource source;
        source.checkoutID = view.checkoutID;
        source.generationID = view.generationID;
        source.viewHash = view.viewHash;
        source.parentViewHash = view.parentViewHash;
        source.overlayRouteHash = view.overlayRouteHash;
        source.overlayCheckpointHash = view.overlayCheckpointHash;
        source.generationInventoryDigest = generation.inventoryDigest;
        source.generationManifestDigest = generation.manifestDigest;
        source.sourceEpoch = generation.sourceEpoch;
        source.semanticCommitID = generation.semanticCommitID;
        source.overlay = route.overlay;
        return TrustedProductionParity::evidence(nodes, source);
    });
}

// --- Combined inventory summaries ---------------------------------------------------------

TrustedProtectedViewStore::CombinedInventorySummaries
TrustedProtectedViewStore::InventorySummaries::combinedInventorySummariesLocked(
    const TrustedProjectionViewCoordinate& view) const {
    return combinedInventorySummaries(*ProjectionVerification(store_).verifyProjectionStructureLocked(view).second);
}

namespace {

using Node = TrustedStoredGenerationNode;
using Hasher = TrustedSupportedNamespaceInventoryHasher;

constexpr const char* kCollision = "projection inventory collision";

// The namespace form of a logical ID: kept when it already is one, else the
// 64-digit authority ID with its prefix; anything else is refused.
std::string namespaceLogicalID(const std::string& logicalID) {
    if (Hasher::isLogicalID(logicalID)) {
        return logicalID;
    }
    return TrustedAuthorityIdentity::supportedNamespaceLogicalID(logicalID);
}

// One walk of a node map from its root: the records in the order the walk
// meets them, namespace and metadata records paired by position.
class InventoryWalk {
public:
    InventoryWalk(const std::map<std::string, Node>& nodes, const std::string& rootLogicalID,
                  std::int64_t maximumRecords)
        : rootLogicalID_(rootLogicalID), maximumRecords_(maximumRecords) {
        // The children of every directory, found in one pass over the map
        // rather than one pass per directory.
        for (const auto& [logicalID, node] : nodes) {
            if (node.parentLogicalID) {
                children_[*node.parentLogicalID].push_back(&node);
            }
        }
        const std::size_t expected =
            static_cast<std::size_t>(std::min<std::int64_t>(maximumRecords, static_cast<std::int64_t>(nodes.size())));
        records_.reserve(expected);
        metadata_.reserve(expected);
        visited_.reserve(nodes.size());
        visited_.insert(rootLogicalID);
    }

    // The children of `node` with their paths below `path`, `depth` the
    // number of components of `path`; directories are walked in turn.
    void walk(const Node& node, const std::string& path, std::int64_t depth) {
        const auto found = children_.find(node.logicalID);
        if (found == children_.end()) {
            return;
        }
        std::vector<const Node*>& children = found->second;
        // std::string orders its bytes as unsigned values, a proper prefix first.
        std::stable_sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
            if (a->name != b->name) {
                return a->name < b->name;
            }
            return a->logicalID < b->logicalID;
        });
        const std::string parentLogicalID =
            node.logicalID == rootLogicalID_ ? std::string("root") : namespaceLogicalID(node.logicalID);
        std::unordered_set<std::string> foldedNames;
        for (const Node* child : children) {
            if (depth == TrustedSupportedNamespaceRecord::maximumPathComponents) {
                throw TrustedViewStoreError::limitExceeded("supported namespace depth");
            }
            if (!foldedNames.insert(platform::unicode::caseDiacriticWidthFold(child->name)).second) {
                throw TrustedViewStoreError::corruptStore(kCollision);
            }
            if (!visited_.insert(child->logicalID).second) {
                throw TrustedViewStoreError::corruptStore(kCollision);
            }
            if (child->size < 0) {
                throw TrustedViewStoreError::invalidInput("node size");
            }
            std::string childPath = path.empty() ? child->name : path + "/" + child->name;
            std::string logicalID = namespaceLogicalID(child->logicalID);
            TrustedSupportedNamespaceRecord record;
            record.path = childPath;
            record.logicalID = logicalID;
            record.parentLogicalID = parentLogicalID;
            record.kind = child->kind;
            record.byteCount = static_cast<std::uint64_t>(child->size);
            record.contentSHA256 = child->contentDigest;
            Hasher::validate(record);
            records_.push_back(std::move(record));
            TrustedSupportedNamespaceMetadataRecord metadata;
            metadata.path = childPath;
            metadata.logicalID = std::move(logicalID);
            metadata.kind = child->kind;
            metadata.mode = child->metadata.mode;
            metadata.createdMilliseconds = child->metadata.createdMilliseconds;
            metadata.modifiedMilliseconds = child->metadata.modifiedMilliseconds;
            metadata_.push_back(std::move(metadata));
            if (static_cast<std::int64_t>(records_.size()) > maximumRecords_) {
                throw TrustedViewStoreError::limitExceeded("supported namespace inventory");
            }
            if (child->kind == TrustedNodeKind::directory) {
                walk(*child, childPath, depth + 1);
            }
        }
    }

    std::size_t visitedCount() const { return visited_.size(); }

    // Both lists in canonical path order (UTF-8 bytes, a shorter prefix
    // first), still paired by position.
    std::pair<std::vector<TrustedSupportedNamespaceRecord>, std::vector<TrustedSupportedNamespaceMetadataRecord>>
    sorted() && {
        std::vector<std::size_t> order(records_.size());
        for (std::size_t position = 0; position < order.size(); ++position) {
            order[position] = position;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return Hasher::canonicalPathOrder(std::string_view(records_[a].path), std::string_view(records_[b].path));
        });
        std::pair<std::vector<TrustedSupportedNamespaceRecord>, std::vector<TrustedSupportedNamespaceMetadataRecord>>
            lists;
        lists.first.reserve(order.size());
        lists.second.reserve(order.size());
        for (const std::size_t position : order) {
            lists.first.push_back(std::move(records_[position]));
            lists.second.push_back(std::move(metadata_[position]));
        }
        return lists;
    }

private:
    const std::string& rootLogicalID_;
    const std::int64_t maximumRecords_;
    std::unordered_map<std::string_view, std::vector<const Node*>> children_;
    std::unordered_set<std::string_view> visited_;
    std::vector<TrustedSupportedNamespaceRecord> records_;
    std::vector<TrustedSupportedNamespaceMetadataRecord> metadata_;
};

}  // namespace

TrustedProtectedViewStore::CombinedInventorySummaries
TrustedProtectedViewStore::InventorySummaries::combinedInventorySummaries(const NodeMap& nodes) const {
    const auto root = nodes.find(store_.authoritativeRootLogicalID_);
    if (root == nodes.end() || root->second.kind != TrustedNodeKind::directory || root->second.parentLogicalID ||
        !root->second.name.empty()) {
        throw TrustedViewStoreError::corruptStore("projection root");
    }
    InventoryWalk walk(nodes, store_.authoritativeRootLogicalID_, store_.limits_.maximumGenerationEntries);
    walk.walk(root->second, "", 0);
    if (walk.visitedCount() != nodes.size()) {
        throw TrustedViewStoreError::corruptStore("disconnected projection inventory");
    }
    const auto [records, metadata] = std::move(walk).sorted();
    TrustedSupportedNamespaceInventorySummary summary = Hasher::summarize(records);
    TrustedSupportedNamespaceMetadataSummary metadataSummary =
        TrustedSupportedNamespaceMetadataInventoryHasher::summarize(metadata, records);
    return {std::move(summary), std::move(metadataSummary)};
}

}  // namespace orvel::trusted_core
