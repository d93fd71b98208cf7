#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalEvent.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedCartridgeDescriptor.hpp"
#include "ProjectionVerifierTestSupport.hpp"
#include "UnifiedAuthorityStoreTestSupport.hpp"
#include "UnifiedRecordTestSupport.hpp"

// The production projection verifiers over a real protected view store: the
// node, view and inode high-water verifiers the authority store calls before
// it journals a decision, and the activation binding of the two stores.

namespace orvel::trusted_core_service::trusted_production_projection_authority_tests {

namespace fs = std::filesystem;
using Authority = TrustedProductionProjectionAuthority;
using trusted_core::TrustedNodeKind;
using trusted_core::TrustedNodeRecord;
using trusted_core::TrustedProjectionEnumerationCursor;
using trusted_core::TrustedProjectionEnumerationPage;
using trusted_core::TrustedProjectionViewCoordinate;
using trusted_core::TrustedProtectedViewStore;
using trusted_core::TrustedViewReceipt;
using trusted_core::TrustedViewStoreError;
using trusted_core::TrustedViewStoreLimits;
using Entry = trusted_core::TrustedGenerationEntryInput;
using Internals = trusted_core::TrustedProtectedViewStoreInternals;
using projection_verifier_test_support::kVerifierCheckout;
using projection_verifier_test_support::persistedViewOf;
using projection_verifier_test_support::publishedViewOf;
using projection_verifier_test_support::verifierNodeID;
using projection_verifier_test_support::verifierStoreConfiguration;
using projection_verifier_test_support::WideTreeShape;
using projection_verifier_test_support::wideTreeInput;

// "ok", the rendered authority error ("conflict") or the rendered view store error.
std::string verifierOutcome(const std::function<void()>& call) {
    // The "view store " prefix keeps the two sources of refusal apart: a plain "conflict" is the
    // authority's own, while "view store conflict(...)" was raised by the view store and passed
    // through. Exceptions of other types are not caught here, so they fail the test instead of
    // turning into an outcome.
    try {
        call();
        return "ok";
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error.rendered();
    } catch (const TrustedViewStoreError& error) {
        return "view store " + error.rendered();
    }
}

// The two times are the same for each node made here, so nodes differ in inode and mode alone. The
// default 0755 is the stored mode, which is not the mode a binding has to carry; see bindingOf.
trusted_core::TrustedNodeMetadata verifierMetadata(std::uint64_t inode, std::uint32_t mode = 0755) {
    return {inode, mode, 1000, 2000};
}
trusted_core::Bytes verifierBytes(const std::string& text) { return trusted_core::Bytes(text.begin(), text.end()); }

// The real store's answers, edited on their way to the walk: the root's
// record, each listed page, and the node bound; every listing is counted.
struct EditedProjection {
    // An empty function means no edit, and an absent maximumNodes leaves the store's own bound in
    // place. An object made with the store alone is therefore a pure counter.
    explicit EditedProjection(const TrustedProtectedViewStore& store,
                              std::function<void(TrustedNodeRecord&)> editRoot = {},
                              std::function<void(std::vector<TrustedNodeRecord>&)> editPage = {},
                              std::optional<std::int64_t> maximumNodes = std::nullopt)
        : store(store), editRoot(std::move(editRoot)), editPage(std::move(editPage)), maximumNodes(maximumNodes) {}

    // Held by reference, so the store must outlive this object. A test that calls open() again has
    // to do so before it builds an EditedProjection, because open() replaces the fixture's store.
    const TrustedProtectedViewStore& store;
    std::function<void(TrustedNodeRecord&)> editRoot;
    std::function<void(std::vector<TrustedNodeRecord>&)> editPage;
    std::optional<std::int64_t> maximumNodes;
    // Mutable because the walk sees a const projection. The counters add up over all walks of one
    // object and are not reset, so a test that checks exact counts uses a fresh object.
    mutable std::int64_t enumerations = 0;
    mutable std::int64_t listed = 0;

    TrustedNodeRecord projectionAttributes(const TrustedProjectionViewCoordinate& view,
                                           const std::string& logicalID) const {
        // The edit is applied to whichever record is asked for, without a check that it is the
        // root's. It works on a copy, and the stored view stays as it was.
        TrustedNodeRecord node = store.projectionAttributes(view, logicalID);
        if (editRoot) editRoot(node);
        return node;
    }
    TrustedProjectionEnumerationPage projectionEnumerate(const TrustedProjectionViewCoordinate& view,
                                                         const std::string& parentLogicalID,
                                                         const std::optional<TrustedProjectionEnumerationCursor>& cursor,
                                                         std::int64_t limit) const {
        // Counted before the store is asked, so a listing that the store refuses is counted as
        // well.
        ++enumerations;
        TrustedProjectionEnumerationPage page = store.projectionEnumerate(view, parentLogicalID, cursor, limit);
        // Only the entries are open to edits. The cursor stays the store's, so an edited tree is
        // paged exactly like the stored one.
        if (editPage) editPage(page.entries);
        listed += static_cast<std::int64_t>(page.entries.size());
        return page;
    }
    const std::string& authoritativeRootLogicalID() const { return store.authoritativeRootLogicalID(); }
    TrustedViewStoreLimits limits() const {
        // Replaces just the bound that the walk is told. The store goes on applying its own, which
        // lets a test show the walk a smaller bound than that of the store holding the view.
        TrustedViewStoreLimits limits = store.limits();
        if (maximumNodes) limits.maximumGenerationEntries = *maximumNodes;
        return limits;
    }
};

class ProductionProjectionAuthorityTest : public ::testing::Test {
protected:
    // A bound of 1024 nodes is far above the handful in the small views, so it plays no part in
    // tests that do not reopen the store.
    void SetUp() override { open(1024); }

    // Store and verifiers are replaced together, since the verifier set is built over the store it
    // is given. Another `name` puts the new store in a directory of its own, apart from the one
    // SetUp made.
    void open(std::int64_t maximumNodes, const std::string& name = "store") {
        store = std::make_shared<const TrustedProtectedViewStore>(verifierStoreConfiguration(tree / name, maximumNodes));
        verifiers = Authority::verifierSet(store);
    }
    const std::string& rootID() const { return store->authoritativeRootLogicalID(); }

    // The view of the root (inode 2) and `entries`.
    TrustedViewReceipt viewOf(const std::vector<Entry>& entries, const std::string& commit = "small") const {
        // The root is pushed first, with no parent and an empty name, and takes inode 2; callers
        // give their entries higher, distinct inodes. `commit` goes into the semantic commit ID.
        // The view is persisted but does not become the store's published one: the activation test
        // sets that pointer itself.
        trusted_core::TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = trusted_core::TrustedCanonical::hash(std::string_view(commit));
        input.entries.push_back(Entry::directory(rootID(), std::nullopt, "", verifierMetadata(2)));
        input.entries.insert(input.entries.end(), entries.begin(), entries.end());
        return persistedViewOf(*store, input);
    }

    // "docs/" (inode 3) holding "a.txt" (4, "hello") and "b.txt" (5), and an
    // empty "empty/" (6).
    TrustedViewReceipt smallView() const {
        // With the root this makes five nodes on inodes 2 to 6, three of them directories. The
        // tests below count on these numbers: 6 is the lowest high water that passes, and 7 is the
        // first inode above it.
        return viewOf({Entry::directory(verifierNodeID("docs"), rootID(), "docs", verifierMetadata(3)),
                       Entry::file(verifierNodeID("a"), verifierNodeID("docs"), "a.txt", verifierBytes("hello"),
                                   verifierMetadata(4, 0644)),
                       Entry::file(verifierNodeID("b"), verifierNodeID("docs"), "b.txt", verifierBytes("other"),
                                   verifierMetadata(5, 0644)),
                       Entry::directory(verifierNodeID("empty"), rootID(), "empty", verifierMetadata(6))});
    }

    // The binding that describes the node of `logicalID` exactly.
    TrustedUnifiedNodeBinding bindingOf(const TrustedViewReceipt& view, const std::string& logicalID) const {
        // The record is read back from the store, so the item version and content digest are the
        // store's own values and not recomputed by the test.
        const auto node = store->projectionAttributes(Authority::coordinateOf(publishedViewOf(view)), logicalID);
        TrustedUnifiedNodeBinding binding;
        binding.logicalID = node.logicalID;
        binding.inode = node.metadata.inode;
        binding.handleID = node.logicalID;
        // The mode follows from the node's kind and not from its stored mode: 448 is octal 0700
        // for a directory, 384 is octal 0600 for a file. The file "a.txt" is stored with 0644,
        // which is 420, and a binding with 420 is refused.
        binding.mode = node.kind == TrustedNodeKind::directory ? 448 : 384;
        binding.createdMilliseconds = node.metadata.createdMilliseconds;
        binding.modifiedMilliseconds = node.metadata.modifiedMilliseconds;
        binding.itemVersion = node.itemVersion;
        binding.contentDigest = node.contentDigest;
        return binding;
    }

    std::string walkOutcome(const EditedProjection& projection, const TrustedViewReceipt& view,
                            std::uint64_t highWater) const {
        // Calls the walk directly, without the store's full verification that the verifier set's
        // inodeHighWater runs first. That is what makes edited answers reach the walk's own
        // checks.
        return verifierOutcome([&] {
            Authority::verifyEveryLiveInode(projection, Authority::coordinateOf(publishedViewOf(view)), highWater);
        });
    }

    // Declared before the store and the verifiers, so it is destroyed after them: members go in
    // reverse order, and the directory outlives the store opened in it.
    test_support::TempTree tree;
    std::shared_ptr<const TrustedProtectedViewStore> store;
    TrustedProductionProjectionVerifierSet verifiers;
};

// --- Node verifier -----------------------------------------------------------------------------------

TEST_F(ProductionProjectionAuthorityTest, NodeVerifierRequiresTheBindingToDescribeTheNodeExactly) {
    const auto view = smallView();
    const auto published = publishedViewOf(view);
    const auto file = bindingOf(view, verifierNodeID("a"));
    const auto directory = bindingOf(view, verifierNodeID("docs"));
    // The digest cases below rest on this difference: a file's binding carries a digest that can
    // be dropped or replaced, a directory's has none and can only gain one.
    ASSERT_TRUE(file.contentDigest);
    ASSERT_FALSE(directory.contentDigest);

    struct Case {
        const char* name;
        bool onDirectory;
        std::function<void(TrustedUnifiedNodeBinding&)> edit;
        std::string expected;
    };
    // Each edit departs from an exact binding in one respect, so a refusal can be traced to that
    // field. "unknownNode" changes the logical ID and the handle together; they still agree with
    // each other, and the refusal comes from the lookup in the view store. "otherInode" uses 5, a
    // real inode of this view, but that of "b.txt" and not of "a.txt".
    const std::vector<Case> cases{
        {"fileAsIs", false, [](auto&) {}, "ok"},
        {"directoryAsIs", true, [](auto&) {}, "ok"},
        {"unknownNode", false, [](auto& b) { b.logicalID = b.handleID = verifierNodeID("missing"); },
         "view store nodeNotFound"},
        {"otherInode", false, [](auto& b) { b.inode = 5; }, "conflict"},
        {"handleOtherThanLogicalID", false, [](auto& b) { b.handleID = verifierNodeID("b"); }, "conflict"},
        {"directoryMode420", true, [](auto& b) { b.mode = 420; }, "conflict"},
        {"directoryModeOfAFile", true, [](auto& b) { b.mode = 384; }, "conflict"},
        {"fileMode448", false, [](auto& b) { b.mode = 448; }, "conflict"},
        {"fileStoredMode420", false, [](auto& b) { b.mode = 420; }, "conflict"},
        {"otherCreation", false, [](auto& b) { ++b.createdMilliseconds; }, "conflict"},
        {"otherModification", false, [](auto& b) { --b.modifiedMilliseconds; }, "conflict"},
        {"otherItemVersion", false, [](auto& b) { b.itemVersion = std::string(64, 'a'); }, "conflict"},
        {"fileBindingWithoutDigest", false, [](auto& b) { b.contentDigest.reset(); }, "conflict"},
        {"fileBindingWithOtherDigest", false, [](auto& b) { b.contentDigest = std::string(64, 'b'); }, "conflict"},
        {"directoryBindingWithDigest", true, [](auto& b) { b.contentDigest = std::string(64, 'b'); }, "conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so that one case's edit does not carry over into the next.
        auto binding = c.onDirectory ? directory : file;
        c.edit(binding);
        EXPECT_EQ(verifierOutcome([&] { verifiers.node(published, binding); }), c.expected);
    }
    // The node is read in the view the store decides about.
    const auto other = viewOf({}, "root only");
    // The binding is the one accepted above, but this view holds nothing except the root. The
    // outcome shows that the lookup uses the view passed in and not some other view in which the
    // node exists.
    EXPECT_EQ(verifierOutcome([&] { verifiers.node(publishedViewOf(other), file); }), "view store nodeNotFound");
}

// --- View verifier -----------------------------------------------------------------------------------

TEST_F(ProductionProjectionAuthorityTest, ViewVerifierAdmitsOnlyThePreparedCandidateOnItsBase) {
    const auto base = publishedViewOf(smallView());
    const auto targetView = viewOf({Entry::directory(verifierNodeID("new"), rootID(), "new", verifierMetadata(3))},
                                   "target");
    // Preparing yields the transaction ID and candidate digest that the successor must repeat, and
    // ties the candidate to `base`. The target was persisted beforehand, as the candidate names it
    // by its generation ID.
    const auto candidate =
        store->prepareProjectionCandidate("request-1", Authority::coordinateOf(base), targetView.generationID);
    const auto next = publishedViewOf(candidate.publication.newView);
    const auto successor = TrustedUnifiedProjectionSuccessor::make(
        candidate.publication.transactionID, candidate.candidateDigest, base.viewHash, base, next, std::nullopt,
        TrustedUnifiedProjectionSuccessor::Outcome::committed);

    EXPECT_EQ(verifierOutcome([&] { verifiers.view(next, successor); }), "ok");

    // Each altered copy differs from the accepted successor in a single field. The replacement
    // digest and transaction ID keep the length of 64 characters, and the replacement base is a
    // real view of the same store.
    auto otherDigest = successor;
    otherDigest.candidateDigest = std::string(64, 'a');
    auto otherBase = successor;
    otherBase.oldView = next;
    auto otherTransaction = successor;
    otherTransaction.transactionID = std::string(64, 'b');
    for (const auto* refused : {&otherDigest, &otherBase, &otherTransaction}) {
        const auto outcome = verifierOutcome([&] { verifiers.view(next, *refused); });
        // rfind with position 0 can match only at the very start, so this is a prefix test. It
        // pins down that the view store refuses, and leaves the wording of each refusal open.
        EXPECT_EQ(outcome.rfind("view store ", 0), 0u) << outcome;
    }
    // The view the decision would publish must be the candidate's new view.
    const auto outcome = verifierOutcome([&] { verifiers.view(base, successor); });
    EXPECT_EQ(outcome.rfind("view store ", 0), 0u) << outcome;
}

// A candidate prepared without a base (a genesis candidate) is never the
// successor of a published view: the successor always names an old view,
// which the view store's admission holds against the candidate's missing
// base and refuses.
TEST_F(ProductionProjectionAuthorityTest, ViewVerifierRefusesACandidatePreparedWithoutBase) {
    const auto published = publishedViewOf(smallView());
    const auto targetView = viewOf({Entry::directory(verifierNodeID("new"), rootID(), "new", verifierMetadata(3))},
                                   "baseless target");
    const auto candidate = store->prepareProjectionCandidate("request-1", std::nullopt, targetView.generationID);
    // The premise of the test: if the candidate did carry an old view, the refusal below would be
    // an ordinary mismatch of bases.
    ASSERT_FALSE(candidate.publication.oldViewHash);
    const auto next = publishedViewOf(candidate.publication.newView);
    const auto successor = TrustedUnifiedProjectionSuccessor::make(
        candidate.publication.transactionID, candidate.candidateDigest, published.viewHash, published, next,
        std::nullopt, TrustedUnifiedProjectionSuccessor::Outcome::committed);
    // The exact text is compared here, unlike in the test above, because the point is which check
    // refuses: the comparison of expectations, not a failed lookup of the transaction.
    EXPECT_EQ(verifierOutcome([&] { verifiers.view(next, successor); }),
              "view store conflict(\"projection authority expectation mismatch\")");
    // The view store itself admits the candidate on no base.
    EXPECT_EQ(verifierOutcome([&] {
                  store->verifyPreparedProjection(candidate.publication.transactionID, candidate.candidateDigest,
                                                  std::nullopt, Authority::coordinateOf(next));
              }),
              "ok");
}

// --- Inode high-water verifier ----------------------------------------------------------------------

TEST_F(ProductionProjectionAuthorityTest, InodeVerifierWalksEveryLiveNodeUpToTheAdmittedHighWater) {
    const auto view = smallView();
    const auto published = publishedViewOf(view);
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, 6); }), "ok");
    // The high water is an upper limit and need not equal the largest inode in use, so even the
    // largest 64-bit value passes.
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, UINT64_MAX); }), "ok");
    // The empty directory's inode 6 is above a high water of 5.
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, 5); }), "conflict");
    // The root alone passes at the root's own inode.
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(publishedViewOf(viewOf({}, "root only")), 2); }), "ok");

    // Every directory is listed once and every node met once.
    EditedProjection counting(*store);
    EXPECT_EQ(walkOutcome(counting, view, 6), "ok");
    // The three listings are of the root, "docs" and "empty"; an empty directory has to be listed
    // too before it is known to be empty. The four listed nodes are "docs", "empty", "a.txt" and
    // "b.txt", since the root is read through its attributes and appears in no page.
    EXPECT_EQ(counting.enumerations, 3);
    EXPECT_EQ(counting.listed, 4);

    // The full verification comes first, and its refusal passes out unchanged.
    auto unbound = published;
    // Both views exist and are sound on their own, but this one now names the generation of the
    // other. The inodes would pass at 6, so the refusal can come only from the binding between
    // view and generation.
    unbound.generationID = publishedViewOf(viewOf({}, "root only")).generationID;
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(unbound, 6); }),
              "view store corruptStore(\"projection generation binding\")");
}

// The walk stands on the full verification: a view whose structure holds but
// one of whose files lost its content is refused, as the view store's full
// verification refuses it, before any node is walked.
TEST_F(ProductionProjectionAuthorityTest, InodeVerifierRefusesAViewWhoseFileContentIsIncomplete) {
    const auto view = smallView();
    const auto published = publishedViewOf(view);
    const auto coordinate = Authority::coordinateOf(published);
    // Establishes that the view passes while its content is there, so that the later refusal is
    // due to the removal.
    ASSERT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, 6); }), "ok");
    for (const auto& entry : fs::recursive_directory_iterator(tree / "store" / "content-chunks-v2")) {
        // Removing a file needs write permission on its directory, not on the file itself, hence
        // the mode change on the parent first.
        if (entry.is_regular_file()) {
            ::chmod(entry.path().parent_path().c_str(), 0700);
            fs::remove(entry.path());
        }
    }
    // Shows that the structure alone still verifies without the content. A verifier that relied on
    // the structural check would therefore accept this view.
    ASSERT_EQ(verifierOutcome([&] { store->verifyProjectionStructure(coordinate); }), "ok");
    // The expected text is taken from the store's own full verification and not written out, so
    // the test asks for the same refusal whatever its wording. The assertion after it rules out
    // that both sides agree on "ok".
    const std::string refused = verifierOutcome([&] { store->verifyProjection(coordinate); });
    ASSERT_NE(refused, "ok");
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, 6); }), refused);
}

TEST_F(ProductionProjectionAuthorityTest, AHighWaterBelowTheRootInodeRefusesBeforeAnyChildIsRead) {
    const auto view = smallView();
    // The root has inode 2, so 0 and 1 are the two values that even a view of the root alone
    // cannot satisfy.
    for (const std::uint64_t highWater : {0u, 1u}) {
        SCOPED_TRACE(highWater);
        EditedProjection counting(*store);
        EXPECT_EQ(walkOutcome(counting, view, highWater), "conflict");
        // No listing at all means that the root is held against the high water before its children
        // are asked for.
        EXPECT_EQ(counting.enumerations, 0);
        EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(publishedViewOf(view), highWater); }), "conflict");
    }
}

// Trees the view store itself would never hold, shown to the walk by
// editing the real store's answers.
TEST_F(ProductionProjectionAuthorityTest, TheWalkRefusesARootOrAChildTheTreeRulesForbid) {
    const auto view = smallView();
    // Some of the lambdas below capture this string by reference, so it has to live as long as
    // `cases`.
    const std::string docs = verifierNodeID("docs");
    // Builds a page edit that changes the entries of one name, in whichever directory's page they
    // turn up. Name and edit are captured by value, so the result outlives the arguments. A name
    // that matches nothing leaves the tree as stored, and the case would then come out as "ok".
    const auto onChild = [](const std::string& name, std::function<void(TrustedNodeRecord&)> edit) {
        return [name, edit](std::vector<TrustedNodeRecord>& entries) {
            for (auto& entry : entries) {
                if (entry.name == name) edit(entry);
            }
        };
    };
    struct Case {
        const char* name;
        std::function<void(TrustedNodeRecord&)> editRoot;
        std::function<void(std::vector<TrustedNodeRecord>&)> editPage;
        std::string expected;
    };
    // "asStored" shows that the unedited tree passes, so each refusal is due to its edit. The high
    // water is 6 throughout, hence inode 7 is one too many. In "inodeUsedElsewhere" the file takes
    // inode 3 from "docs" but keeps its own ID; in "logicalIDSeenBefore" it takes the ID of "docs"
    // but keeps inode 5. The two uniqueness rules are thus tested apart. In
    // "childOfAnotherDirectory" the node is still listed under the root while its record names
    // "docs" as parent.
    const std::vector<Case> cases{
        {"asStored", {}, {}, "ok"},
        {"rootWithName", [](auto& r) { r.name = "root"; }, {}, "conflict"},
        {"rootWithParent", [](auto& r) { r.parentLogicalID = verifierNodeID("above"); }, {}, "conflict"},
        {"rootAtInode3", [](auto& r) { r.metadata.inode = 3; }, {}, "conflict"},
        {"rootAFile", [](auto& r) { r.kind = TrustedNodeKind::file; }, {}, "conflict"},
        {"childAtRootInode", {}, onChild("a.txt", [](auto& n) { n.metadata.inode = 2; }), "conflict"},
        {"childBelowRootInode", {}, onChild("a.txt", [](auto& n) { n.metadata.inode = 1; }), "conflict"},
        {"childAboveHighWater", {}, onChild("a.txt", [](auto& n) { n.metadata.inode = 7; }), "conflict"},
        {"inodeUsedElsewhere", {}, onChild("b.txt", [](auto& n) { n.metadata.inode = 3; }), "conflict"},
        {"logicalIDSeenBefore", {}, onChild("b.txt", [&](auto& n) { n.logicalID = docs; }), "conflict"},
        {"childWithoutParent", {}, onChild("a.txt", [](auto& n) { n.parentLogicalID.reset(); }), "conflict"},
        {"childOfAnotherDirectory", {}, onChild("empty", [&](auto& n) { n.parentLogicalID = docs; }), "conflict"},
        // A file listed as a directory would be listed in turn: the store refuses it.
        {"fileAsDirectory", {}, onChild("a.txt", [](auto& n) { n.kind = TrustedNodeKind::directory; }),
         "view store notDirectory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case over the one stored view, which the edits do not touch.
        EditedProjection edited(*store, c.editRoot, c.editPage);
        EXPECT_EQ(walkOutcome(edited, view, 6), c.expected);
    }
}

// A directory of 1100 files, listed in two pages, in a view of exactly the
// store's node bound (the root counted); one node more refuses.
TEST_F(ProductionProjectionAuthorityTest, ATreeOfTheNodeBoundIsWalkedAcrossPagesAndOneNodeMoreRefuses) {
    // The root, one directory and its 1100 files make 1102.
    constexpr std::int64_t kBound = 1102;
    open(kBound, "pages");
    const auto view = persistedViewOf(*store, wideTreeInput(rootID(), {kBound, 1100, false, "pages"}));
    const auto published = publishedViewOf(view);
    EditedProjection counting(*store);
    // The 1102 nodes use inodes up to 1103, as numbering starts at the root's 2. The high water
    // therefore has to be the node count plus one; the verifier is shown below to refuse 1102.
    EXPECT_EQ(walkOutcome(counting, view, kBound + 1), "ok");
    // One listing for the root, which holds the single directory, and two pages for the files. The
    // listed nodes are 1101 because the root is in no page.
    EXPECT_EQ(counting.enumerations, 1 + 2);
    EXPECT_EQ(counting.listed, kBound - 1);
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, kBound + 1); }), "ok");
    EXPECT_EQ(verifierOutcome([&] { verifiers.inodeHighWater(published, kBound); }), "conflict");

    // An inode met again on the second page is still met again.
    EditedProjection repeated(*store, {}, [](std::vector<TrustedNodeRecord>& entries) {
        // In byte order "file999.txt" comes after names such as "file1000.txt", which puts it late
        // in the listing. Inode 4 belongs to another node, so the repetition is found only if the
        // walk remembers inodes across pages.
        for (auto& entry : entries) {
            if (entry.name == "file999.txt") entry.metadata.inode = 4;
        }
    });
    EXPECT_EQ(walkOutcome(repeated, view, kBound + 1), "conflict");

    // Told a bound of one node less, the walk refuses at the last node.
    EditedProjection bounded(*store, {}, {}, kBound - 1);
    EXPECT_EQ(walkOutcome(bounded, view, kBound + 1), "conflict");
    // The same number of listed nodes as in the full walk: the last page had been fetched when the
    // refusal came, so the walk did not stop early.
    EXPECT_EQ(bounded.listed, kBound - 1);
    // A store of that bound refuses the view itself, before the walk.
    const auto smaller = std::make_shared<const TrustedProtectedViewStore>(
        verifierStoreConfiguration(tree / "pages", kBound - 1));
    // Opened on the directory of the larger store, so it finds the view there. The "view store"
    // prefix shows that the full verification refuses, before the walk could answer with its own
    // "conflict".
    EXPECT_EQ(verifierOutcome([&] { Authority::verifierSet(smaller).inodeHighWater(published, kBound + 1); }),
              "view store limitExceeded(\"generation entries\")");
}

// A tree in memory that answers the walk's four calls as the view store
// does: children in UTF-8 order of their names, pages of at most `limit`,
// a cursor until the last page. A listing of a real view store of 10^5 nodes
// materialises the whole view, about a minute in this build, so the bound's
// own views are walked here; the benchmark walks them in a real store.
struct ListedTree {
    // Takes the entries in any order, since children are linked in a second pass over the finished
    // map. Each entry must carry metadata, which is dereferenced without a check. Item version and
    // content digest keep their defaults. An entry that repeats a logical ID is dropped by
    // emplace, which the test notices by comparing the node count.
    ListedTree(const trusted_core::TrustedGenerationInput& input, std::string rootID, std::int64_t maximumNodes)
        : rootID(std::move(rootID)), maximumNodes(maximumNodes) {
        for (const auto& entry : input.entries) {
            TrustedNodeRecord record;
            record.logicalID = entry.logicalID;
            record.parentLogicalID = entry.parentLogicalID;
            record.name = entry.name;
            record.kind = entry.kind;
            record.metadata = *entry.metadata;
            nodes.emplace(record.logicalID, record);
        }
        // The lists hold pointers into `nodes`. A std::map does not move its elements, and nothing
        // is added after construction, so they stay valid. A copy of a ListedTree, however, would
        // point into the tree it was copied from.
        for (const auto& [logicalID, node] : nodes) {
            if (node.parentLogicalID) children[*node.parentLogicalID].push_back(&node);
        }
        for (auto& [parent, list] : children) {
            // std::string compares its characters as unsigned bytes, which for UTF-8 text gives
            // the byte order needed here. The logical ID breaks ties between equal names, so the
            // order is fixed.
            std::sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
                return std::tie(a->name, a->logicalID) < std::tie(b->name, b->logicalID);
            });
        }
    }

    TrustedNodeRecord projectionAttributes(const TrustedProjectionViewCoordinate&, const std::string& logicalID) const {
        // An unknown ID throws std::out_of_range, which verifierOutcome does not catch, so the
        // test fails instead of recording a refusal.
        return nodes.at(logicalID);
    }
    TrustedProjectionEnumerationPage projectionEnumerate(const TrustedProjectionViewCoordinate&,
                                                         const std::string& parentLogicalID,
                                                         const std::optional<TrustedProjectionEnumerationCursor>& cursor,
                                                         std::int64_t limit) const {
        ++enumerations;
        // A directory without children has no entry in the map. This empty list stands in for it
        // and is static so that the reference below stays valid.
        static const std::vector<const TrustedNodeRecord*> none;
        const auto found = children.find(parentLogicalID);
        const auto& list = found == children.end() ? none : found->second;
        // The cursor's hash field simply carries the next start position as decimal text. With a
        // limit of 1000, for instance, 2438 children come as positions 0 to 999, 1000 to 1999 and
        // 2000 to 2437, with the cursors "1000" and "2000" between them.
        const std::size_t start = cursor ? std::stoul(cursor->cursorHash) : 0;
        const std::size_t end = std::min(list.size(), start + static_cast<std::size_t>(limit));
        TrustedProjectionEnumerationPage page;
        for (std::size_t position = start; position < end; ++position) page.entries.push_back(*list[position]);
        // A cursor is set only if something remains, so a last page that happens to be full does
        // not lead to an extra empty listing.
        if (end < list.size()) {
            page.nextCursor = TrustedProjectionEnumerationCursor{};
            page.nextCursor->cursorHash = std::to_string(end);
        }
        return page;
    }
    const std::string& authoritativeRootLogicalID() const { return rootID; }
    TrustedViewStoreLimits limits() const {
        TrustedViewStoreLimits limits;
        limits.maximumGenerationEntries = maximumNodes;
        return limits;
    }

    std::string rootID;
    std::int64_t maximumNodes;
    std::map<std::string, TrustedNodeRecord> nodes;
    std::map<std::string, std::vector<const TrustedNodeRecord*>> children;
    mutable std::int64_t enumerations = 0;
};

TEST(ProductionProjectionAuthorityBoundTest, ViewsOfTheProductionBoundOf100000NodesPassAnd100001Refuse) {
    constexpr std::int64_t kBound = 100000;
    const std::string rootID = trusted_core::TrustedAuthorityIdentity::rootLogicalID(kVerifierCheckout);
    // ListedTree ignores the view, so these values serve only to fill the coordinate.
    const TrustedProjectionViewCoordinate view{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    struct Case {
        std::int64_t nodes;
        std::uint64_t highWater;
        std::string expected;
    };
    // The highest inode is the node count plus one. The second case is one short in the high water
    // while its node count is allowed; the third has room in the high water, so that its one node
    // too many is the sole reason to refuse.
    for (const auto& c : std::vector<Case>{{kBound, kBound + 1, "ok"},
                                           {kBound, kBound, "conflict"},
                                           {kBound + 1, kBound + 2, "conflict"}}) {
        SCOPED_TRACE(c.nodes);
        const ListedTree tree(wideTreeInput(rootID, {c.nodes, 2438, false, "bound"}), rootID, kBound);
        // Guards the case itself: repeated logical IDs would shrink the tree and quietly move it
        // below the bound.
        ASSERT_EQ(static_cast<std::int64_t>(tree.nodes.size()), c.nodes);
        EXPECT_EQ(verifierOutcome([&] { Authority::verifyEveryLiveInode(tree, view, c.highWater); }), c.expected);
    }
    // At the bound, 41 directories of 2438 files below the root, each listed in three pages.
    const ListedTree full(wideTreeInput(rootID, {kBound, 2438, false, "bound"}), rootID, kBound);
    // Each of the 41 directories counts itself and 2438 files, 2439 nodes; 41 times 2439 is 99999,
    // and the root makes 100000.
    ASSERT_EQ(full.children.at(rootID).size(), 41u);
    EXPECT_EQ(verifierOutcome([&] { Authority::verifyEveryLiveInode(full, view, kBound + 1); }), "ok");
    // One listing for the root, whose 41 directories fit in a page, and 123 for the directories,
    // 124 together.
    EXPECT_EQ(full.enumerations, 1 + 41 * 3);
}

// --- Activation binding -------------------------------------------------------------------------------

// An authority store whose enrolment's genesis view is `view` (its published
// view), beside the view store of the fixture.
struct BoundAuthorityStore {
    // Opens the store, recovers it and then commits the enrolment as its event. The enrolment
    // starts from the shared test one, and just the fields that depend on the view are replaced,
    // so the checkout stays that of the shared enrolment.
    BoundAuthorityStore(const fs::path& root, const TrustedUnifiedPublishedView& view) {
        using Access = TrustedUnifiedAuthorityStoreTestAccess;
        store = Access::openNonProduction(Access::configuration(root));
        Access::recover(*store);
        auto enrollment = unified_record_test_support::boundEnrollment();
        enrollment.genesisViewHash = view.viewHash;
        enrollment.genesisGenerationID = view.generationID;
        enrollment.genesisRouteHash = view.routeHash;
        // The digest covers the genesis view hash, so it has to be computed after that hash is
        // set; the shared enrolment's digest would belong to its former view.
        enrollment.cartridgeBindingDigest = trusted_ipc::TrustedCartridgeDescriptor::bindingHash(
            enrollment.cartridgeVolumeUUID, enrollment.namespaceDigest, enrollment.genesisViewHash);
        Access::commit(*store, TrustedUnifiedJournalEvent::enroll(enrollment), "enroll");
    }
    std::unique_ptr<TrustedUnifiedAuthorityStore> store;
};

TEST_F(ProductionProjectionAuthorityTest, ActivationBindingRequiresOneCheckoutAndOneViewInBothStores) {
    // Both stores must name the same checkout by default. Otherwise the "bound" case could not
    // pass, and the others would refuse for the wrong reason.
    ASSERT_EQ(kVerifierCheckout, unified_record_test_support::boundEnrollment().checkoutID);
    enum class Published { bound, other, none };
    struct Case {
        const char* name;
        // The two edits act at different times: this one before the enrolment is committed, so the
        // authority store really holds the altered view, and editReceipt after the preflight, so
        // the receipt departs from a store that is itself unchanged.
        std::function<void(TrustedUnifiedPublishedView&, const TrustedViewReceipt& other)> editAuthorityView;
        std::function<void(TrustedUnifiedCommitPreflightReceipt&, const TrustedViewReceipt& other)> editReceipt;
        Published viewStorePublishes = Published::bound;
        std::string viewStoreCheckout = kVerifierCheckout;
        std::string expected;
    };
    // Apart from "bound", each case breaks one link among receipt, authority store and view store.
    // "anotherGeneration" and "anotherRoute" keep the view hash intact, so comparing hashes alone
    // would let them through.
    const std::vector<Case> cases{
        {"bound", {}, {}, Published::bound, kVerifierCheckout, "ok"},
        {"receiptOfAnotherCheckout", {}, [](auto& r, auto&) { r.checkoutID = "checkout-2"; }, Published::bound,
         kVerifierCheckout, "conflict"},
        {"viewStoreOfAnotherCheckout", {}, {}, Published::bound, "checkout-2", "conflict"},
        {"receiptOfAnotherView", {}, [](auto& r, auto& other) { r.currentViewHash = other.viewHash; },
         Published::bound, kVerifierCheckout, "conflict"},
        {"viewStoreWithoutView", {}, {}, Published::none, kVerifierCheckout, "conflict"},
        {"viewStoreAtAnotherView", {}, {}, Published::other, kVerifierCheckout, "conflict"},
        {"anotherGeneration", [](auto& v, auto& other) { v.generationID = other.generationID; }, {}, Published::bound,
         kVerifierCheckout, "conflict"},
        {"anotherRoute", [](auto& v, auto& other) { v.routeHash = other.overlayRouteHash; }, {}, Published::bound,
         kVerifierCheckout, "conflict"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own pair of directories, so neither a published pointer nor an
        // enrolment is left over from the case before.
        const std::string suffix = std::to_string(index++);
        auto configuration = verifierStoreConfiguration(tree / ("projection-" + suffix), 1024);
        configuration.checkoutID = c.viewStoreCheckout;
        // Only the store is replaced; `verifiers` still belongs to the one opened in SetUp. This
        // test does not use them, and smallView and viewOf work on the new store.
        store = std::make_shared<const TrustedProtectedViewStore>(std::move(configuration));
        const auto view = smallView();
        const auto other = viewOf({}, "root only");
        // Persisting the two views publishes neither. Without this step the store has no current
        // view, which is what "viewStoreWithoutView" needs.
        if (c.viewStorePublishes != Published::none) {
            Internals::replacePublishedPointer(
                *store, std::nullopt, c.viewStorePublishes == Published::bound ? view.viewHash : other.viewHash);
        }
        auto authorityView = publishedViewOf(view);
        if (c.editAuthorityView) c.editAuthorityView(authorityView, other);
        BoundAuthorityStore authority(tree / ("authority-" + suffix), authorityView);
        // Taken after the enrolment, so it reflects the enrolled view. The edit below changes this
        // local receipt and not the store.
        auto receipt = authority.store->preflight();
        if (c.editReceipt) c.editReceipt(receipt, other);
        EXPECT_EQ(verifierOutcome([&] { Authority::verifyActivationBinding(receipt, *authority.store, *store); }),
                  c.expected);
    }
}

}  // namespace orvel::trusted_core_service::trusted_production_projection_authority_tests
