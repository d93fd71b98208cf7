#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"

namespace orvel::trusted_core {

namespace fs = std::filesystem;

// Before a store is activated, everything it can still serve must be chunked
// content that is complete on disk: every file node of every generation and
// of every view carries a content reference bound to the node's digest and
// size, one manifest digest never stands for two references, and each
// distinct reference is verified once, at the end.
//
// Nothing removes old generations or views, so the walk must not be bounded
// by their number, and it must not keep what it has read: it holds the
// sorted names, the table of distinct references, generation manifests of
// at most one full tree's worth of nodes, routes with at most one full
// overlay's worth of events, and the one view it is rebuilding.

namespace {

constexpr std::int64_t kMaximumEntryNameBytes = 255;
constexpr std::string_view kViewSuffix = ".json";


}  // namespace

std::vector<std::string> TrustedProtectedViewStore::sortedDirectoryNames(const fs::path& directory) const {
    std::vector<std::string> names;
    TrustedStoreDisk::streamDirectoryEntries(directory, kMaximumEntryNameBytes,
                                             [&](const std::string& name) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    return names;
}

void TrustedProtectedViewStore::validateChunkedContentActivationReadiness() const {
    withSharedStoreLock([&] {
        // By manifest digest; filled from generations, then from views.
        // Hashed, as every node of every view is looked up here; verified
        // in digest order at the end.
        std::unordered_map<std::string, TrustedContentReference> references;
        const auto admit = [&](const TrustedStoredGenerationNode& node) {
            if (node.kind == TrustedNodeKind::directory) {
                return;
            }
            // Looked up before anything is copied: most nodes of a view
            // carry a reference already admitted from an earlier one.
            const TrustedContentReference& reference = TrustedNodeMapApplication::requiredContentReferenceOf(node);
            if (const auto known = references.find(reference.manifestDigest); known != references.end()) {
                if (!(known->second == reference)) {
                    throw TrustedViewStoreError::corruptStore("content reference alias");
                }
                return;
            }
            references.emplace(reference.manifestDigest, reference);
        };

        // Generations stay while they fit into one full tree's worth of
        // nodes, so a store whose views share few generations reads each
        // once; a larger history costs re-reads, never memory.
        VerifiedHistory verified;
        verified.generations.retainNodesAtMost(static_cast<std::size_t>(std::max<std::int64_t>(
            limits_.maximumGenerationEntries, 1)));

        for (const auto& name : sortedDirectoryNames(root_ / "generations")) {
            if (!TrustedSupportedNamespaceInventoryHasher::isHash(name)) {
                throw TrustedViewStoreError::invalidInput("generation id");
            }
            for (const auto& node : readAndVerifyGeneration(name, false, verified.generations).second.nodes) {
                admit(node);
            }
        }

        // The overlays held, each counted as one plus its events, and the
        // most nodes of a view rebuilt so far: the walk holds that one tree
        // anyway, so the routes kept for reuse are allowed as much.
        std::size_t heldOverlayWeight = 0;
        std::size_t largestTree = 1;
        for (const auto& name : sortedDirectoryNames(root_ / "views")) {
            if (name.size() < kViewSuffix.size() ||
                std::string_view(name).substr(name.size() - kViewSuffix.size()) != kViewSuffix) {
                throw TrustedViewStoreError::corruptStore("view inventory");
            }
            const std::string viewHash = name.substr(0, name.size() - kViewSuffix.size());
            if (!TrustedSupportedNamespaceInventoryHasher::isHash(viewHash)) {
                throw TrustedViewStoreError::invalidInput("view hash");
            }
            const std::size_t overlaysBefore = verified.overlays.size();
            const TrustedViewReceipt receipt = readAndVerifyView(viewHash, verified);
            const TrustedProjectionViewCoordinate coordinate{receipt.viewHash, receipt.generationID,
                                                             receipt.overlayRouteHash};
            const auto structure = verifyProjectionStructureLocked(coordinate, verified);
            for (const auto& [logicalID, node] : structure.second) {
                admit(node);
            }
            largestTree = std::max(largestTree, structure.second.size());
            // Each view is met once here, so its receipt goes at once. Routes
            // and their overlays stay while they hold no more events than the
            // largest tree rebuilt has nodes, so that views sharing a route
            // read it once, and then go together: the walk holds at most one
            // tree's worth besides the overlay in use, however long the
            // history. A route dropped is read and verified again when
            // another view names it.
            verified.views.clear();
            if (verified.overlays.size() > overlaysBefore) {
                const auto& route = verified.routes.at(receipt.overlayRouteHash);
                heldOverlayWeight += 1 + verified.overlays.at(route.overlay.overlayID).events.size();
            }
            if (heldOverlayWeight > largestTree) {
                verified.routes.clear();
                verified.overlays.clear();
                heldOverlayWeight = 0;
            }
        }

        std::vector<const std::pair<const std::string, TrustedContentReference>*> inDigestOrder;
        inDigestOrder.reserve(references.size());
        for (const auto& entry : references) {
            inDigestOrder.push_back(&entry);
        }
        std::sort(inDigestOrder.begin(), inDigestOrder.end(),
                  [](const auto* left, const auto* right) { return left->first < right->first; });
        for (const auto* entry : inDigestOrder) {
            contentAuthority_->verifyComplete(entry->second);
        }
    });
}

}  // namespace orvel::trusted_core
