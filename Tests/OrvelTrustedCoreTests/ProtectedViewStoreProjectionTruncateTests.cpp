#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "ProtectedViewStoreWriteAssemblyTestSupport.hpp"

// Projection truncate: one file's new length and metadata prepared as a
// mutation whose content is the old content cut or extended with zero
// bytes; its refusals and its replay.

namespace orvel::trusted_core::protected_view_store_projection_truncate_tests {

using namespace protected_view_store_write_assembly_test_support;
using protected_view_store_test_support::coordinateOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::snapshot;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Failpoint = TrustedViewStoreFailpoint;
using Internals = TrustedProtectedViewStoreInternals;
using Prepared = TrustedPreparedProjectionMutation;
using Store = TrustedProtectedViewStore;

const std::string kTen = "0123456789";

class ProtectedViewStoreProjectionTruncateTest : public ::testing::Test {
protected:
    void SetUp() override {
        made = makeAssemblyStore(tree / "store", assemblyLimits(), true, kTen);
        store.emplace(made.open([this](Failpoint point) { passed.push_back(point); }));
    }

    TrustedStoredGenerationNode fileIn(const std::string& viewHash) const {
        const auto view = Internals::readAndVerifyView(*store, viewHash);
        const auto route = Internals::readAndVerifyRoute(*store, view.overlayRouteHash);
        const auto events = Internals::readAndVerifyOverlay(*store, route.overlay);
        return Internals::materialize(*store, view.generationID, events, true).at(idOf("a"));
    }
    TrustedStoredGenerationNode file() const { return fileIn(made.view.viewHash); }
    TrustedStoredGenerationNode fileAfter(const Prepared& prepared) const {
        return fileIn(prepared.candidate.publication.newView.viewHash);
    }
    Prepared truncate(const std::string& requestID, std::int64_t length,
                      const std::optional<TrustedNodeMetadata>& metadata = std::nullopt) const {
        return store->prepareProjectionTruncate(requestID, made.view, idOf("a"), file().itemVersion, length,
                                                metadata.value_or(file().metadata));
    }
    std::string contentOf(const Prepared& prepared) const {
        const Bytes bytes = store->projectionRead(coordinateOf(prepared.candidate.publication.newView), idOf("a"), 0,
                                                  made.limits.maximumReadBytes);
        return std::string(bytes.begin(), bytes.end());
    }

    TempTree tree;
    AssemblyStore made;
    std::vector<Failpoint> passed;
    std::optional<Store> store;
};

// Cut keeps the first bytes, extension appends zero bytes, the same length
// keeps the bytes and the digest; the file's version follows content and
// metadata only, and every request gets its own prepared transaction.
TEST_F(ProtectedViewStoreProjectionTruncateTest, TheNewContentIsTheOldCutOrExtendedWithZeroBytes) {
    struct Row {
        const char* what;
        std::int64_t length;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"cut", 4, "0123"},
        {"extended", 16, kTen + std::string(6, '\0')},
        {"same length", 10, kTen},
        {"empty", 0, ""},
    };
    const auto before = file();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto prepared = truncate(std::string("request-") + row.what, row.length);
        EXPECT_EQ(contentOf(prepared), row.expected);
        const auto after = fileAfter(prepared);
        EXPECT_EQ(after.size, row.length);
        EXPECT_EQ(after.metadata, before.metadata);
        EXPECT_EQ(after.contentDigest == before.contentDigest, row.length == 10);
        EXPECT_EQ(after.itemVersion == before.itemVersion, row.length == 10);
        EXPECT_EQ(Internals::readTransaction(*store, prepared.candidate.publication.transactionID).kind,
                  TrustedTransactionKind::mutation);
    }
    auto touched = before.metadata;
    touched.modifiedMilliseconds += 1;
    const auto retouched = fileAfter(truncate("request-touched", 10, touched));
    EXPECT_EQ(retouched.contentDigest, before.contentDigest);
    EXPECT_NE(retouched.itemVersion, before.itemVersion);
    EXPECT_EQ(store->pendingProjectionCandidates().size(), rows.size() + 1);
    EXPECT_EQ(store->currentView()->viewHash, made.view.viewHash);
}

// The largest object is accepted: its chunks are all zero bytes.
TEST_F(ProtectedViewStoreProjectionTruncateTest, TheLargestObjectLengthIsAccepted) {
    const auto prepared = truncate("request-1", made.limits.maximumObjectBytes);
    EXPECT_EQ(fileAfter(prepared).size, made.limits.maximumObjectBytes);
    const Bytes tail = store->projectionRead(coordinateOf(prepared.candidate.publication.newView), idOf("a"),
                                             made.limits.maximumObjectBytes - 4, 16);
    EXPECT_EQ(tail, Bytes(4, 0));
}

TEST_F(ProtectedViewStoreProjectionTruncateTest, RefusalsWriteNothing) {
    struct Call {
        std::string requestID = "request-1";
        std::string logicalID = idOf("a");
        std::string expectedItemVersion;
        std::int64_t length = 4;
        TrustedNodeMetadata metadata;
    };
    struct Row {
        const char* what;
        std::function<void(Call&)> change;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"request id", [](Call& c) { c.requestID = ""; }, R"(invalidInput("request id"))"},
        {"logical id", [](Call& c) { c.logicalID = std::string(129, 'a'); }, R"(invalidInput("logical id"))"},
        {"version not hex", [](Call& c) { c.expectedItemVersion = "v1"; }, R"(invalidInput("expected item version"))"},
        {"version upper case", [](Call& c) { c.expectedItemVersion[0] = 'A'; },
         R"(invalidInput("expected item version"))"},
        {"negative length", [](Call& c) { c.length = -1; }, R"(limitExceeded("object bytes"))"},
        {"one byte beyond the largest object",
         [this](Call& c) { c.length = made.limits.maximumObjectBytes + 1; }, R"(limitExceeded("object bytes"))"},
        {"stale version", [](Call& c) { c.expectedItemVersion = hashOf("stale"); },
         R"(conflict("truncate target changed"))"},
        {"missing file", [](Call& c) { c.logicalID = idOf("gone"); }, R"(conflict("truncate target changed"))"},
        {"a directory", [this](Call& c) {
             c.logicalID = idOf("docs");
             const auto view = Internals::readAndVerifyView(*store, made.view.viewHash);
             const auto route = Internals::readAndVerifyRoute(*store, view.overlayRouteHash);
             c.expectedItemVersion = Internals::materialize(*store, view.generationID,
                                                            Internals::readAndVerifyOverlay(*store, route.overlay),
                                                            true)
                                         .at(idOf("docs"))
                                         .itemVersion;
         },
         R"(conflict("truncate target changed"))"},
        {"node metadata", [](Call& c) { c.metadata.createdMilliseconds = -1; }, R"(invalidInput("node metadata"))"},
        // Two faults at once: the earlier check wins.
        {"logical id before the version", [](Call& c) {
             c.logicalID = "";
             c.expectedItemVersion = "v1";
         },
         R"(invalidInput("logical id"))"},
        {"version before the length", [](Call& c) {
             c.expectedItemVersion = "v1";
             c.length = -1;
         },
         R"(invalidInput("expected item version"))"},
        {"length before the target", [this](Call& c) {
             c.length = made.limits.maximumObjectBytes + 1;
             c.expectedItemVersion = hashOf("stale");
         },
         R"(limitExceeded("object bytes"))"},
        {"target before the metadata", [](Call& c) {
             c.expectedItemVersion = hashOf("stale");
             c.metadata.mode = 01000;
         },
         R"(conflict("truncate target changed"))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Call call;
        call.expectedItemVersion = file().itemVersion;
        call.metadata = file().metadata;
        row.change(call);
        const auto before = snapshot(made.root);
        EXPECT_EQ(outcomeOf([&] {
                      static_cast<void>(store->prepareProjectionTruncate(call.requestID, made.view, call.logicalID,
                                                                         call.expectedItemVersion, call.length,
                                                                         call.metadata));
                  }),
                  row.expected);
        EXPECT_EQ(snapshot(made.root), before);
    }
    EXPECT_TRUE(store->pendingProjectionCandidates().empty());
}

TEST_F(ProtectedViewStoreProjectionTruncateTest, APendingGenesisImportRefusesTheTruncate) {
    const auto genesis = protected_view_store_genesis_import_test_support::pendingGenesisStore(tree / "genesis");
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(genesis.prepareProjectionTruncate("request-1", made.view, idOf("a"),
                                                                      file().itemVersion, 4, file().metadata));
              }),
              R"(conflict("genesis import is pending"))");
}

// The same request replays without writing; the same request ID with
// another length is a replay mismatch; a stale version is refused as a
// changed target before any replay check.
TEST_F(ProtectedViewStoreProjectionTruncateTest, TheSameRequestReplaysAndAnotherLengthIsAMismatch) {
    const auto first = truncate("request-1", 4);
    passed.clear();
    const auto before = snapshot(made.root);
    EXPECT_EQ(truncate("request-1", 4), first);
    EXPECT_TRUE(passed.empty());
    EXPECT_EQ(snapshot(made.root), before);

    EXPECT_EQ(outcomeOf([&] { static_cast<void>(truncate("request-1", 5)); }), "requestReplayMismatch");
    EXPECT_EQ(outcomeOf([&] {
                  static_cast<void>(store->prepareProjectionTruncate("request-1", made.view, idOf("a"),
                                                                     hashOf("stale"), 4, file().metadata));
              }),
              R"(conflict("truncate target changed"))");
    EXPECT_EQ(snapshot(made.root), before);
}

}  // namespace orvel::trusted_core::protected_view_store_projection_truncate_tests
