/*
 * Answers reads of a projection view from its node map, and none of it writes. Each store method
 * that names a view takes the shared lock, checks its arguments, has ProjectionVerification prove
 * the structure, and passes the resulting map to NodeMapReads, which neither locks nor verifies.
 * withVerifiedProjection instead proves structure and content once and lends a
 * VerifiedProjectionReads to a callback, so many questions share one map and one index of
 * children. Both routes to a listing end in projectionPageOf, so page bounds and cursors behave
 * the same in either.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapReads.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

// The read side of a projection view: lookups, attributes, listings page by
// page, statistics, the store's capacity and byte reads. No read changes the
// store; every one but the capacity query verifies the view from its files
// under the shared lock and answers from the node map that yields.

namespace {

// The bound given to validateToken for node and parent IDs alike, before they are used as keys of
// the map.
constexpr std::int64_t kMaximumLogicalIDCharacters = 128;

using NodeMap = TrustedNodeMapApplication::NodeMap;

// The directory `logicalID` of the map.
void requireProjectionDirectory(const NodeMap& nodes, const std::string& logicalID) {
    // An unknown ID and a file are refused with different errors. Listings depend on this check:
    // without it both would look like a directory that has no children.
    const auto directory = nodes.find(logicalID);
    if (directory == nodes.end()) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
    }
    if (directory->second.kind != TrustedNodeKind::directory) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::notDirectory);
    }
}

// The children of a directory in listing order: name, then logical ID, both
// by their UTF-8 bytes (stored names are NFC, so this is the order of their
// Unicode scalar values).
void sortInListingOrder(std::vector<const TrustedStoredGenerationNode*>& children) {
    // The ID breaks ties between equal names, so the order is total and a cursor has one definite
    // place in it. By bytes, "Z" (0x5A) comes before "a" (0x61), and both before "é" (0xC3 0xA9).
    // Paging relies on the same order being rebuilt for every call.
    std::stable_sort(children.begin(), children.end(), [](const auto* a, const auto* b) {
        if (a->name != b->name) {
            return a->name < b->name;
        }
        return a->logicalID < b->logicalID;
    });
}

// Walks the whole map, since nodes are keyed by their own ID and not by parent. The result points
// into `nodes`, which must outlive it and stay unchanged. A node without a parent equals no parent
// ID, so it is never listed as a child.
std::vector<const TrustedStoredGenerationNode*> sortedChildren(const NodeMap& nodes,
                                                              const std::string& parentLogicalID) {
    std::vector<const TrustedStoredGenerationNode*> children;
    for (const auto& entry : nodes) {
        if (entry.second.parentLogicalID == parentLogicalID) {
            children.push_back(&entry.second);
        }
    }
    sortInListingOrder(children);
    return children;
}

// The cursor of the listing of `parentLogicalID` in `view` after `last`.
TrustedProjectionEnumerationCursor makeProjectionCursor(const TrustedProjectionViewCoordinate& view,
                                                        const std::string& parentLogicalID,
                                                        const TrustedStoredGenerationNode& last) {
    // The view hash and the parent go in beside the last entry, which lets verifyProjectionCursor
    // hold a returned cursor to the same view and directory.
    return TrustedProjectionEnumerationCursor::after(view.viewHash, parentLogicalID, last.name, last.logicalID);
}

}  // namespace

// --- Lookups and attributes ----------------------------------------------------------------------

TrustedNodeRecord TrustedProtectedViewStore::projectionLookup(const TrustedProjectionViewCoordinate& view,
                                                              const std::string& parentLogicalID,
                                                              const std::string& name) const {
    return withSharedStoreLock([&] {
        // Arguments are checked before the view is verified, so a malformed request is refused
        // without that work.
        TrustedStoreDisk::validateToken(parentLogicalID, "parent logical id", kMaximumLogicalIDCharacters);
        TrustedStoreDisk::validateName(name, false);
        // The shared pointer is kept in a local because `nodes` refers into it. Binding a
        // reference straight through the temporary pair could leave it dangling after this
        // statement.
        const SharedNodeMap tree = ProjectionVerification(*this).verifyProjectionStructureLocked(view).second;
        const NodeMap& nodes = *tree;
        // Separates a bad parent from a missing child: a file as parent gives notDirectory, where
        // the scan below would find nothing and report nodeNotFound.
        requireProjectionDirectory(nodes, parentLogicalID);
        // The map has no index by name, so this is a linear scan. Names are compared exactly, with
        // no case folding or normalisation here.
        for (const auto& [logicalID, node] : nodes) {
            if (node.parentLogicalID == parentLogicalID && node.name == name) {
                return node.record();
            }
        }
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
    });
}

TrustedNodeRecord TrustedProtectedViewStore::projectionAttributes(const TrustedProjectionViewCoordinate& view,
                                                                  const std::string& logicalID) const {
    return withSharedStoreLock([&] {
        TrustedStoreDisk::validateToken(logicalID, "logical id", kMaximumLogicalIDCharacters);
        // The temporary pair that owns the map lives until the end of this full expression, so the
        // map stays valid for the call, and the record is returned by value.
        return NodeMapReads(*this).projectionAttributesIn(
            *ProjectionVerification(*this).verifyProjectionStructureLocked(view).second, logicalID);
    });
}

// Expects a map the caller has already verified and an ID it has already validated; the locked
// store method and VerifiedProjectionReads both come here.
TrustedNodeRecord TrustedProtectedViewStore::NodeMapReads::projectionAttributesIn(const NodeMap& nodes,
                                                                                  const std::string& logicalID) const {
    const auto node = nodes.find(logicalID);
    if (node == nodes.end()) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
    }
    return node->second.record();
}

// --- Listing ---------------------------------------------------------------------------------------

TrustedProjectionEnumerationPage TrustedProtectedViewStore::projectionEnumerate(
    const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
    const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) const {
    return withSharedStoreLock([&] {
        TrustedStoreDisk::validateToken(parentLogicalID, "parent logical id", kMaximumLogicalIDCharacters);
        // The lower bound matters to paging as well: with at least one entry per page, `end - 1`
        // is a valid index whenever a next cursor is made.
        if (limit < 1 || limit > maximumProjectionEnumerationPage) {
            throw TrustedViewStoreError::limitExceeded("projection enumeration page");
        }
        return NodeMapReads(*this).projectionEnumerateIn(
            *ProjectionVerification(*this).verifyProjectionStructureLocked(view).second, view, parentLogicalID, cursor,
            limit);
    });
}

TrustedProjectionEnumerationPage TrustedProtectedViewStore::NodeMapReads::projectionEnumerateIn(
    const NodeMap& nodes, const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
    const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) const {
    requireProjectionDirectory(nodes, parentLogicalID);
    return projectionPageOf(sortedChildren(nodes, parentLogicalID), view, parentLogicalID, cursor, limit);
}

// Needs the directory's complete children in listing order. With 5 children and a limit of 2, the
// first page covers positions 0 to 1 and its cursor names child 1; the second covers 2 to 3 and
// names child 3; the third starts at 4, ends at min(6, 5) = 5 and has no cursor.
TrustedProjectionEnumerationPage TrustedProtectedViewStore::NodeMapReads::projectionPageOf(
    const std::vector<const TrustedStoredGenerationNode*>& children, const TrustedProjectionViewCoordinate& view,
    const std::string& parentLogicalID, const std::optional<TrustedProjectionEnumerationCursor>& cursor,
    std::int64_t limit) const {
    const auto count = static_cast<std::int64_t>(children.size());

    std::int64_t start = 0;
    if (cursor) {
        // Checked before the search, so a cursor made for another view or directory is judged on
        // that and not on whether a similar entry happens to exist here.
        verifyProjectionCursor(*cursor, view, parentLogicalID);
        // The cursor carries no position, so the place is found again from the entry itself. Name
        // and ID must both match.
        const auto last = std::find_if(children.begin(), children.end(), [&](const auto* child) {
            return child->name == cursor->lastName && child->logicalID == cursor->lastLogicalID;
        });
        if (last == children.end()) {
            throw TrustedViewStoreError::conflict("projection enumeration cursor moved");
        }
        // Resumes just past the last entry returned. If that was the final child, start equals
        // count, end equals start, and the page is empty without a cursor.
        start = (last - children.begin()) + 1;
    }

    // Both are at most the map's size and the page bound: no overflow.
    const std::int64_t end = std::min(start + limit, count);
    TrustedProjectionEnumerationPage page;
    page.entries.reserve(static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0)));
    for (std::int64_t position = start; position < end; ++position) {
        page.entries.push_back(children[static_cast<std::size_t>(position)]->record());
    }
    // The comparison is strict, so a page that exactly exhausts the children gets no cursor: with
    // 4 children and a limit of 2, the second page tests 4 < 4. When it holds, end is start +
    // limit and the last entry returned is at end - 1.
    if (start + limit < count) {
        page.nextCursor =
            makeProjectionCursor(view, parentLogicalID, *children[static_cast<std::size_t>(end - 1)]);
    }
    return page;
}

// --- Reads of one verified view ----------------------------------------------------------------------

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::withVerifiedProjection(
    const TrustedProjectionViewCoordinate& view,
    const std::function<void(const VerifiedProjectionReads&)>& body) const {
    const ProjectionVerification verification(*this);
    return withSharedStoreLock([&] {
        // `tree` keeps the map alive until the callback has returned and the receipt is built.
        const auto [receipt, tree] = verification.verifyProjectionStructureLocked(view);
        const NodeMap& nodes = *tree;
        // Runs before the callback, so `body` sees the view only once both structure and content
        // checks have returned. The count goes into the receipt.
        const std::int64_t verifiedObjects = verification.verifyProjectionContentLocked(nodes);
        // The reads object is a temporary over a map owned by this scope, so `body` must not keep
        // it or a pointer to it. The shared lock is held throughout, and an exception from `body`
        // leaves without a receipt.
        body(VerifiedProjectionReads(*this, view, nodes));
        return TrustedProjectionVerificationReceipt{view, receipt.overlayCheckpointHash, verifiedObjects};
    });
}

TrustedProtectedViewStore::VerifiedProjectionReads::VerifiedProjectionReads(
    const TrustedProtectedViewStore& store, const TrustedProjectionViewCoordinate& view, const NodeMap& nodes)
    : store_(store), view_(view), nodes_(nodes) {
    // Every directory's children in listing order, found in one pass.
    for (const auto& [logicalID, node] : nodes_) {
        // A node without a parent is nobody's child and is skipped. Only parents with at least one
        // child gain an entry, so an empty directory is absent from the index; projectionEnumerate
        // allows for that.
        if (node.parentLogicalID) {
            children_[*node.parentLogicalID].push_back(&node);
        }
    }
    // Uses the same sort as sortedChildren, so a listing here has the same pages as one made
    // through the store.
    for (auto& [parentLogicalID, children] : children_) {
        sortInListingOrder(children);
    }
}

void TrustedProtectedViewStore::VerifiedProjectionReads::requireVerifiedView(
    const TrustedProjectionViewCoordinate& view) const {
    // Callers name the view on every read though only one was verified; a differing coordinate is
    // refused rather than answered from the wrong map.
    if (view != view_) {
        throw TrustedViewStoreError::invalidInput("verified projection view");
    }
}

TrustedNodeRecord TrustedProtectedViewStore::VerifiedProjectionReads::projectionAttributes(
    const TrustedProjectionViewCoordinate& view, const std::string& logicalID) const {
    // Takes no lock and verifies nothing again: it relies on running inside
    // withVerifiedProjection's callback.
    requireVerifiedView(view);
    TrustedStoreDisk::validateToken(logicalID, "logical id", kMaximumLogicalIDCharacters);
    return NodeMapReads(store_).projectionAttributesIn(nodes_, logicalID);
}

TrustedProjectionEnumerationPage TrustedProtectedViewStore::VerifiedProjectionReads::projectionEnumerate(
    const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
    const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) const {
    requireVerifiedView(view);
    TrustedStoreDisk::validateToken(parentLogicalID, "parent logical id", kMaximumLogicalIDCharacters);
    if (limit < 1 || limit > maximumProjectionEnumerationPage) {
        throw TrustedViewStoreError::limitExceeded("projection enumeration page");
    }
    // Has to come before the index lookup, because an empty directory, a file and an unknown ID
    // are all equally absent from `children_`.
    requireProjectionDirectory(nodes_, parentLogicalID);
    // Stands in for the missing index entry of an empty directory, which then goes through the
    // same paging code, cursor check included.
    static const std::vector<const TrustedStoredGenerationNode*> none;
    const auto children = children_.find(parentLogicalID);
    return NodeMapReads(store_).projectionPageOf(children == children_.end() ? none : children->second, view,
                                                 parentLogicalID, cursor, limit);
}

void TrustedProtectedViewStore::NodeMapReads::verifyProjectionCursor(const TrustedProjectionEnumerationCursor& cursor,
                                                                     const TrustedProjectionViewCoordinate& view,
                                                                     const std::string& parentLogicalID) const {
    // Compares against the same two values that makeProjectionCursor put in.
    cursor.accept(view.viewHash, parentLogicalID);
}

// --- Statistics and capacity -----------------------------------------------------------------------

TrustedProjectionStatistics TrustedProtectedViewStore::projectionStatistics(
    const TrustedProjectionViewCoordinate& view) const {
    return withSharedStoreLock([&] {
        const SharedNodeMap tree = ProjectionVerification(*this).verifyProjectionStructureLocked(view).second;
        const NodeMap& nodes = *tree;
        TrustedProjectionStatistics statistics;
        for (const auto& [logicalID, node] : nodes) {
            // `adding` yields the new total, so its result has to be assigned back. Every node of
            // the map is counted, the one without a parent included.
            statistics = statistics.adding(node.kind, node.size);
        }
        return statistics;
    });
}

TrustedProjectionStorageCapacity TrustedProtectedViewStore::projectionStorageCapacity() const {
    // The root is opened and proven as every store directory is, and the
    // file system is asked through that descriptor, never by path.
    const platform::files::UniqueFd rootDescriptor(TrustedStoreDisk::openDirectory(root_));
    // Filled by the call below and read only when that call returns 0.
    platform::files::FileSystemSpace space;
    if (platform::files::fileSystemSpace(rootDescriptor.get(), space) != 0) {
        throw TrustedViewStoreError::corruptStore("projection storage capacity");
    }
    // Both counts are in units of the fragment size, so the three values belong together and must
    // come from the same query.
    return TrustedProjectionStorageCapacity::fromBlocks(space.fragmentSize, space.totalFragments,
                                                        space.availableFragments);
}

// --- Byte reads --------------------------------------------------------------------------------------

void TrustedProtectedViewStore::NodeMapReads::validateReadRange(std::int64_t offset, std::int64_t length) const {
    // A zero length is allowed, and so is any non-negative offset, since the file's size is not
    // known here. A length equal to the limit still passes.
    if (offset < 0 || length < 0) {
        throw TrustedViewStoreError::invalidInput("read range");
    }
    if (length > store_.limits_.maximumReadBytes) {
        throw TrustedViewStoreError::limitExceeded("read length");
    }
}

Bytes TrustedProtectedViewStore::NodeMapReads::readFileRange(const NodeMap& nodes, const std::string& logicalID,
                                                             std::int64_t offset, std::int64_t length) const {
    // Expects validateReadRange to have passed already. An unknown ID and a node that is not a
    // file are reported apart, and only a file goes on to have its content reference looked up.
    const auto node = nodes.find(logicalID);
    if (node == nodes.end()) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::nodeNotFound);
    }
    if (node->second.kind != TrustedNodeKind::file) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::notFile);
    }
    // Each chunk is verified as it is read; an offset at or past the end or
    // a zero length reads none.
    return store_.contentAuthority_->readRange(GenerationRecords(store_).requiredContentReference(node->second), offset,
                                               length);
}

Bytes TrustedProtectedViewStore::projectionRead(const TrustedProjectionViewCoordinate& view,
                                                const std::string& logicalID, std::int64_t offset,
                                                std::int64_t length) const {
    const NodeMapReads reads(*this);
    return withSharedStoreLock([&] {
        // ID and range are checked first, so an oversized or negative request costs no
        // verification of the view.
        TrustedStoreDisk::validateToken(logicalID, "logical id", kMaximumLogicalIDCharacters);
        reads.validateReadRange(offset, length);
        // Only the structure is verified up front, unlike withVerifiedProjection, which also
        // proves the content of the view. The temporary holding the map lasts until the bytes have
        // been read.
        return reads.readFileRange(*ProjectionVerification(*this).verifyProjectionStructureLocked(view).second,
                                   logicalID, offset, length);
    });
}

}  // namespace orvel::trusted_core
