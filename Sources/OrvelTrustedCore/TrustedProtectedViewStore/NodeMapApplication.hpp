#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedNodeKind.hpp"
#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedOverlayRecords.hpp"

namespace orvel::trusted_core {

// The routines that change and check the node map of one view: applying a
// persisted mutation, the precondition and node metadata rules, the
// descendants of a directory, the content reference of a file node, and the
// authority item versions of the whole tree. The protected view store calls
// them inside its locked bodies; they take no lock, keep no state and work
// on the map they are given. Every refusal is a TrustedViewStoreError, or the
// content store's error passed on unchanged.
struct TrustedNodeMapApplication {
    TrustedNodeMapApplication() = delete;

    // Logical ID -> node: the working form of one view's file tree.
    using NodeMap = std::map<std::string, TrustedStoredGenerationNode>;
    // Proves that every chunk and the manifest of a stored object are
    // present and intact, or throws.
    using ObjectVerifier = std::function<void(const TrustedContentReference&)>;

    // What a store hands to `apply`: the logical ID of the tree's root and,
    // for `verifyObjects`, its content store's verification.
    struct Context {
        std::string authoritativeRootLogicalID;
        ObjectVerifier verifyComplete;

        // The verification of `contentAuthority`, which must outlive the context.
        static Context over(std::string authoritativeRootLogicalID,
                            const TrustedChunkedContentAuthority& contentAuthority);
        // The same within `session`, which must outlive the context as well.
        static Context over(std::string authoritativeRootLogicalID,
                            const TrustedChunkedContentAuthority& contentAuthority,
                            TrustedChunkedContentAuthority::VerificationSession& session);
    };

    // The parent links, names and inodes of one node map, kept beside it so
    // that an application finds a directory's children, a name taken in a
    // directory or an inode in use without scanning the map. Each part is
    // built from the map when first asked for, so a replay of content
    // changes never builds one; from then on every `apply` given the pair
    // keeps it true for the map. It refers to the map object it was made
    // for, and holds only while nothing but `apply` changes that map.
    class Index {
    public:
        explicit Index(const NodeMap& nodes);
        // No kept parts: names and inodes are looked up by scanning the map,
        // children from a child list built for the one call. Suits a single
        // application, which would not repay building the parts; its answers
        // hold only until the map first changes.
        static Index forOneApplication(const NodeMap& nodes);

        // The children of `parentLogicalID` in ascending logical ID order.
        std::vector<std::string_view> childrenOf(const std::string& parentLogicalID) const;
        // Whether a node other than `except` and `alsoExcept` has this
        // parent and name.
        bool nameTaken(const std::string& parentLogicalID, const std::string& name, std::string_view except = {},
                       std::string_view alsoExcept = {}) const;
        bool inodeInUse(std::uint64_t inode) const;
        // Whether any node has this parent and name, or this inode: the
        // place and inode a created node needs free, in one look.
        bool placeOrInodeTaken(const std::string& parentLogicalID, const std::string& name,
                               std::uint64_t inode) const;
        bool describes(const NodeMap& nodes) const { return nodes_ == &nodes; }

        // A node entering the map (`logicalID` is its key there) or leaving
        // it, as the map holds it at that moment.
        void add(const std::string& logicalID, const TrustedStoredGenerationNode& node);
        void remove(const std::string& logicalID, const TrustedStoredGenerationNode& node);

    private:
        void buildChildren() const;
        void buildNames() const;
        static std::string nameKey(const std::string& parentLogicalID, const std::string& name);

        const NodeMap* nodes_;
        bool keeps_ = true;
        mutable bool childrenBuilt_ = false;
        mutable bool namesBuilt_ = false;
        // By parent logical ID, whether or not the parent is in the map.
        mutable std::unordered_map<std::string, std::set<std::string_view>> children_;
        // By parent and name; more than one entry only in a damaged map.
        mutable std::unordered_map<std::string, std::vector<std::string_view>> named_;
        mutable std::unordered_map<std::uint64_t, std::size_t> inodeUses_;
        // The child list of a single application, by views into the map.
        mutable std::unordered_map<std::string_view, std::vector<std::string_view>> oneCallChildren_;
    };

    // Applies one mutation to `nodes` in place. With `checkingPreconditions`
    // the record's preconditions are checked first; with `verifyObjects` the
    // content a created or modified file names must be complete in the
    // content store (the context's verifier must then be set, otherwise
    // std::logic_error).
    //
    // `nodes` must be a sound tree: every parent a directory and every item
    // version the one `authorityVersionedNodes` computes, as a validated
    // generation and every applied mutation leave it. Item versions then
    // change only below the changed item, so only the changed node and, when
    // it is a directory, its subtree are re-versioned; the result equals
    // re-versioning the whole tree. Every check runs before the map changes,
    // so a refused mutation leaves the map as it was.
    //
    // This form makes an index for the one call; replaying many mutations on
    // one map goes through the next form instead.
    static void apply(const TrustedPersistedMutation& mutation, NodeMap& nodes, bool checkingPreconditions,
                      bool verifyObjects, const Context& context);
    // The same with the map's index, which the call keeps up to date: the
    // cost is that of the changed node, its ancestors' chain and, for a
    // directory, its subtree, whatever the size of the map. An index made
    // for another map is std::logic_error.
    static void apply(const TrustedPersistedMutation& mutation, NodeMap& nodes, Index& index,
                      bool checkingPreconditions, bool verifyObjects, const Context& context);

    // Each precondition in order: a logical ID seen before in the list is
    // invalidInput("duplicate precondition"); a pin whose node is missing or
    // at another item version is conflict("precondition failed for " + ID);
    // an absence precondition whose node exists is
    // conflict("absence precondition failed for " + ID). The first failure
    // ends the check.
    static void validatePreconditions(const std::vector<TrustedItemPrecondition>& preconditions,
                                      const NodeMap& nodes);

    // `inode` in 2 ... 2^53-1, `mode` at most 0777, `createdMilliseconds` in
    // 0 ... 2^53-1, `modifiedMilliseconds` at most 2^53-1 and not before
    // `createdMilliseconds`; otherwise invalidInput("node metadata"). The kind
    // does not change the rule.
    static void validateNodeMetadata(const TrustedNodeMetadata& metadata, TrustedNodeKind kind);

    // Every node below `logicalID`, once each, without `logicalID` itself:
    // depth first, each node's children appended in ascending logical ID
    // order. A damaged map whose parent links loop still ends.
    static std::vector<std::string> descendantIDs(const std::string& logicalID, const NodeMap& nodes);

    // The content reference of a file node whose reference names the node's
    // content digest and size; anything else, a directory included, is
    // corruptStore("chunked content migration incomplete").
    static TrustedContentReference requiredContentReference(const TrustedStoredGenerationNode& node);
    // The same reference in place, valid as long as the node.
    static const TrustedContentReference& requiredContentReferenceOf(const TrustedStoredGenerationNode& node);

    // The names from below the root down to the node, joined with "/"; empty
    // for the root. invalidInput("invalid authority path") when the node is
    // missing or its chain of parents breaks, loops or ends elsewhere;
    // invalidInput("missing authority root") when the chain reaches the
    // root's ID but the map has no root.
    static std::string authorityPath(const std::string& logicalID, const NodeMap& nodes,
                                     std::string_view authoritativeRootLogicalID);

    // The nodes, keyed by their own logical IDs, with every item version
    // recomputed from the root downwards. Two nodes with one logical ID are
    // invalidInput("duplicate authority identity"); then the root must be a
    // directory without parent and with an empty name (invalidInput("invalid
    // authority root")); every other node needs a name and a parent that is a
    // directory, on a chain of parents that reaches the root, otherwise
    // invalidInput("invalid authority ancestry").
    static NodeMap authorityVersionedNodes(const NodeMap& nodes, std::string_view authoritativeRootLogicalID);
    // The same over a list: the nodes in their input order, each with its
    // recomputed item version.
    static std::vector<TrustedStoredGenerationNode> authorityVersionedNodes(
        const std::vector<TrustedStoredGenerationNode>& nodes, std::string_view authoritativeRootLogicalID);
    // Only the recomputed item versions, by position in the list, with the
    // same refusals: what a check of the stored versions compares against,
    // without a copy of the nodes.
    static std::vector<std::string> authorityItemVersions(const std::vector<TrustedStoredGenerationNode>& nodes,
                                                          std::string_view authoritativeRootLogicalID);
};

}  // namespace orvel::trusted_core
