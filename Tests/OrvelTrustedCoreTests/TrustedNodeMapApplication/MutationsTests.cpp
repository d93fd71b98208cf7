// One mutation of each kind applied to the sample tree: a create, a modify,
// a rename or move and a delete, each with the refusals of its records, and
// exactly the moved subtree re-versioned.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/TrustedNodeMapApplication/TrustedNodeMapApplicationTesting.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

// A rename whose modification time lies beyond 2^53-1, recorded at the
// version the moved node would then carry.
Mutation modifiedBeyondRange(const NodeMap& nodes, Mutation record, const std::string& path) {
    // Kind and digest come from the node in the map, since a rename leaves both as they are. The
    // record must name an existing node and have its metadata, parent and name set, because they
    // are read without a check.
    const Node& existing = nodes.at(record.logicalID);
    record.metadata->modifiedMilliseconds = kExactLimit + 1;
    // The version is computed after the time is changed. With the old version the record would be
    // refused for its version, and the range rule would not be reached.
    record.resultingItemVersion = versionAt(nodes, record.logicalID, *record.parentLogicalID, path, *record.name,
                                            existing.kind, existing.contentDigest, *record.metadata);
    return record;
}

// The record is a function and not a value because its pins and its version depend on the tree it
// is applied to. The expected text is "ok" or the whole refusal, so a case also fixes which check
// answers.
struct MutationCase {
    const char* label;
    std::function<Mutation(const NodeMap&)> record;
    std::string expected;
};

void runMutationCases(const std::vector<MutationCase>& cases) {
    for (const MutationCase& c : cases) {
        // A new tree for each case keeps one mutation from affecting the next.
        NodeMap nodes = sampleTree();
        const Mutation record = c.record(nodes);
        EXPECT_EQ(applyOutcome(record, nodes), c.expected) << c.label;
        if (c.expected == "ok") {
            // A mutation re-versions only the nodes it touches, so the result is compared with a
            // full computation from the root. A node left with an outdated version would show up
            // here.
            EXPECT_EQ(nodes, Apply::authorityVersionedNodes(nodes, kRoot)) << c.label;
        }
    }
}

TEST(NodeMapApply, CreateBindsFieldsPerKind) {
    const std::string fresh = idOf("fresh");
    // The record's preconditions are the absence of the new ID, then the pin of the parent. The
    // cases below rely on that order when they cut the list to one entry or change entry 1.
    const auto dir = [fresh](const NodeMap& n) { return createDirectory(n, fresh, idOf("docs"), "new", "docs/new", 50); };
    const auto file = [fresh](const NodeMap& n) {
        return createFile(n, fresh, idOf("docs"), "new.txt", "docs/new.txt", 50, referenceFor("new"));
    };
    // The change is made after the record is complete, so the recorded version still belongs to
    // the unchanged record. A case that expects another refusal than the version's thereby shows
    // that its check comes earlier.
    const auto with = [](std::function<Mutation(const NodeMap&)> base, std::function<void(Mutation&)> change) {
        // Both functions are captured by value because the returned function outlives the
        // parameters.
        return [base, change](const NodeMap& n) {
            Mutation record = base(n);
            change(record);
            return record;
        };
    };
    const std::string exists = conflict("create target exists");
    // A missing part of the target, such as parent, name, version or metadata, counts as a
    // conflict, while content fields that don't suit the kind count as corruption. For "reference
    // of other content" the text "else" has 4 bytes, so its length is set to 3 to match the size
    // of "new"; only the digest is then wrong. The metadata rows keep the old version and still
    // get the range refusal, so for a create the ranges are checked before the version.
    runMutationCases({
        {"directory", dir, "ok"},
        {"file", file, "ok"},
        {"directory below the root",
         [](const NodeMap& n) { return createDirectory(n, idOf("fresh"), kRoot, "new", "new", 50); }, "ok"},
        {"target exists", with(dir, [](Mutation& m) { m.logicalID = idOf("a"); m.preconditions.clear(); }), exists},
        {"no parent", with(dir, [](Mutation& m) { m.parentLogicalID.reset(); }), exists},
        {"parent missing",
         with(dir, [](Mutation& m) { m.parentLogicalID = idOf("ghost"); m.preconditions.resize(1); }), exists},
        {"parent a file", with(file, [](Mutation& m) { m.parentLogicalID = idOf("a"); m.preconditions.resize(1); }),
         exists},
        {"no name", with(dir, [](Mutation& m) { m.name.reset(); }), exists},
        // Recorded at the version a nameless node would carry: the tree
        // still refuses it.
        {"empty name",
         [](const NodeMap& n) { return createDirectory(n, idOf("fresh"), idOf("docs"), "", "docs/", 50); },
         invalid("invalid authority ancestry")},
        {"empty file name",
         [](const NodeMap& n) { return createFile(n, idOf("fresh"), kRoot, "", "", 50, referenceFor("new")); },
         invalid("invalid authority ancestry")},
        {"name taken in the parent", with(file, [](Mutation& m) { m.name = "a.txt"; }), exists},
        {"no version", with(dir, [](Mutation& m) { m.resultingItemVersion.reset(); }), exists},
        {"no metadata", with(dir, [](Mutation& m) { m.metadata.reset(); }), exists},
        {"inode in use", with(file, [](Mutation& m) { m.metadata->inode = 6; }), exists},
        {"inode 1", with(dir, [](Mutation& m) { m.metadata->inode = 1; }), invalid("node metadata")},
        {"mode 01000", with(file, [](Mutation& m) { m.metadata->mode = 01000; }), invalid("node metadata")},
        {"directory with a digest", with(dir, [](Mutation& m) { m.contentDigest = referenceFor("x").contentDigest; }),
         corrupt("directory mutation content")},
        {"directory with a reference", with(dir, [](Mutation& m) { m.contentReference = referenceFor("x"); }),
         corrupt("directory mutation content")},
        {"file without a digest", with(file, [](Mutation& m) { m.contentDigest.reset(); }),
         corrupt("file mutation object")},
        {"file without a reference", with(file, [](Mutation& m) { m.contentReference.reset(); }),
         corrupt("file mutation object")},
        {"file without a size", with(file, [](Mutation& m) { m.size.reset(); }), corrupt("file mutation object")},
        {"reference of other content",
         with(file, [](Mutation& m) { m.contentReference = referenceFor("else"); m.contentReference->logicalLength = 3; }),
         corrupt("file mutation object")},
        {"size other than the reference's", with(file, [](Mutation& m) { *m.size += 1; }),
         corrupt("file mutation object")},
        {"recorded version differs",
         with(file, [](Mutation& m) { m.resultingItemVersion = idOf("not a version"); }),
         corrupt("mutation authority item version")},
        {"stale parent pin", with(dir, [](Mutation& m) { m.preconditions[1].expectedVersion = idOf("old"); }),
         conflict("precondition failed for " + idOf("docs"))},
    });

    NodeMap nodes = sampleTree();
    Apply::apply(file(nodes), nodes, true, false, plainContext());
    const Node& created = nodes.at(fresh);
    EXPECT_EQ(created.kind, TrustedNodeKind::file);
    EXPECT_EQ(created.contentReference, referenceFor("new"));
    // The size is the length of "new", taken from the record and bound to its reference.
    EXPECT_EQ(created.size, 3);
    EXPECT_EQ(created.parentLogicalID, idOf("docs"));
    NodeMap sized = sampleTree();
    Mutation sizedDirectory = dir(sized);
    // A directory record may carry a size, unlike a digest or a reference, and the node takes it
    // over.
    sizedDirectory.size = 0;
    Apply::apply(sizedDirectory, sized, true, false, plainContext());
    EXPECT_EQ(sized.at(fresh).size, 0);
    EXPECT_FALSE(sized.at(fresh).contentReference);
}

TEST(NodeMapApply, ModifyKeepsStableMetadataAndBindsContent) {
    // The new modification time is b's present one, 2000, plus the last argument of modifyFile,
    // which is left at its default here.
    const auto mod = [](const NodeMap& n) { return modifyFile(n, idOf("b"), "docs/sub/b.txt", referenceFor("changed")); };
    const auto with = [mod](std::function<void(Mutation&)> change) {
        return [mod, change](const NodeMap& n) {
            Mutation record = mod(n);
            change(record);
            return record;
        };
    };
    const std::string changed = conflict("modify target changed");
    // Inode, mode and creation time must stay as they are, and the modification time may stay
    // equal but not go back: 1999 is refused against 2000. An absent reference or size is a
    // conflict, but one that disagrees with the digest or the length is corruption. The two rows
    // beyond 2^53-1 show the order: with an outdated version the version is refused, and only with
    // a matching one does the range rule answer. For a create the order is the other way round.
    runMutationCases({
        {"modify", mod, "ok"},
        {"same modification time",
         [](const NodeMap& n) { return modifyFile(n, idOf("b"), "docs/sub/b.txt", referenceFor("changed"), 0); }, "ok"},
        {"target gone", with([](Mutation& m) { m.logicalID = idOf("ghost"); m.preconditions.clear(); }), changed},
        {"target a directory",
         with([](Mutation& m) { m.logicalID = idOf("sub"); m.preconditions.clear(); }), changed},
        {"no reference", with([](Mutation& m) { m.contentReference.reset(); }), changed},
        {"no size", with([](Mutation& m) { m.size.reset(); }), changed},
        {"no version", with([](Mutation& m) { m.resultingItemVersion.reset(); }), changed},
        {"no metadata", with([](Mutation& m) { m.metadata.reset(); }), changed},
        {"inode changed", with([](Mutation& m) { m.metadata->inode = 60; }), changed},
        {"mode changed", with([](Mutation& m) { m.metadata->mode = 0600; }), changed},
        {"creation time changed", with([](Mutation& m) { m.metadata->createdMilliseconds = 999; }), changed},
        {"modification time earlier", with([](Mutation& m) { m.metadata->modifiedMilliseconds = 1999; }), changed},
        // Recorded at the version such a node would carry: still refused.
        {"modification time beyond 2^53-1",
         [](const NodeMap& n) {
             // Added to b's time of 2000 this gives exactly 2^53, one more than the largest time
             // allowed.
             return modifyFile(n, idOf("b"), "docs/sub/b.txt", referenceFor("changed"), kExactLimit + 1 - 2000);
         },
         invalid("node metadata")},
        {"modification time beyond 2^53-1 and another version",
         with([](Mutation& m) { m.metadata->modifiedMilliseconds = kExactLimit + 1; }),
         corrupt("mutation authority item version")},
        {"digest not the reference's", with([](Mutation& m) { m.contentDigest = referenceFor("x").contentDigest; }),
         corrupt("modify content binding")},
        {"size not the reference's", with([](Mutation& m) { *m.size += 1; }), corrupt("modify content binding")},
        {"recorded version differs", with([](Mutation& m) { m.resultingItemVersion = idOf("v"); }),
         corrupt("mutation authority item version")},
    });

    // Only the modified file changes; the other nodes keep versions and objects.
    const NodeMap before = sampleTree();
    NodeMap nodes = before;
    Apply::apply(mod(nodes), nodes, true, false, plainContext());
    // The loop covers b's ancestors docs and sub as well. A version depends on the node and its
    // path but not on what lies below it, so changed content does not travel upwards.
    for (const auto& [id, node] : before) {
        if (id != idOf("b")) {
            EXPECT_EQ(nodes.at(id), node);
        }
    }
    EXPECT_NE(nodes.at(idOf("b")).itemVersion, before.at(idOf("b")).itemVersion);
    EXPECT_EQ(nodes.at(idOf("b")).contentReference, referenceFor("changed"));
    // The text "changed" has 7 bytes, so the size follows the new reference.
    EXPECT_EQ(nodes.at(idOf("b")).size, 7);
}

TEST(NodeMapApply, RenameMovesReplacesAndRefusesCycles) {
    const auto with = [](std::function<Mutation(const NodeMap&)> base, std::function<void(Mutation&)> change) {
        return [base, change](const NodeMap& n) {
            Mutation record = base(n);
            change(record);
            return record;
        };
    };
    // Parent and name change together here, so both have to reach the node and its version.
    const auto moveTop = [](const NodeMap& n) { return rename(n, idOf("top"), idOf("docs"), "moved.txt", "docs/moved.txt"); };
    // The last argument names the item to be replaced, and its pin is the last precondition. Cases
    // that call pop_back on this record remove exactly that pin.
    const auto replaceOther = [](const NodeMap& n) {
        return rename(n, idOf("top"), kRoot, "other.txt", "other.txt", idOf("other"));
    };
    // The directory sub still holds b when it moves: only the replaced directory has to be empty,
    // not the one that takes its place.
    const auto replaceEmpty = [](const NodeMap& n) {
        return rename(n, idOf("sub"), kRoot, "empty", "empty", idOf("empty"));
    };
    // Faults of the moved node, its new parent or its name give the first text; faults of the item
    // to be replaced mostly give the second.
    const std::string changed = conflict("rename target changed");
    const std::string replacement = conflict("rename replacement changed");
    // A name already in use is refused unless the record names the item it replaces, so nothing is
    // overwritten by accident. A node's own name does not count as taken, which is why renaming
    // top.txt to top.txt passes. The range of the modification time is checked late: where a
    // record also lacks the replaced item's pin or forms a cycle, that other fault is the one
    // reported.
    runMutationCases({
        {"move a file", moveTop, "ok"},
        {"rename in place", [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "top.txt", "top.txt"); }, "ok"},
        {"file replaces a file", replaceOther, "ok"},
        {"directory replaces an empty directory", replaceEmpty, "ok"},
        {"the root", [](const NodeMap& n) {
             // The record is made for docs and then pointed at the root. The new pin on the root
             // holds, so the refusal does not come from the preconditions.
             Mutation m = rename(n, idOf("docs"), kRoot, "x", "x");
             m.logicalID = kRoot;
             m.preconditions = {pin(n, kRoot)};
             return m;
         }, changed},
        {"target gone", with(moveTop, [](Mutation& m) { m.logicalID = idOf("ghost"); m.preconditions.clear(); }), changed},
        {"new parent missing", with(moveTop, [](Mutation& m) { m.parentLogicalID = idOf("ghost"); m.preconditions.resize(1); }), changed},
        {"new parent a file", with(moveTop, [](Mutation& m) { m.parentLogicalID = idOf("a"); m.preconditions.resize(1); }), changed},
        {"no name", with(moveTop, [](Mutation& m) { m.name.reset(); }), changed},
        {"empty name", [](const NodeMap& n) { return rename(n, idOf("top"), idOf("docs"), "", "docs/"); },
         invalid("invalid authority ancestry")},
        {"name taken", with(moveTop, [](Mutation& m) { m.name = "a.txt"; }), changed},
        {"no version", with(moveTop, [](Mutation& m) { m.resultingItemVersion.reset(); }), changed},
        {"inode changed", with(moveTop, [](Mutation& m) { m.metadata->inode = 70; }), changed},
        {"modification time earlier", with(moveTop, [](Mutation& m) { m.metadata->modifiedMilliseconds -= 1; }), changed},
        // Recorded at the version such a node would carry: still refused,
        // but only once every other check has passed.
        {"modification time beyond 2^53-1",
         [moveTop](const NodeMap& n) { return modifiedBeyondRange(n, moveTop(n), "docs/moved.txt"); },
         invalid("node metadata")},
        {"modification time beyond 2^53-1 and the replaced item unpinned",
         [replaceOther](const NodeMap& n) {
             // The record has two faults, the time and the missing pin, and the pin is reported.
             // The precondition check can't notice it, since it looks only at entries that are
             // listed; the rename itself has to require it.
             Mutation m = modifiedBeyondRange(n, replaceOther(n), "other.txt");
             m.preconditions.pop_back();
             return m;
         },
         replacement},
        {"modification time beyond 2^53-1 and a cycle",
         [](const NodeMap& n) {
             // The path is the one docs would have below its own child. The recorded version fits
             // it, so the cycle is refused for the move alone.
             return modifiedBeyondRange(n, rename(n, idOf("docs"), idOf("sub"), "docs", "docs/sub/docs"),
                                        "docs/sub/docs");
         },
         conflict("rename cycle")},
        {"replaces a non-empty directory",
         [](const NodeMap& n) { return rename(n, idOf("empty"), kRoot, "docs", "docs", idOf("docs")); }, replacement},
        {"replaces an item of the other kind",
         [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "empty", "empty", idOf("empty")); },
         replacement},
        {"replaced item not at the name",
         [](const NodeMap& n) { return rename(n, idOf("top"), kRoot, "fresh.txt", "fresh.txt", idOf("other")); },
         replacement},
        {"replaced item gone", with(replaceOther, [](Mutation& m) {
             m.replacedLogicalID = idOf("ghost");
             m.preconditions.pop_back();
         }), changed},
        {"replaced item unpinned", with(replaceOther, [](Mutation& m) { m.preconditions.pop_back(); }), replacement},
        {"replaces itself", [](const NodeMap& n) {
             // The replaced item sits at the right name and is of the right kind, but it is the
             // mover. Removing it to make room would remove the very node being moved.
             Mutation m = rename(n, idOf("top"), kRoot, "top.txt", "top.txt");
             m.replacedLogicalID = idOf("top");
             return m;
         }, replacement},
        {"directory into its descendant",
         [](const NodeMap& n) { return rename(n, idOf("docs"), idOf("sub"), "docs", "docs/sub/docs"); },
         conflict("rename cycle")},
        {"directory into itself",
         [](const NodeMap& n) {
             // Target and parent are now the same node, so one pin covers both; a second would be
             // refused as a duplicate. The recorded version was made for a place below the root
             // and no longer fits, yet the cycle is what gets reported.
             Mutation m = rename(n, idOf("docs"), kRoot, "docs2", "docs2");
             m.parentLogicalID = idOf("docs");
             m.preconditions = {pin(n, idOf("docs"))};
             return m;
         },
         conflict("rename cycle")},
        {"recorded version differs", with(moveTop, [](Mutation& m) { m.resultingItemVersion = idOf("v"); }),
         corrupt("mutation authority item version")},
    });

    // A replaced item leaves the map; the mover takes its place.
    NodeMap nodes = sampleTree();
    // sub takes over the name and place of "empty" but keeps its own ID. Its child b follows
    // without a record of its own: docs/sub/b.txt becomes empty/b.txt.
    Apply::apply(replaceEmpty(nodes), nodes, true, false, plainContext());
    EXPECT_FALSE(nodes.contains(idOf("empty")));
    EXPECT_EQ(nodes.at(idOf("sub")).name, "empty");
    EXPECT_EQ(Apply::authorityPath(idOf("b"), nodes, kRoot), "empty/b.txt");
}

TEST(NodeMapApply, MovingADirectoryReversionsExactlyItsSubtree) {
    const NodeMap before = sampleTree();
    NodeMap nodes = before;
    Apply::apply(rename(nodes, idOf("docs"), idOf("empty"), "docs", "empty/docs"), nodes, true, false,
                 plainContext());
    // These are docs and its descendants. For sub, a and b neither parent nor name changes, only
    // the path above them: docs/a.txt becomes empty/docs/a.txt, and that alone must give a new
    // version.
    const std::vector<std::string> subtree = {idOf("docs"), idOf("a"), idOf("sub"), idOf("b")};
    for (const auto& [id, node] : before) {
        const bool inside = std::find(subtree.begin(), subtree.end(), id) != subtree.end();
        if (inside) {
            EXPECT_NE(nodes.at(id).itemVersion, node.itemVersion) << id;
            // The move changes where a node is but not what it holds, so the content reference has
            // to survive the re-versioning.
            EXPECT_EQ(nodes.at(id).contentReference, node.contentReference) << id;
        } else {
            // Among the untouched nodes are the root, which loses a child, and "empty", which
            // gains one: a parent's version does not depend on its children.
            EXPECT_EQ(nodes.at(id), node) << id;
        }
    }
    EXPECT_EQ(nodes, Apply::authorityVersionedNodes(nodes, kRoot));
}

TEST(NodeMapApply, DeleteRemovesTheNamedSubtree) {
    const auto with = [](std::function<Mutation(const NodeMap&)> base, std::function<void(Mutation&)> change) {
        return [base, change](const NodeMap& n) {
            Mutation record = base(n);
            change(record);
            return record;
        };
    };
    // The record pins docs and each node below it, so the last pin belongs to a descendant, and
    // removing it leaves that one unnamed.
    const auto deleteDocs = [](const NodeMap& n) { return deletion(n, idOf("docs")); };
    // A delete must list the whole subtree, so that a node its record does not know about can't
    // vanish with it. It leaves no node behind, so it must not record a resulting version either.
    runMutationCases({
        {"file", [](const NodeMap& n) { return deletion(n, idOf("top")); }, "ok"},
        {"empty directory", [](const NodeMap& n) { return deletion(n, idOf("empty")); }, "ok"},
        {"directory with its subtree", deleteDocs, "ok"},
        {"the root", [](const NodeMap& n) { return deletion(n, kRoot); }, conflict("delete target changed")},
        {"target gone", [](const NodeMap&) {
             // The record is filled in by hand, without preconditions, because a node that is not
             // in the map has no version to pin.
             Mutation m;
             m.kind = Kind::delete_;
             m.logicalID = idOf("ghost");
             return m;
         }, conflict("delete target changed")},
        {"a descendant not named", with(deleteDocs, [](Mutation& m) { m.preconditions.pop_back(); }),
         conflict("recursive delete receipt incomplete")},
        {"a recorded version", with(deleteDocs, [](Mutation& m) { m.resultingItemVersion = idOf("v"); }),
         corrupt("mutation authority item version")},
    });

    NodeMap nodes = sampleTree();
    Apply::apply(deleteDocs(nodes), nodes, true, false, plainContext());
    for (const char* gone : {"docs", "a", "sub", "b"}) {
        EXPECT_FALSE(nodes.contains(idOf(gone))) << gone;
    }
    // The four left are the root, top, other and empty.
    EXPECT_EQ(nodes.size(), 4u);

    // Without the precondition check the receipt still has to name every descendant.
    NodeMap unchecked = sampleTree();
    Mutation partial = deleteDocs(unchecked);
    // docs has three descendants, and b is left out. The pins that remain are correct, so the
    // record is refused for being incomplete, not for a wrong version.
    partial.preconditions = {pin(unchecked, idOf("docs")), pin(unchecked, idOf("a")), pin(unchecked, idOf("sub"))};
    EXPECT_EQ(applyOutcome(partial, unchecked, false), conflict("recursive delete receipt incomplete"));
}

// A damaged map whose parents loop away from the root: moving a directory
// there is refused instead of walking the loop for ever.
TEST(NodeMapApply, MoveIntoADetachedLoopEnds) {
    NodeMap nodes = sampleTree();
    // x and y are each other's parent, so going up from x gives y, x, y and so on, meeting neither
    // the root nor the directory being moved. A search for a cycle that stops only at one of those
    // two would not end.
    nodes.emplace(idOf("x"), directoryNode(idOf("x"), idOf("y"), "x", 90));
    nodes.emplace(idOf("y"), directoryNode(idOf("y"), idOf("x"), "y", 91));
    // The record is filled in by hand because x has no path from the root from which a proper
    // version could be computed.
    Mutation record;
    record.kind = Kind::rename;
    record.logicalID = idOf("empty");
    record.parentLogicalID = idOf("x");
    record.name = "empty";
    // The node's own metadata is kept, so the inode and time checks have nothing to refuse.
    record.metadata = nodes.at(idOf("empty")).metadata;
    // A version has to be present, or the rename would be refused as a changed target. Its value
    // doesn't matter, since the broken ancestry is reported before any comparison of versions.
    record.resultingItemVersion = idOf("any version");
    EXPECT_EQ(applyOutcome(record, nodes, false), invalid("invalid authority ancestry"));
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
