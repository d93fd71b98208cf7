#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreService/TrustedGovernedProjectionVerifierSet.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedCommitPreflightReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedPublishedView.hpp"

namespace orvel::trusted_core_service {

// The production checks that bind the authority store's decisions to the
// protected view store that holds the projected tree. Stateless.
//
// Every refusal here is TrustedUnifiedAuthorityError `conflict`; errors of the
// view store and of the authority store pass out unchanged. Nothing takes a
// lock of its own: the view store locks each of its reads, and the authority
// store calls the decision verifiers under its own lock.
struct TrustedProductionProjectionAuthority {
    TrustedProductionProjectionAuthority() = delete;

    static constexpr std::uint64_t rootInode = 2;
    static constexpr std::uint32_t directoryMode = 0700;  // 448
    static constexpr std::uint32_t fileMode = 0600;       // 384
    static constexpr std::int64_t enumerationPageSize = 1024;

    // The node, view and inode high-water verifiers over `projection`, which
    // each of them keeps alive.
    //
    // node(view, binding): the node of `binding.logicalID` in `view` has that
    //   logical identifier, the binding's inode, the logical identifier as
    //   handle, the mode of its kind (0700 for a directory, 0600 for a file;
    //   the node's own stored mode is not compared), the binding's creation
    //   and modification times and item version, and the binding's content
    //   digest, or none when it has none.
    // view(nextView, successor): the view store admits the successor's
    //   prepared transaction and candidate digest, prepared on the
    //   successor's old view, as yielding `nextView`.
    // inodeHighWater(view, highWater): the view store's full verification of
    //   `view`, then `verifyEveryLiveInode` over the reads of that one
    //   verified view (`withVerifiedProjection`), which answer as the view
    //   store's own reads without rebuilding the view for every page.
    static TrustedProductionProjectionVerifierSet verifierSet(
        std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection);

    // Checks that the authority store's preflight `receipt`, its published
    // view and the view store's current view name the same checkout and the
    // same view: the receipt's checkout is the view store's, its current view
    // hash is the published one, and the view store's current view exists
    // with the receipt's checkout and the published hash, generation and
    // route.
    static void verifyActivationBinding(const TrustedUnifiedCommitPreflightReceipt& receipt,
                                        TrustedUnifiedAuthorityStore& store,
                                        const trusted_core::TrustedProtectedViewStore& projection);

    // The view store's coordinate of a published view, field by field.
    static trusted_core::TrustedProjectionViewCoordinate coordinateOf(const TrustedUnifiedPublishedView& view);

    // Walks every live node of `view` once, depth first over directories
    // (the directory found last is listed next), each directory's children
    // in the view store's listing order, in pages of 1024: the root is an
    // unnamed directory without parent at inode 2 and `admittedHighWater` is
    // at least 2; then each child is counted against the view store's
    // `maximumGenerationEntries` (the root included), names the listed
    // directory as its parent, has an inode in 2...`admittedHighWater` and
    // neither its logical identifier nor its inode was met before (so no
    // child takes the root's inode 2).
    //
    // `Projection` is the view store, or anything answering its
    // `projectionAttributes`, `projectionEnumerate`,
    // `authoritativeRootLogicalID` and `limits` the same way. Each node costs
    // one entry in each of the two seen sets; nothing else is kept per node.
    template <typename Projection>
    static void verifyEveryLiveInode(const Projection& projection,
                                     const trusted_core::TrustedProjectionViewCoordinate& view,
                                     std::uint64_t admittedHighWater);

    // The one refusal of this type.
    static TrustedUnifiedAuthorityError refusal() {
        return TrustedUnifiedAuthorityError::of(TrustedUnifiedAuthorityError::Case::conflict);
    }
};

template <typename Projection>
void TrustedProductionProjectionAuthority::verifyEveryLiveInode(
    const Projection& projection, const trusted_core::TrustedProjectionViewCoordinate& view,
    std::uint64_t admittedHighWater) {
    using trusted_core::TrustedNodeKind;
    trusted_core::TrustedNodeRecord root = projection.projectionAttributes(view, projection.authoritativeRootLogicalID());
    if (root.kind != TrustedNodeKind::directory || root.parentLogicalID || !root.name.empty() ||
        root.metadata.inode != rootInode || admittedHighWater < rootInode) {
        throw refusal();
    }

    const std::int64_t maximumNodes = projection.limits().maximumGenerationEntries;
    // Sized once, so that the sets do not rehash along the walk: for the
    // view's own nodes when the projection knows how many it has (a walk
    // that meets more is refused at the count below, or grows them as it
    // goes), else for a full tree of the production bound; a larger bound
    // grows them as it goes.
    auto expected = static_cast<std::size_t>(std::clamp<std::int64_t>(maximumNodes, 1, 131072));
    if constexpr (requires { projection.nodeCount(); }) {
        expected = std::clamp<std::size_t>(projection.nodeCount(), 1, expected);
    }
    std::unordered_set<std::string> seenLogicalIDs;
    std::unordered_set<std::uint64_t> seenInodes;
    seenLogicalIDs.reserve(expected);
    seenInodes.reserve(expected);

    // The set's elements stay where they are while it grows, so the stack
    // names its directories by the set's own copy of their identifiers.
    std::vector<const std::string*> stack;
    stack.push_back(&*seenLogicalIDs.insert(std::move(root.logicalID)).first);
    seenInodes.insert(rootInode);
    std::int64_t visited = 1;

    while (!stack.empty()) {
        const std::string& directory = *stack.back();
        stack.pop_back();
        std::optional<trusted_core::TrustedProjectionEnumerationCursor> cursor;
        do {
            trusted_core::TrustedProjectionEnumerationPage page =
                projection.projectionEnumerate(view, directory, cursor, enumerationPageSize);
            for (trusted_core::TrustedNodeRecord& child : page.entries) {
                if (visited >= maximumNodes) throw refusal();
                ++visited;
                if (!child.parentLogicalID || *child.parentLogicalID != directory) throw refusal();
                const std::uint64_t inode = child.metadata.inode;
                if (inode < rootInode || inode > admittedHighWater) throw refusal();
                const auto [position, fresh] = seenLogicalIDs.insert(std::move(child.logicalID));
                if (!fresh || !seenInodes.insert(inode).second) throw refusal();
                if (child.kind == TrustedNodeKind::directory) stack.push_back(&*position);
            }
            cursor = std::move(page.nextCursor);
        } while (cursor);
    }
}

}  // namespace orvel::trusted_core_service
