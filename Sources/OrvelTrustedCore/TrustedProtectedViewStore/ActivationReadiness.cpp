#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ActivationReadiness.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ListedOverlayDirectories.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"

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
//
// Each view is read and proven, its overlay's log read whole, but a view is
// rebuilt from the view it was derived from when that one's events are the
// start of its own (a commit re-logs its base's events and adds its own):
// the walk follows the history from each first view down, so a view costs
// what it adds, not the length of its overlay. A log that begins with the
// whole of the parent's log, compared byte for byte as read now, has only
// the lines past it decoded, hashed and chained on from the parent's last
// event; any other log is proved line by line. The same bytes after
// the same chain decode and prove alike, and the same events applied to the
// same tree give the same tree, so the walk proves exactly what rebuilding
// every view from its generation proves. Only the order differs, and with
// it which refusal would come first: on any failure the check runs again
// in the order of names, whose first refusal is the answer.

namespace {

using store_files::kMaximumEntryNameBytes;
constexpr std::string_view kViewSuffix = ".json";
// The most view receipts the walk along the history holds from its first
// reading of the view files until it binds them (about a kilobyte each).
constexpr std::size_t kHeldViewReceipts = 4096;

// The view hash a file of "views" is named by; corruptStore "view inventory"
// or invalidInput "view hash" for any other name.
std::string viewHashOfEntry(const std::string& name) {
    if (name.size() < kViewSuffix.size() ||
        std::string_view(name).substr(name.size() - kViewSuffix.size()) != kViewSuffix) {
        throw TrustedViewStoreError::corruptStore("view inventory");
    }
    std::string viewHash = name.substr(0, name.size() - kViewSuffix.size());
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(viewHash)) {
        throw TrustedViewStoreError::invalidInput("view hash");
    }
    return viewHash;
}

// The table of distinct content references by manifest digest, filled from
// generations, then from views, each node admitted by the file-node rule.
class ReferenceTable {
public:
    void admit(const TrustedStoredGenerationNode& node) {
        if (node.kind == TrustedNodeKind::directory) {
            return;
        }
        // Looked up before anything is copied: most nodes of a view carry a
        // reference already admitted from an earlier one.
        const TrustedContentReference& reference = TrustedNodeMapApplication::requiredContentReferenceOf(node);
        if (const auto known = references_.find(reference.manifestDigest); known != references_.end()) {
            if (!(known->second == reference)) {
                throw TrustedViewStoreError::corruptStore("content reference alias");
            }
            return;
        }
        references_.emplace(reference.manifestDigest, reference);
    }

    // Every distinct reference, in digest order.
    template <typename Verify>
    void verifyEach(const Verify& verify) const {
        std::vector<const std::pair<const std::string, TrustedContentReference>*> inDigestOrder;
        inDigestOrder.reserve(references_.size());
        for (const auto& entry : references_) {
            inDigestOrder.push_back(&entry);
        }
        std::sort(inDigestOrder.begin(), inDigestOrder.end(),
                  [](const auto* left, const auto* right) { return left->first < right->first; });
        for (const auto* entry : inDigestOrder) {
            verify(entry->second);
        }
    }

private:
    // Hashed, as every node of every view is looked up here.
    std::unordered_map<std::string, TrustedContentReference> references_;
};

}  // namespace

std::vector<std::string> TrustedProtectedViewStore::sortedDirectoryNames(const fs::path& directory) const {
    std::vector<std::string> names;
    TrustedStoreDisk::streamDirectoryEntries(directory, kMaximumEntryNameBytes,
                                             [&](const std::string& name) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    return names;
}

void TrustedProtectedViewStore::validateChunkedContentActivationReadiness() const {
    const ActivationReadiness readiness(*this);
    // The overlay listings and content checks opening kept are for the
    // start-up's proofs, of which this walk, which meets every overlay and
    // every content, is the last: what they leave is of no later use.
    struct ForgetListings {
        ListedOverlayDirectories& listed;
        TrustedPreflightedContentFiles& checked;
        ~ForgetListings() {
            listed.clear();
            checked.clear();
        }
    } forget{*listedOverlayDirectories_, *preflightedContentFiles_};
    withSharedStoreLock([&] {
        try {
            readiness.validateActivationReadinessAlongHistoryLocked();
        } catch (const std::exception&) {
            readiness.validateActivationReadinessInNameOrderLocked();
        }
    });
}

void TrustedProtectedViewStore::ActivationReadiness::validateActivationReadinessInNameOrderLocked() const {
    ReferenceTable references;

    // Generations stay while they fit into one full tree's worth of nodes,
    // so a store whose views share few generations reads each once; a larger
    // history costs re-reads, never memory.
    VerifiedHistory verified;
    verified.remembersOverlays = false;
    verified.generations.retainNodesAtMost(
        static_cast<std::size_t>(std::max<std::int64_t>(store_.limits_.maximumGenerationEntries, 1)));

    for (const auto& name : store_.sortedDirectoryNames(store_.root_ / "generations")) {
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(name)) {
            throw TrustedViewStoreError::invalidInput("generation id");
        }
        for (const auto& node :
             GenerationRecords(store_).readAndVerifyGeneration(name, false, verified.generations).second.nodes) {
            references.admit(node);
        }
    }

    // The overlays held, each counted as one plus its events, and the most
    // nodes of a view rebuilt so far: the walk holds that one tree anyway, so
    // the routes kept for reuse are allowed as much.
    std::size_t heldOverlayWeight = 0;
    std::size_t largestTree = 1;
    for (const auto& name : store_.sortedDirectoryNames(store_.root_ / "views")) {
        const std::string viewHash = viewHashOfEntry(name);
        const std::size_t overlaysBefore = verified.overlays.size();
        const TrustedViewReceipt receipt = ViewHistory(store_).readAndVerifyView(viewHash, verified);
        const TrustedProjectionViewCoordinate coordinate{receipt.viewHash, receipt.generationID,
                                                         receipt.overlayRouteHash};
        const auto structure = ProjectionVerification(store_).verifyProjectionStructureLocked(coordinate, verified);
        for (const auto& [logicalID, node] : *structure.second) {
            references.admit(node);
        }
        largestTree = std::max(largestTree, structure.second->size());
        // Each view is met once here, so its receipt goes at once. Routes and
        // their overlays stay while they hold no more events than the largest
        // tree rebuilt has nodes, so that views sharing a route read it once,
        // and then go together: the walk holds at most one tree's worth
        // besides the overlay in use, however long the history. A route
        // dropped is read and verified again when another view names it.
        verified.views.clear();
        if (verified.overlays.size() > overlaysBefore) {
            const auto& route = *verified.routes.at(receipt.overlayRouteHash);
            heldOverlayWeight += 1 + verified.overlays.at(route.overlay.overlayID)->events.size();
        }
        if (heldOverlayWeight > largestTree) {
            verified.routes.clear();
            verified.overlays.clear();
            heldOverlayWeight = 0;
        }
    }

    verified.content.rememberProofsIn(store_.contentProofs_);
    verified.content.takeOpeningChecksFrom(store_.preflightedContentFiles_);
    references.verifyEach([&](const TrustedContentReference& reference) {
        store_.contentAuthority_->verifyComplete(reference, verified.content);
    });
}

void TrustedProtectedViewStore::ActivationReadiness::validateActivationReadinessAlongHistoryLocked() const {
    const ViewHistory history(store_);
    const GenerationRecords generations(store_);
    ReferenceTable references;
    VerifiedHistory verified;
    verified.remembersOverlays = false;
    verified.generations.retainNodesAtMost(
        static_cast<std::size_t>(std::max<std::int64_t>(store_.limits_.maximumGenerationEntries, 1)));

    for (const auto& name : store_.sortedDirectoryNames(store_.root_ / "generations")) {
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(name)) {
            throw TrustedViewStoreError::invalidInput("generation id");
        }
        for (const auto& node : generations.readAndVerifyGeneration(name, false, verified.generations).second.nodes) {
            references.admit(node);
        }
    }

    // Every view by name, and the one each was derived from: four bytes a
    // view beside its name, read from the view files alone. Each view file
    // is read and proved on its own here, once; the first views' receipts
    // are held for the walk, which binds them to their generation and route
    // without reading them again. A longer history holds no more of them:
    // the walk reads the rest again.
    const std::vector<std::string> names = store_.sortedDirectoryNames(store_.root_ / "views");
    std::vector<std::string> viewHashes;
    viewHashes.reserve(names.size());
    for (const auto& name : names) {
        viewHashes.push_back(viewHashOfEntry(name));
    }
    constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();
    if (viewHashes.size() >= kNoParent) {
        throw TrustedViewStoreError::limitExceeded("view inventory");
    }
    std::vector<std::uint32_t> parents(viewHashes.size(), kNoParent);
    std::vector<ViewHistory::ViewRecord> held(std::min(viewHashes.size(), kHeldViewReceipts));
    verified.viewsDirectory = store_.openStoreDirectory("views");
    const auto link = [&](std::size_t index, const std::optional<std::string>& parentViewHash) {
        if (!parentViewHash) {
            return;
        }
        const auto parent = std::lower_bound(viewHashes.begin(), viewHashes.end(), *parentViewHash);
        if (parent != viewHashes.end() && *parent == *parentViewHash) {
            parents[index] = static_cast<std::uint32_t>(parent - viewHashes.begin());
        }
    };
    for (std::size_t index = 0; index < viewHashes.size(); ++index) {
        if (index < held.size()) {
            held[index] = history.readViewRecord(verified.viewsDirectory.get(), viewHashes[index]);
            link(index, held[index].receipt->parentViewHash);
        } else {
            link(index, TrustedStoreDisk::readCanonical<TrustedViewReceipt>(verified.viewsDirectory.get(),
                                                                            names[index],
                                                                            TrustedViewReceipt::maximumFileBytes, true)
                            .parentViewHash);
        }
    }
    // Children by name order, as offsets into one list.
    std::vector<std::uint32_t> childStart(viewHashes.size() + 1, 0);
    for (const std::uint32_t parent : parents) {
        if (parent != kNoParent) {
            ++childStart[parent + 1];
        }
    }
    for (std::size_t index = 1; index < childStart.size(); ++index) {
        childStart[index] += childStart[index - 1];
    }
    std::vector<std::uint32_t> children(childStart.back());
    {
        std::vector<std::uint32_t> filled(childStart.begin(), childStart.end() - 1);
        for (std::size_t index = 0; index < parents.size(); ++index) {
            if (parents[index] != kNoParent) {
                children[filled[parents[index]]++] = static_cast<std::uint32_t>(index);
            }
        }
    }

    // What a rebuilt view hands to the views derived from it.
    struct Rebuilt {
        std::string generationID;
        std::string overlayID;
        std::size_t eventCount = 0;
        std::string finalEventHash;
        NodeMap nodes;
    };
    const auto context = TrustedNodeMapApplication::Context::over(store_.authoritativeRootLogicalID_,
                                                                  *store_.contentAuthority_, verified.content);
    // Proves one view as the check does and rebuilds its tree, from `parent`
    // when its events begin this view's (its tree moved in when `last`).
    const auto rebuild = [&](std::uint32_t index, Rebuilt* parent, bool last) {
        // An overlay whose log begins with the whole of the parent's log, as
        // read now, is proved by the lines it adds.
        verified.continuedOverlayID = parent != nullptr ? parent->overlayID : std::string();
        const TrustedViewReceipt receipt = index < held.size() && held[index].receipt
                                               ? history.bindViewRecord(std::move(held[index]), verified)
                                               : history.readAndVerifyView(viewHashes[index], verified);
        const TrustedProjectionViewCoordinate coordinate{receipt.viewHash, receipt.generationID,
                                                         receipt.overlayRouteHash};
        coordinate.validateShape();
        const auto& route = history.readAndVerifyRoute(coordinate.routeHash, verified);
        static_cast<void>(history.readAndVerifyOverlay(route.overlay, verified));
        const VerifiedOverlay& overlay = *verified.overlays.at(route.overlay.overlayID);
        const OverlayEvents& events = overlay.events;
        Rebuilt rebuilt;
        rebuilt.generationID = receipt.generationID;
        rebuilt.overlayID = route.overlay.overlayID;
        rebuilt.eventCount = static_cast<std::size_t>(route.overlay.operationCount);
        rebuilt.finalEventHash = route.overlay.finalEventHash.value_or(std::string());
        // The events the view adds to its parent's tree, when it continues
        // the parent: its own overlay again, an overlay proved by what it
        // adds to the parent's, or one whose events begin with the parent's.
        std::size_t continuesFrom = events.size() + 1;  // none
        if (parent != nullptr && parent->generationID == receipt.generationID) {
            if (rebuilt.overlayID == parent->overlayID) {
                continuesFrom = events.size();
            } else if (overlay.firstEvent != 0) {
                if (overlay.continuedFrom == parent->overlayID && overlay.firstEvent == parent->eventCount) {
                    continuesFrom = 0;
                }
            } else if (parent->eventCount <= events.size() &&
                       (parent->eventCount == 0 || events[parent->eventCount - 1].eventHash == parent->finalEventHash)) {
                continuesFrom = parent->eventCount;
            }
        }
        if (continuesFrom <= events.size()) {
            rebuilt.nodes = last ? std::move(parent->nodes) : parent->nodes;
            if (continuesFrom < events.size()) {
                TrustedNodeMapApplication::Index nodeIndex(rebuilt.nodes);
                for (std::size_t event = continuesFrom; event < events.size(); ++event) {
                    TrustedNodeMapApplication::apply(events[event].operation, rebuilt.nodes, nodeIndex, true, false,
                                                     context);
                }
                generations.validateTree(rebuilt.nodes);
            }
        } else if (overlay.firstEvent == 0) {
            rebuilt.nodes = *history.materialize(receipt.generationID, events, false, verified);
        } else {
            // Held as what it adds to an overlay this view does not continue:
            // its whole log is read and proved again on its own, and, as
            // every overlay of the walk, not handed to the memo.
            VerifiedHistory whole;
            whole.remembersOverlays = false;
            rebuilt.nodes = *history.materialize(
                receipt.generationID, history.readAndVerifyOverlay(route.overlay, whole), false, verified);
        }
        for (const auto& [logicalID, node] : rebuilt.nodes) {
            references.admit(node);
        }
        // Its receipt and route are not met again; its overlay stays for the
        // views derived from it.
        verified.views.erase(viewHashes[index]);
        verified.routes.erase(coordinate.routeHash);
        return rebuilt;
    };

    // Depth first from every view derived from none held here; a view's
    // rebuilt tree lives while views derived from it are still to come, and
    // the last of them takes it over.
    struct Frame {
        std::uint32_t index;
        std::uint32_t nextChild;
        Rebuilt rebuilt;
    };
    std::vector<Frame> stack;
    std::size_t visited = 0;
    for (std::uint32_t first = 0; first < viewHashes.size(); ++first) {
        if (parents[first] != kNoParent) {
            continue;
        }
        stack.push_back({first, childStart[first], rebuild(first, nullptr, false)});
        ++visited;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const std::uint32_t end = childStart[frame.index + 1];
            if (frame.nextChild == end) {
                verified.overlays.erase(frame.rebuilt.overlayID);
                stack.pop_back();
                continue;
            }
            const std::uint32_t child = children[frame.nextChild++];
            const bool last = frame.nextChild == end;
            Rebuilt rebuilt = rebuild(child, &frame.rebuilt, last);
            ++visited;
            if (last) {
                // Nothing else comes from the parent: the child takes its place.
                verified.overlays.erase(frame.rebuilt.overlayID);
                stack.pop_back();
            }
            stack.push_back({child, childStart[child], std::move(rebuilt)});
        }
    }
    if (visited != viewHashes.size()) {
        // Views that reach no first view: only the order of names checks them.
        throw TrustedViewStoreError::corruptStore("view inventory");
    }

    verified.content.rememberProofsIn(store_.contentProofs_);
    verified.content.takeOpeningChecksFrom(store_.preflightedContentFiles_);
    references.verifyEach([&](const TrustedContentReference& reference) {
        store_.contentAuthority_->verifyComplete(reference, verified.content);
    });
}

}  // namespace orvel::trusted_core
