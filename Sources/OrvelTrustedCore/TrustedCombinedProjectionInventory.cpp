/*
 * Turns one projection view into two parallel lists, namespace records and their metadata, with a
 * summary of each. The reader checks its limits, has the view verified, checks the root and then
 * runs a Walk made for that single call. The walk goes depth first: it pages in a directory's
 * children, sorts them, checks each against its parent, its siblings and the nodes met so far,
 * appends an entry to both lists and descends into directories. Afterwards the lists are sorted
 * together by path and summarised. A failed check throws, so no partial inventory is returned.
 */
#include "OrvelTrustedCore/TrustedCombinedProjectionInventory.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core {

TrustedCombinedProjectionInventory::TrustedCombinedProjectionInventory(
    TrustedProjectionViewCoordinate view, std::vector<TrustedSupportedNamespaceRecord> records,
    TrustedSupportedNamespaceInventorySummary summary,
    std::vector<TrustedSupportedNamespaceMetadataRecord> metadataRecords,
    TrustedSupportedNamespaceMetadataSummary metadataSummary)
    : view_(std::move(view)),
      records_(std::move(records)),
      summary_(std::move(summary)),
      metadataRecords_(std::move(metadataRecords)),
      metadataSummary_(std::move(metadataSummary)) {}

TrustedCombinedProjectionInventoryReader::TrustedCombinedProjectionInventoryReader(
    std::shared_ptr<TrustedProjectionReads> projection, std::int64_t maximumRecords, std::int64_t maximumDepth)
    : projection_(std::move(projection)), maximumRecords_(maximumRecords), maximumDepth_(maximumDepth) {}

namespace {

using Hasher = TrustedSupportedNamespaceInventoryHasher;

constexpr const char* kInventoryLimit = "supported namespace inventory";
constexpr const char* kDepthLimit = "supported namespace depth";

bool hasControlCharacter(std::string_view name) {
    // In well-formed UTF-8 the bytes below 0x20 and 0x7F only ever stand for
    // those scalars themselves.
    return std::any_of(name.begin(), name.end(), [](char c) {
        // char may be signed, and then a byte such as 0xC3 would be -61 and count as below 0x20,
        // so names with non-ASCII letters would be refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The one walk of an `inventory` call and everything it has collected.
class Walk {
public:
    Walk(TrustedProjectionReads& reads, const TrustedProjectionViewCoordinate& view, std::string rootLogicalID,
         std::int64_t maximumRecords, std::int64_t maximumDepth)
        : reads_(reads),
          view_(view),
          rootLogicalID_(std::move(rootLogicalID)),
          maximumRecords_(maximumRecords),
          maximumDepth_(maximumDepth) {
        logicalIDs_.insert(rootLogicalID_);
    }

    void directory(const TrustedNodeRecord& node, const std::string& parentPath, std::int64_t depth) {
        if (depth >= TrustedSupportedNamespaceRecord::maximumPathComponents + 1) {
            throw TrustedViewStoreError::limitExceeded(kDepthLimit);
        }
        std::unordered_set<std::string> foldedNames;
        for (const TrustedNodeRecord& child : children(node)) {
            // `depth` counts the path components of `node`, 0 for the root. Testing inside the
            // loop accepts a directory at the deepest level as long as it is empty: with
            // maximumDepth_ 2, a directory a/b passes but an entry a/b/c is refused.
            if (depth == TrustedSupportedNamespaceRecord::maximumPathComponents || depth + 1 > maximumDepth_) {
                throw TrustedViewStoreError::limitExceeded(kDepthLimit);
            }
            // A missing parent compares unequal to any string and ends here too, so
            // parentLogicalID has a value when it is dereferenced further down.
            if (child.parentLogicalID != node.logicalID) {
                throw TrustedViewStoreError::corruptStore("projection namespace identity");
            }
            if (!platform::unicode::isNFC(child.name) || hasControlCharacter(child.name)) {
                throw TrustedViewStoreError::corruptStore("projection namespace identity");
            }
            // The set belongs to this one directory: equal names in different directories are
            // accepted, siblings whose names fold to the same text are not.
            if (!foldedNames.insert(platform::unicode::caseDiacriticWidthFold(child.name)).second) {
                throw TrustedViewStoreError::corruptStore("projection case-fold collision");
            }
            std::string path = parentPath.empty() ? child.name : parentPath + "/" + child.name;
            // Raw identities are compared, and the root's is in the set from the start. A node
            // listed below itself is therefore refused when met again, so a cycle can't keep the
            // recursion going.
            if (paths_.contains(path) || logicalIDs_.contains(child.logicalID)) {
                throw TrustedViewStoreError::corruptStore("projection inventory collision");
            }
            paths_.insert(path);
            logicalIDs_.insert(child.logicalID);
            // Must come before the cast to uint64_t, which would turn -1 into
            // 18446744073709551615.
            if (child.size < 0) throw TrustedViewStoreError::corruptStore("projection negative size");

            std::string logicalID = converted(child.logicalID);
            // Children of the root get a fixed parent text; deeper ones use the same conversion as
            // the parent's own record, so the two records agree on the identity.
            std::string parentLogicalID = *child.parentLogicalID == rootLogicalID_ ? std::string("root")
                                                                                   : converted(*child.parentLogicalID);
            TrustedSupportedNamespaceRecord record{TrustedSupportedNamespaceRecord::schemaVersion,
                                                   path,
                                                   logicalID,
                                                   std::move(parentLogicalID),
                                                   child.kind,
                                                   static_cast<std::uint64_t>(child.size),
                                                   child.contentDigest};
            Hasher::validate(record);
            records_.push_back(std::move(record));
            metadata_.push_back(TrustedSupportedNamespaceMetadataRecord{
                TrustedSupportedNamespaceMetadataRecord::schemaVersion, path, std::move(logicalID), child.kind,
                child.metadata.mode, child.metadata.createdMilliseconds, child.metadata.modifiedMilliseconds});
            // Checked after the append: exactly maximumRecords_ nodes pass, one more throws.
            if (static_cast<std::int64_t>(records_.size()) > maximumRecords_) {
                throw TrustedViewStoreError::limitExceeded(kInventoryLimit);
            }
            if (child.kind == TrustedNodeKind::directory) directory(child, path, depth + 1);
        }
    }

    // Both lists in canonical path order, still paired by position.
    std::pair<std::vector<TrustedSupportedNamespaceRecord>, std::vector<TrustedSupportedNamespaceMetadataRecord>>
    sorted() && {
        std::vector<std::size_t> order(records_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Sorts positions rather than records, so that one order can be applied to both lists. If
        // record 1 belongs before record 0, `order` becomes 1, 0 and metadata entry 1 moves to the
        // front along with its record.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return Hasher::canonicalPathOrder(records_[a], records_[b]);
        });
        std::vector<TrustedSupportedNamespaceRecord> records;
        std::vector<TrustedSupportedNamespaceMetadataRecord> metadata;
        records.reserve(order.size());
        metadata.reserve(order.size());
        for (const std::size_t i : order) {
            records.push_back(std::move(records_[i]));
            metadata.push_back(std::move(metadata_[i]));
        }
        return {std::move(records), std::move(metadata)};
    }

private:
    // Every child of `node`, page by page, ordered by the bytes of the name,
    // then of the raw identity.
    std::vector<TrustedNodeRecord> children(const TrustedNodeRecord& node) {
        std::vector<TrustedNodeRecord> all;
        std::optional<TrustedProjectionEnumerationCursor> cursor;
        // Starts without a cursor and follows nextCursor until a page has none. The limit is
        // tested after each page, so an oversized directory can be given up before all of it is
        // held in memory.
        do {
            TrustedProjectionEnumerationPage page = reads_.projectionEnumerate(
                view_, node.logicalID, cursor, TrustedCombinedProjectionInventoryReader::pageLimit);
            for (TrustedNodeRecord& entry : page.entries) all.push_back(std::move(entry));
            if (static_cast<std::int64_t>(all.size()) > maximumRecords_) {
                throw TrustedViewStoreError::limitExceeded(kInventoryLimit);
            }
            cursor = std::move(page.nextCursor);
        } while (cursor.has_value());
        // std::string compares its bytes as unsigned values, a proper prefix first.
        std::stable_sort(all.begin(), all.end(), [](const TrustedNodeRecord& a, const TrustedNodeRecord& b) {
            // Names can still be equal here, since the walk refuses duplicates only later; the
            // identity then decides, whatever order the pages had.
            if (a.name != b.name) return a.name < b.name;
            return a.logicalID < b.logicalID;
        });
        return all;
    }

    static std::string converted(const std::string& rawLogicalID) {
        if (Hasher::isLogicalID(rawLogicalID)) return rawLogicalID;
        return TrustedAuthorityIdentity::supportedNamespaceLogicalID(rawLogicalID);
    }

    TrustedProjectionReads& reads_;
    const TrustedProjectionViewCoordinate& view_;
    const std::string rootLogicalID_;
    const std::int64_t maximumRecords_;
    const std::int64_t maximumDepth_;
    // Entry i of one list describes the same node as entry i of the other, so both must be
    // appended to and reordered together.
    std::vector<TrustedSupportedNamespaceRecord> records_;
    std::vector<TrustedSupportedNamespaceMetadataRecord> metadata_;
    std::unordered_set<std::string> paths_;
    std::unordered_set<std::string> logicalIDs_;
};

}  // namespace

TrustedCombinedProjectionInventory TrustedCombinedProjectionInventoryReader::inventory(
    const TrustedProjectionViewCoordinate& view) const {
    // The limits are tested before the store is read. The upper bound on depth also bounds how
    // deep the walk recurses.
    if (maximumRecords_ < 1 || maximumRecords_ > TrustedSupportedNamespaceRecord::maximumRecords ||
        maximumDepth_ < 1 || maximumDepth_ > TrustedSupportedNamespaceRecord::maximumPathComponents) {
        throw TrustedViewStoreError::limitExceeded(kInventoryLimit);
    }
    TrustedProjectionReads& reads = *projection_;
    (void)reads.verifyProjection(view);

    const std::string rootLogicalID = reads.authoritativeRootLogicalID();
    const TrustedNodeRecord root = reads.projectionAttributes(view, rootLogicalID);
    // The root yields no record of its own, so its shape is checked here rather than in the walk.
    if (root.kind != TrustedNodeKind::directory || root.parentLogicalID.has_value() || !root.name.empty()) {
        throw TrustedViewStoreError::corruptStore("projection root");
    }

    Walk walk(reads, view, rootLogicalID, maximumRecords_, maximumDepth_);
    walk.directory(root, "", 0);
    auto [records, metadata] = std::move(walk).sorted();

    // Both summaries are taken over the sorted lists, before these are moved into the result; the
    // metadata summary needs the records as well.
    TrustedSupportedNamespaceInventorySummary summary = Hasher::summarize(records);
    TrustedSupportedNamespaceMetadataSummary metadataSummary =
        TrustedSupportedNamespaceMetadataInventoryHasher::summarize(metadata, records);
    return TrustedCombinedProjectionInventory(view, std::move(records), std::move(summary), std::move(metadata),
                                              std::move(metadataSummary));
}

}  // namespace orvel::trusted_core
