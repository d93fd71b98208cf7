// The metadata of an admitted node: what a creation derives from the largest
// inode and the clock, the rules a supplied one must keep on creation and on
// update, and the same rules as admission meets them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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

// Checks the inode, mode and times a node receives, first by calling the creation and update rules
// directly and later by admitting whole requests. The direct tests hand a rule the published node
// map or one node and compare the text of the outcome, where "ok" means it was not refused. The
// last test also compares snapshots of the store's directory, to show that refusals leave it
// unchanged. Derived times follow the shared clock, so tables that derive them set it per row.
// This constant is the floor for derived inodes.
constexpr std::uint64_t kTwoTo52 = std::uint64_t{1} << 52;

// A created node without metadata gets an inode at or above 2^52, the mode
// of its kind and the clock's time; the clock below 1 reads as 0.
TEST_F(ProtectedViewStoreAdmissionTest, DefaultCreationMetadataFollowsTheLargestInode) {
    struct Row {
        std::uint64_t largestInode;
        bool file;
        std::int64_t now;
        TrustedNodeMetadata expected;
    };
    // The inode is the larger of 2^52 and the largest inode plus one: 7 gives 2^52, while 2^52 + 5
    // gives 2^52 + 6. The third row sits on the boundary, where 2^52 itself is taken.
    const std::vector<Row> rows{
        {7, true, kStart, {kTwoTo52, 0644, kStart, kStart}},
        {kTwoTo52 + 5, true, kStart, {kTwoTo52 + 6, 0644, kStart, kStart}},
        {kTwoTo52, false, kStart, {kTwoTo52 + 1, 0755, kStart, kStart}},
        {7, false, 0, {kTwoTo52, 0755, 0, 0}},
        {7, true, -5, {kTwoTo52, 0644, 0, 0}},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(index);
        // Each row needs its own store, because an inode created by an earlier row would count as
        // the largest in the next. The clock is set after opening, so a store is opened under the
        // previous row's time.
        open("inode-" + std::to_string(index++), row.largestInode);
        *clock = row.now;
        // Content makes the request a file creation and nullopt a directory creation, which
        // selects mode 0644 or 0755.
        const auto request = createRequest(state(), "create", idOf("new"), admissionRootID(), "new",
                                           row.file ? std::optional<std::string>("x") : std::nullopt);
        ASSERT_EQ(outcomeOfAdmitting(request), "ok");
        EXPECT_EQ(state().nodes.at(idOf("new")).metadata, row.expected);
    }
}

TEST_F(ProtectedViewStoreAdmissionTest, CreationMetadataRulesRefuseWithTheirReasons) {
    // A copy is taken because state() returns a temporary. In this map docs holds inode 3 and a
    // holds 4, so 9 is free.
    const auto nodes = state().nodes;
    struct Row {
        const char* what;
        std::optional<TrustedNodeMetadata> supplied;
        bool requireExplicit;
        std::string outcome;
    };
    // Each refused row breaks one rule: 01777 carries a bit above 0777, and the times 5 and 4 put
    // modification before creation. Inode 3 is within bounds but belongs to docs, so it is a
    // conflict and not invalid input.
    const std::vector<Row> rows{
        {"missing where required", std::nullopt, true, R"(invalidInput("explicit node metadata"))"},
        {"inode 1", TrustedNodeMetadata{1, 0644, 1, 2}, false, R"(invalidInput("node metadata"))"},
        {"file-type bits", TrustedNodeMetadata{9, 01777, 1, 2}, false, R"(invalidInput("node metadata"))"},
        {"modified before created", TrustedNodeMetadata{9, 0644, 5, 4}, false, R"(invalidInput("node metadata"))"},
        {"inode above 2^53 - 1", TrustedNodeMetadata{std::uint64_t{1} << 53, 0644, 1, 2}, false,
         R"(invalidInput("node metadata"))"},
        {"inode of docs", TrustedNodeMetadata{3, 0644, 1, 2}, false, R"(conflict("inode already exists"))"},
        {"supplied, valid", TrustedNodeMetadata{9, 0644, 1, 2}, true, "ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOf([&] {
                      Internals::mutationCreationMetadata(*store, row.supplied, TrustedNodeKind::file, nodes,
                                                          row.requireExplicit);
                  }),
                  row.outcome)
            << row.what;
    }
    // No inode is left above the largest 64-bit one.
    auto full = nodes;
    // Only the local copy changes. With the largest inode at 2^64 - 1, adding one would wrap to 0,
    // so the derivation has to refuse instead of returning a small inode.
    full.at(idOf("a")).metadata.inode = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(outcomeOf([&] {
                  Internals::mutationCreationMetadata(*store, std::nullopt, TrustedNodeKind::file, full, false);
              }),
              R"(limitExceeded("legacy inode"))");
}

TEST_F(ProtectedViewStoreAdmissionTest, UpdateMetadataKeepsTheStableFieldsAndNeverMovesTimeBack) {
    const auto existing = state().nodes.at(idOf("a"));  // meta(4, 0644): created 1000, modified 2000
    struct Row {
        const char* what;
        std::optional<TrustedNodeMetadata> supplied;
        std::int64_t now;
        std::string outcome;
        std::int64_t modified;
    };
    // A derived modification time is the later of the clock and the existing time: 5000 against
    // 2000 gives 5000, 1500 gives 2000. A supplied time may equal 2000 but not be 1999. Mode 01644
    // also differs from the existing mode, yet reports invalid input, so bounds are checked before
    // stability.
    const std::vector<Row> rows{
        {"derived, clock ahead", std::nullopt, 5000, "ok", 5000},
        {"derived, clock behind", std::nullopt, 1500, "ok", 2000},
        {"derived, clock negative", std::nullopt, -1, "ok", 2000},
        {"supplied, same time", TrustedNodeMetadata{4, 0644, 1000, 2000}, 0, "ok", 2000},
        {"supplied, other mode", TrustedNodeMetadata{4, 0600, 1000, 3000}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, other inode", TrustedNodeMetadata{5, 0644, 1000, 3000}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, other creation", TrustedNodeMetadata{4, 0644, 999, 3000}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, earlier", TrustedNodeMetadata{4, 0644, 1000, 1999}, 0,
         R"(conflict("stable node metadata changed"))", 0},
        {"supplied, out of bounds", TrustedNodeMetadata{4, 01644, 1000, 3000}, 0, R"(invalidInput("node metadata"))",
         0},
    };
    for (const auto& row : rows) {
        *clock = row.now;
        TrustedNodeMetadata result;
        EXPECT_EQ(outcomeOf([&] { result = Internals::mutationUpdateMetadata(*store, row.supplied, existing, false); }),
                  row.outcome)
            << row.what;
        // A refused call assigns nothing to result, so its fields are compared only after success.
        if (row.outcome == "ok") {
            EXPECT_EQ(result.inode, 4u) << row.what;
            EXPECT_EQ(result.mode, 0644u) << row.what;
            EXPECT_EQ(result.createdMilliseconds, 1000) << row.what;
            EXPECT_EQ(result.modifiedMilliseconds, row.modified) << row.what;
        }
    }
    // Absent metadata is derived when the last argument is false; with true the same input is
    // refused.
    EXPECT_EQ(outcomeOf([&] { Internals::mutationUpdateMetadata(*store, std::nullopt, existing, true); }),
              R"(invalidInput("explicit node metadata"))");
}

// The metadata rules as admission meets them: through the normaliser, the
// creation rule and the update rule of a rename.
TEST_F(ProtectedViewStoreAdmissionTest, AdmissionRefusesMetadataWithTheRuleReasons) {
    // One state serves the whole table because its rows are all refused, so the view the requests
    // were built on stays current.
    const auto s = state();
    const auto withMetadata = [](TrustedMutationRequest request, TrustedNodeMetadata metadata) {
        request.metadata = metadata;
        return request;
    };
    const auto create = createRequest(s, "create", idOf("new"), admissionRootID(), "new", std::string("x"));
    const auto rename = renameRequest(s, "rename", idOf("a"), admissionRootID(), "moved.txt");
    struct Row {
        const char* what;
        TrustedMutationRequest request;
        std::string outcome;
    };
    const std::vector<Row> rows{
        {"inode 1", withMetadata(create, {1, 0644, 1, 2}), R"(invalidInput("node metadata"))"},
        {"mode 01777", withMetadata(create, {9, 01777, 1, 2}), R"(invalidInput("node metadata"))"},
        {"modified before created", withMetadata(create, {9, 0644, 3, 2}), R"(invalidInput("node metadata"))"},
        {"inode in use", withMetadata(create, {3, 0644, 1, 2}), R"(conflict("inode already exists"))"},
        {"rename changing the mode", withMetadata(rename, {4, 0600, 1000, 2000}),
         R"(conflict("stable node metadata changed"))"},
    };
    const auto before = snapshot(root);
    for (const auto& row : rows) {
        EXPECT_EQ(outcomeOfAdmitting(row.request), row.outcome) << row.what;
    }
    // Nothing was published, and the refused create stored no content.
    EXPECT_EQ(snapshot(root), before);

    // Without supplied metadata a rename keeps the node's metadata and moves
    // its modification time to the clock.
    *clock = 7000;
    // This reuses the ID "rename" that a refused request in the table carried with other metadata.
    // It is admitted and not taken for a replay mismatch, so a refusal does not claim the request
    // ID.
    ASSERT_EQ(outcomeOfAdmitting(rename), "ok");
    EXPECT_EQ(state().nodes.at(idOf("a")).metadata, (TrustedNodeMetadata{4, 0644, 1000, 7000}));
}

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
