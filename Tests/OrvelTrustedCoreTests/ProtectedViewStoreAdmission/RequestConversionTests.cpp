// From a request to the mutation a transaction records: the normalisation
// of each field and its refusals, the sorted preconditions and the identity
// of the content, each kind's faults in conversion, and the item version a
// conversion records.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmission/ProtectedViewStoreAdmissionTesting.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

// --- Normalisation --------------------------------------------------------------------------

TEST_F(ProtectedViewStoreAdmissionTest, NormalisationRefusesEachFieldWithItsReason) {
    // Normalisation runs here on its own, without the node map that conversion is given. The base
    // is a valid modify, as the row with an ID of 512 characters passes, so a refusal in the table
    // comes from the row's own change.
    const auto s = state();
    const auto base = modifyRequest(s, "request", idOf("a"), "text");
    // Still as long as a proper hash, so it is refused for the capital letter and not for its
    // length.
    const std::string upper = "A" + hashOf("x").substr(1);
    struct Row {
        const char* what;
        std::function<void(TrustedMutationRequest&)> change;
        std::string outcome;
    };
    // Limits are tried at their edges: an ID of 512 characters passes and 513 does not, and 1025
    // preconditions are too many. Names are judged here by form alone; that a modify may not carry
    // one at all is found in conversion. In "a\x01z" the z also ends the hex escape, where a
    // letter such as b would be read as part of it.
    const std::vector<Row> rows{
        {"empty request id", [](auto& r) { r.requestID = ""; }, R"(invalidInput("request id"))"},
        {"request id with a space at its end", [](auto& r) { r.requestID = "id "; }, R"(invalidInput("request id"))"},
        {"request id with a control", [](auto& r) { r.requestID = "a\x01z"; }, R"(invalidInput("request id"))"},
        {"request id of 513", [](auto& r) { r.requestID = std::string(513, 'r'); }, R"(invalidInput("request id"))"},
        {"request id of 512", [](auto& r) { r.requestID = std::string(512, 'r'); }, "ok"},
        {"upper-case view hash", [&](auto& r) { r.expectedViewHash = upper; }, R"(invalidInput("expected view hash"))"},
        {"short route hash", [](auto& r) { r.expectedRouteHash = "abc"; }, R"(invalidInput("expected route hash"))"},
        {"upper-case logical id", [&](auto& r) { r.logicalID = upper; }, R"(invalidInput("logical id"))"},
        {"upper-case parent", [&](auto& r) { r.parentLogicalID = upper; }, R"(invalidInput("parent logical id"))"},
        {"name with a slash", [](auto& r) { r.name = "a/b"; }, R"(invalidInput("node name"))"},
        {"name ..", [](auto& r) { r.name = ".."; }, R"(invalidInput("node name"))"},
        {"empty name", [](auto& r) { r.name = ""; }, R"(invalidInput("node name"))"},
        {"upper-case replaced", [&](auto& r) { r.replacedLogicalID = upper; },
         R"(invalidInput("replaced logical id"))"},
        {"metadata inode 1", [](auto& r) { r.metadata = TrustedNodeMetadata{1, 0644, 1, 2}; },
         R"(invalidInput("node metadata"))"},
        {"metadata mode 01000", [](auto& r) { r.metadata = TrustedNodeMetadata{9, 01000, 1, 2}; },
         R"(invalidInput("node metadata"))"},
        {"metadata created after modified", [](auto& r) { r.metadata = TrustedNodeMetadata{9, 0644, 3, 2}; },
         R"(invalidInput("node metadata"))"},
        {"metadata before 1970", [](auto& r) { r.metadata = TrustedNodeMetadata{9, 0644, -1, 2}; },
         R"(invalidInput("node metadata"))"},
        {"too many preconditions",
         [&](auto& r) { r.preconditions.assign(1025, TrustedItemPrecondition{idOf("a"), std::nullopt}); },
         R"(limitExceeded("mutation preconditions"))"},
        {"upper-case precondition", [&](auto& r) { r.preconditions.push_back({upper, std::nullopt}); },
         R"(invalidInput("precondition logical id"))"},
        {"upper-case precondition version", [&](auto& r) { r.preconditions.push_back({idOf("z"), upper}); },
         R"(invalidInput("precondition version"))"},
        // The first fault in the table's order is the one reported.
        {"bad view hash and bad name", [](auto& r) {
             // Both values are malformed, but the view hash is checked before the name.
             r.expectedViewHash = "";
             r.name = "/";
         }, R"(invalidInput("expected view hash"))"},
        {"bad name and bad replaced id", [&](auto& r) {
             r.name = "..";
             r.replacedLogicalID = upper;
         }, R"(invalidInput("node name"))"},
        {"bad metadata and too many preconditions", [&](auto& r) {
             // Inode 1 is out of range and 1025 entries are over the limit; metadata is checked
             // before the preconditions are counted.
             r.metadata = TrustedNodeMetadata{1, 0644, 1, 2};
             r.preconditions.assign(1025, TrustedItemPrecondition{idOf("a"), std::nullopt});
         }, R"(invalidInput("node metadata"))"},
        // Preconditions are checked in their sorted order: the malformed ID
        // sorts before the entry with the malformed version given first.
        {"bad version given before a bad id sorting first", [&](auto& r) {
             // Taken in the given order, the first entry would fail on its version. Sorting puts
             // the ID starting with 0 ahead of the one made of f, so its capital letters are met
             // first.
             r.preconditions = {{std::string(64, 'f'), upper}, {"0" + std::string(63, 'A'), std::nullopt}};
         }, R"(invalidInput("precondition logical id"))"},
    };
    for (const auto& row : rows) {
        auto request = base;
        row.change(request);
        EXPECT_EQ(outcomeOf([&] { Internals::normalizeMutationRequest(*store, request); }), row.outcome) << row.what;
    }
}

TEST_F(ProtectedViewStoreAdmissionTest, NormalisationSortsPreconditionsAndHashesTheBytesNotCarriedInTheIdentity) {
    auto request = requestOn(state(), "request", Kind::createFile, idOf("new"));
    request.parentLogicalID = admissionRootID();
    request.name = "new";
    request.bytes = bytesOf("content");
    const std::string low = std::string(64, '0');
    const std::string high = std::string(64, 'f');
    // The entries are given out of order, and the lowest ID appears twice. Normalisation keeps
    // both duplicates and leaves them in the order given, the version from "2" before the one from
    // "1".
    request.preconditions = {{high, std::nullopt}, {low, hashOf("2")}, {low, hashOf("1")}};
    const auto normalized = Internals::normalizeMutationRequest(*store, request);
    const std::vector<TrustedItemPrecondition> sorted{{low, hashOf("2")}, {low, hashOf("1")}, {high, std::nullopt}};
    EXPECT_EQ(normalized.preconditions, sorted);
    // The identity carries the sorted list, so the request hash does not depend on the order in
    // which different IDs were listed.
    EXPECT_EQ(normalized.identity.preconditions, sorted);
    // The identity stands for the content through its digest and its length, 7 for "content"; the
    // bytes themselves are kept beside it in the normalised request.
    EXPECT_EQ(normalized.identity.contentDigest, std::optional(hashOf("content")));
    EXPECT_EQ(normalized.identity.size, std::optional<std::int64_t>(7));
    EXPECT_EQ(normalized.bytes, request.bytes);
    // Without bytes neither digest nor size is in the identity.
    request.bytes.reset();
    // A file creation without bytes still passes normalisation; it is conversion that refuses it,
    // as the table of the next test shows.
    const auto bare = Internals::normalizeMutationRequest(*store, request).identity;
    EXPECT_FALSE(bare.contentDigest.has_value());
    EXPECT_FALSE(bare.size.has_value());
    // The two requests must hash differently, or one could be answered as a replay of the other.
    EXPECT_NE(bare.digest(), normalized.identity.digest());
}

// --- Conversion per kind --------------------------------------------------------------------

TEST_F(ProtectedViewStoreAdmissionTest, PersistedMutationRefusesEachKindsFaults) {
    // A tree with a subdirectory and a file in it to test replacements and
    // recursive deletes against.
    *clock += 1;
    // The tree becomes docs/sub/leaf plus an empty directory below the root. Each request is built
    // on a fresh state(), because the admission before it moved the view.
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "sub", idOf("sub"), idOf("docs"), "sub")), "ok");
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "leaf", idOf("leaf"), idOf("sub"), "leaf", std::string("l"))),
              "ok");
    ASSERT_EQ(outcomeOfAdmitting(createRequest(state(), "empty", idOf("empty"), admissionRootID(), "empty")), "ok");
    const auto s = state();
    // A pin is a precondition naming a node at the version it has in s. A precondition without a
    // version states that the node is absent, as a creation must do for its new ID.
    const auto pin = [&](const std::string& id) { return TrustedItemPrecondition{id, versionOf(s, id)}; };
    // Works on a copy, so that the five base requests below stay as built.
    const auto with = [](TrustedMutationRequest request, const std::function<void(TrustedMutationRequest&)>& change) {
        change(request);
        return request;
    };
    // The bases share the request ID x because they are only converted, not admitted, so none
    // leaves a transaction behind.
    const auto createDir = createRequest(s, "x", idOf("new"), admissionRootID(), "new");
    const auto createFile = createRequest(s, "x", idOf("new"), admissionRootID(), "new", std::string("n"));
    const auto modify = modifyRequest(s, "x", idOf("a"), "m");
    const auto rename = renameRequest(s, "x", idOf("sub"), admissionRootID(), "moved");
    // A directory delete must list exactly its subtree. For sub that is sub and leaf: the table
    // refuses the list without leaf and the list with a added.
    const auto remove = deleteRequest(s, "x", idOf("sub"));
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        // With true, conversion derives no metadata and also wants the parent of a create or
        // rename pinned.
        bool requireExplicit;
        std::string outcome;
    };
    // A kind reports its shape faults under one text, which does not tell the broken rule, so a
    // row should keep the rest of its request valid. Shape comes before metadata: the
    // authority-bound create without the parent pinned also lacks metadata, but reports the
    // mutation.
    const std::vector<Row> rows{
        {"create over an existing id", with(createDir, [](auto& r) { r.logicalID = idOf("a"); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"create below a file", with(createDir, [](auto& r) { r.parentLogicalID = idOf("a"); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"create without a name", with(createDir, [](auto& r) { r.name.reset(); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"directory with bytes", with(createDir, [](auto& r) { r.bytes = bytesOf("b"); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"create without its absence precondition", with(createDir, [](auto& r) { r.preconditions.clear(); }), false,
         R"(invalidInput("create directory mutation"))"},
        {"file without bytes", with(createFile, [](auto& r) { r.bytes.reset(); }), false,
         R"(invalidInput("create file mutation"))"},
        {"authority-bound create without the parent pinned", createFile, true,
         R"(invalidInput("create file mutation"))"},
        {"authority-bound create without metadata",
         with(createFile, [&](auto& r) { r.preconditions.push_back(pin(admissionRootID())); }), true,
         R"(invalidInput("explicit node metadata"))"},
        {"authority-bound create", with(createFile, [&](auto& r) {
             // Both demands are met here: the root is pinned next to the absence precondition from
             // createRequest, and the metadata is explicit with an unused inode.
             r.preconditions.push_back(pin(admissionRootID()));
             r.metadata = TrustedNodeMetadata{99, 0644, 1, 2};
         }), true, "ok"},
        {"modify of a directory", with(modify, [&](auto& r) {
             // docs is pinned at its current version, so the remaining fault is that it is a
             // directory.
             r.logicalID = idOf("docs");
             r.preconditions = {pin(idOf("docs"))};
         }), false, R"(invalidInput("modify file mutation"))"},
        {"modify with a name", with(modify, [](auto& r) { r.name = "n"; }), false,
         R"(invalidInput("modify file mutation"))"},
        {"modify without the target pinned", with(modify, [](auto& r) { r.preconditions.clear(); }), false,
         R"(invalidInput("modify file mutation"))"},
        {"modify pinned at another version",
         with(modify, [](auto& r) { r.preconditions = {{idOf("a"), hashOf("old")}}; }), false,
         R"(invalidInput("modify file mutation"))"},
        {"rename of the root", with(rename, [&](auto& r) {
             r.logicalID = admissionRootID();
             r.preconditions = {pin(admissionRootID())};
         }), false, R"(invalidInput("rename mutation"))"},
        {"rename below a file", with(rename, [](auto& r) { r.parentLogicalID = idOf("a"); }), false,
         R"(invalidInput("rename mutation"))"},
        {"rename with bytes", with(rename, [](auto& r) { r.bytes = bytesOf("b"); }), false,
         R"(invalidInput("rename mutation"))"},
        {"authority-bound rename without the new parent pinned", rename, true, R"(invalidInput("rename mutation"))"},
        {"replacing a non-empty directory", with(rename, [&](auto& r) {
             // Both nodes are directories, both are pinned, and the parent and name are those of
             // sub. What is left is the leaf inside sub, which would lose its parent.
             r.logicalID = idOf("empty");
             r.parentLogicalID = idOf("docs");
             r.name = "sub";
             r.replacedLogicalID = idOf("sub");
             r.preconditions = {pin(idOf("empty")), pin(idOf("sub"))};
         }), false, R"(invalidInput("rename replacement mutation"))"},
        {"replacing another kind", with(rename, [&](auto& r) {
             r.logicalID = idOf("empty");
             r.parentLogicalID = idOf("docs");
             r.name = "a.txt";
             r.replacedLogicalID = idOf("a");
             r.preconditions = {pin(idOf("empty")), pin(idOf("a"))};
         }), false, R"(invalidInput("rename replacement mutation"))"},
        {"replacement not pinned", with(rename, [&](auto& r) {
             // The preconditions are those of the base rename, which do not include the replaced
             // node empty.
             r.logicalID = idOf("sub");
             r.parentLogicalID = admissionRootID();
             r.name = "empty";
             r.replacedLogicalID = idOf("empty");
         }), false, R"(invalidInput("rename replacement mutation"))"},
        {"replacing an empty directory", with(rename, [&](auto& r) {
             // The same move as in the row before, with empty pinned as well. sub has a child, but
             // only the replaced directory has to be empty.
             r.logicalID = idOf("sub");
             r.parentLogicalID = admissionRootID();
             r.name = "empty";
             r.replacedLogicalID = idOf("empty");
             r.preconditions = {pin(idOf("sub")), pin(idOf("empty"))};
         }), false, "ok"},
        {"delete of the root", with(remove, [&](auto& r) {
             // The refusal names the mutation and not the recursive preconditions, although the
             // root's descendants are not listed, so the root is ruled out before the subtree is
             // compared.
             r.logicalID = admissionRootID();
             r.preconditions = {pin(admissionRootID())};
         }), false, R"(invalidInput("delete mutation"))"},
        {"delete with a name", with(remove, [](auto& r) { r.name = "n"; }), false,
         R"(invalidInput("delete mutation"))"},
        {"delete with metadata", with(remove, [](auto& r) { r.metadata = TrustedNodeMetadata{9, 0755, 1, 2}; }),
         false, R"(invalidInput("delete metadata"))"},
        {"directory delete missing a descendant", with(remove, [&](auto& r) { r.preconditions = {pin(idOf("sub"))}; }),
         false, R"(invalidInput("recursive delete preconditions"))"},
        {"directory delete naming one more",
         with(remove, [&](auto& r) { r.preconditions.push_back(pin(idOf("a"))); }), false,
         R"(invalidInput("recursive delete preconditions"))"},
        {"directory delete naming its subtree", remove, false, "ok"},
    };
    for (const auto& row : rows) {
        // Normalisation stays outside outcomeOf, so each row must be well formed field by field; a
        // refusal here would fail the test instead of being taken for a conversion fault.
        const auto normalized = Internals::normalizeMutationRequest(*store, row.request);
        EXPECT_EQ(outcomeOf([&] {
                      Internals::persistedMutation(*store, normalized, s.nodes, normalized.identity.digest(),
                                                   row.requireExplicit);
                  }),
                  row.outcome)
            << row.what;
    }
}

// The item version a conversion records is the one application derives,
// with metadata derived (direct admission) or supplied (the explicit road).
TEST_F(ProtectedViewStoreAdmissionTest, TheRecordedItemVersionIsTheOneApplicationDerives) {
    const auto s = state();
    // The explicit road needs the parent docs pinned and metadata supplied, or conversion would
    // refuse the request before a version could be compared.
    auto explicitCreate = createRequest(s, "x", idOf("new"), idOf("docs"), "new.txt", std::string("n"));
    explicitCreate.preconditions.push_back({idOf("docs"), versionOf(s, idOf("docs"))});
    explicitCreate.metadata = TrustedNodeMetadata{99, 0644, 1, 2};
    auto explicitModify = modifyRequest(s, "x", idOf("a"), "m");
    // Inode, mode and creation time repeat those of a, and 2500 is not before its 2000, as the
    // update rule demands.
    explicitModify.metadata = TrustedNodeMetadata{4, 0644, 1000, 2500};
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        bool requireExplicit;
    };
    const std::vector<Row> rows{
        {"derived create directory", createRequest(s, "x", idOf("new"), idOf("docs"), "new"), false},
        {"derived create file", createRequest(s, "x", idOf("new"), idOf("docs"), "new.txt", std::string("n")), false},
        {"derived modify", modifyRequest(s, "x", idOf("a"), "m"), false},
        {"derived rename", renameRequest(s, "x", idOf("docs"), admissionRootID(), "papers"), false},
        {"explicit create", explicitCreate, true},
        {"explicit modify", explicitModify, true},
    };
    const auto context = TrustedNodeMapApplication::Context::over(admissionRootID(),
                                                                  *store->governedContentAuthorityHandle());
    for (const auto& row : rows) {
        const auto normalized = Internals::normalizeMutationRequest(*store, row.request);
        // The record already holds the version the node will have, computed before anything is
        // applied.
        const auto record = Internals::persistedMutation(*store, normalized, s.nodes, normalized.identity.digest(),
                                                         row.requireExplicit);
        // Application changes the map in place, so it works on a copy and the next row starts from
        // the published nodes.
        auto nodes = s.nodes;
        ASSERT_EQ(outcomeOf([&] { TrustedNodeMapApplication::apply(record, nodes, true, true, context); }), "ok")
            << row.what;
        // Checked before the dereference below, which is undefined on an empty optional.
        ASSERT_TRUE(record.resultingItemVersion.has_value()) << row.what;
        // If the two derivations drifted apart, a recorded mutation would name a version that the
        // node does not have once it is applied.
        EXPECT_EQ(nodes.at(row.request.logicalID).itemVersion, *record.resultingItemVersion) << row.what;
    }
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
