// The content of a file node: only a file bound to its reference has one,
// and a mutation verified against the content store needs its content
// stored there.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedChunkedContentAuthority.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/TrustedNodeMapApplication/TrustedNodeMapApplicationTesting.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

// Checks when a file node's content counts as present, first by the node's own fields and then
// against a real content store. A reference is handed out only if the node is a file and its
// digest, size and reference agree. The fixture sets up a store in a temporary tree, and the
// second test applies the same create and modify with stored and with unstored content. Content
// has to be in the store before a verified mutation that names it is applied.
TEST(NodeMapContentReference, OnlyAFileBoundToItsReference) {
    const Node file = fileNode(idOf("f"), kRoot, "f", 20, "content");
    struct Case {
        const char* label;
        std::function<void(Node&)> damage;
        bool accepted;
    };
    // Most rows break one binding of an otherwise sound file. Changing only the kind leaves
    // digest, reference and size in agreement, so the kind has to be checked by itself. Adding 1
    // to the size makes it 8 against the 7 bytes of "content", while the digest still matches.
    const std::vector<Case> cases = {
        {"bound file", [](Node&) {}, true},
        {"directory", [](Node& n) { n = directoryNode(n.logicalID, kRoot, "d", 20); }, false},
        {"directory carrying a reference", [](Node& n) { n.kind = TrustedNodeKind::directory; }, false},
        {"no content digest", [](Node& n) { n.contentDigest.reset(); }, false},
        {"no reference", [](Node& n) { n.contentReference.reset(); }, false},
        {"reference of other content", [](Node& n) { n.contentReference = referenceFor("other"); }, false},
        {"logical length differs from the size", [](Node& n) { n.size += 1; }, false},
    };
    for (const Case& c : cases) {
        Node node = file;
        c.damage(node);
        std::optional<TrustedContentReference> returned;
        // The refusals share one text, so a caller can't learn from it which binding was broken.
        EXPECT_EQ(outcomeOf([&] { returned = Apply::requiredContentReference(node); }),
                  c.accepted ? "ok" : corrupt("chunked content migration incomplete"))
            << c.label;
        if (c.accepted) {
            EXPECT_EQ(returned, file.contentReference);
        }
    }
}

class NodeMapObjects : public ::testing::Test {
protected:
    NodeMapObjects() {
        // create_directory leaves the permissions to the umask, so the mode is set explicitly
        // afterwards, to access for the owner alone.
        std::filesystem::create_directory(tree / "store");
        ::chmod((tree / "store").c_str(), 0700);
    }
    // Chunks and manifests get separate directories below the store. Each call makes a new object
    // over the same two paths.
    TrustedChunkedContentAuthority authority() const {
        return TrustedChunkedContentAuthority(tree / "store" / "content-chunks-v2",
                                              tree / "store" / "content-manifests-v2", 1048576);
    }
    // The store's paths lie inside this tree, so it has to last as long as an authority is in use.
    // As a member it exists before the constructor's body creates a directory in it.
    test_support::TempTree tree;
};

TEST_F(NodeMapObjects, VerifyingRequiresStoredContent) {
    const TrustedChunkedContentAuthority store = authority();
    const std::string text = "stored bytes of a file";
    const Bytes bytes(text.begin(), text.end());
    const TrustedContentReference stored = store.storeBytes(ByteView(bytes));
    // This reference is only computed from the text; nothing is written, so the store has no
    // content for it.
    const TrustedContentReference missing = referenceFor("never stored");
    const Apply::Context context = Apply::Context::over(kRoot, store);

    struct Case {
        const char* label;
        // The record is built from the map it will be applied to, because it carries versions
        // taken from that map.
        std::function<Mutation(const NodeMap&, const TrustedContentReference&)> record;
    };
    const std::vector<Case> cases = {
        {"create", [](const NodeMap& n, const TrustedContentReference& r) {
             return createFile(n, idOf("c"), kRoot, "c", "c", 80, r);
         }},
        {"modify", [](const NodeMap& n, const TrustedContentReference& r) {
             return modifyFile(n, idOf("a"), "docs/a.txt", r);
         }},
    };
    for (const Case& c : cases) {
        NodeMap nodes = sampleTree();
        // The first flag turns on the precondition check and the second the check against the
        // content store.
        EXPECT_EQ(outcomeOf([&] { Apply::apply(c.record(nodes, stored), nodes, true, true, context); }), "ok")
            << c.label;

        NodeMap refused = sampleTree();
        const NodeMap before = refused;
        // Only the refusal is fixed here, not its text. The comparison with the copy then shows
        // that a refused mutation leaves the map as it was.
        EXPECT_NE(outcomeOf([&] { Apply::apply(c.record(refused, missing), refused, true, true, context); }), "ok")
            << c.label;
        EXPECT_EQ(refused, before) << c.label;

        NodeMap unverified = sampleTree();
        // With verification off, the same unstored reference is accepted: the record is still
        // checked against itself, but the store is not asked.
        EXPECT_EQ(outcomeOf([&] { Apply::apply(c.record(unverified, missing), unverified, true, false, context); }),
                  "ok")
            << c.label;

        NodeMap noVerifier = sampleTree();
        // A context without a verifier can't carry out the check, so asking for it is a mistake of
        // the caller and throws logic_error, even though this content is stored. It is not skipped
        // silently.
        EXPECT_THROW(Apply::apply(c.record(noVerifier, stored), noVerifier, true, true, plainContext()),
                     std::logic_error)
            << c.label;
    }
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
