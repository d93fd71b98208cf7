/*
 * Runs each lease test against a real store in a temporary tree, with a fixed clock and fixed
 * checkout, holder and request names. Because everything about a lease follows from its ordinal, a
 * test can work out the expected ID and file name without asking the store. The usual path is to
 * publish a view, acquire leases on its hash, release them, and then compare the ledger and the
 * two lease directories. A test that needs other limits sets them first and then reopens the
 * store.
 */
#pragma once

// What the protected view store's lease tests share: a store reopened on
// the same root, views published over a tree of given files, and the
// lease IDs, request names and lease area of each ordinal.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedLeaseRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreGenesisImportTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_leases_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::snapshot;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;

const std::string kCheckout = "checkout-1";
// The configured clock always returns this instant, so records made in separate runs of the store
// can be compared whole.
constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;
const std::string kHolder = "holder-1";

// Ordinal 1 always gives "lease-request-1", so acquiring the same ordinal twice is an exact repeat
// of the request. A test that wants a mismatch has to pass its own string.
inline std::string requestFor(std::uint64_t ordinal) { return "lease-request-" + std::to_string(ordinal); }
inline std::string releaseFor(std::uint64_t ordinal) { return "release-request-" + std::to_string(ordinal); }
// The path is relative to the store's root, as is the one for released leases.
inline std::string activeName(const std::string& leaseID) { return "leases/active/" + leaseID + ".json"; }
inline std::string releasedName(const std::string& leaseID) { return "leases/released/" + leaseID + ".json"; }

class ProtectedViewStoreLeasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(root());
        store.emplace(open());
    }

    fs::path root() const { return tree / "store"; }

    // The configuration is built from the current value of limits, so a changed limit has no
    // effect on a store that is already open. The store member is not touched, which lets a test
    // try an opening that is expected to fail.
    Store open() const {
        Store::Configuration configuration;
        configuration.root = root();
        configuration.checkoutID = kCheckout;
        configuration.limits = limits;
        configuration.now = [] { return kNow; };
        return Store(std::move(configuration));
    }
    void reopen() {
        // emplace evaluates open() before it destroys the old value, so without this reset two
        // stores would be open on the same root at once.
        store.reset();
        store.emplace(open());
    }

    const std::string& rootID() const { return store->authoritativeRootLogicalID(); }

    // The root with "docs/" holding the given files (name, content) and an
    // empty "empty/"; published through an empty overlay after the current
    // view.
    TrustedViewReceipt publish(const std::vector<std::pair<std::string, std::string>>& files,
                               const std::string& commit = "first") {
        TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = hashOf(commit);
        input.entries = {Entry::directory(rootID(), std::nullopt, "", meta(2)),
                         Entry::directory(idOf("docs"), rootID(), "docs", meta(3)),
                         Entry::directory(idOf("empty"), rootID(), "empty", meta(4))};
        // Numbering starts at 10, clear of the 2 to 4 given to the directories above.
        std::uint64_t inode = 10;
        for (const auto& [name, content] : files) {
            // The name also yields the logical ID, so tests reach a file by idOf("a.txt"), and
            // names within one call should differ.
            input.entries.push_back(Entry::file(idOf(name), idOf("docs"), name, bytesOf(content), meta(inode++, 0644)));
        }
        const auto generation = store->prepareGeneration(input);
        const auto route = Internals::buildOverlayRoute(*store, generation.generationID, {});
        const auto parent = store->currentView();
        // The first publication has no current view and so no parent. The same value then goes
        // into both the new view and the replacement of the published pointer, which ties the two
        // to one predecessor.
        const std::optional<std::string> parentHash =
            parent ? std::optional(parent->viewHash) : std::optional<std::string>();
        const auto view = Internals::persistView(*store, generation.generationID, route, parentHash);
        Internals::replacePublishedPointer(*store, parentHash, view.viewHash);
        return view;
    }

    TrustedViewLease acquire(std::uint64_t ordinal, const std::string& viewHash) const {
        return store->acquireViewLease(requestFor(ordinal), ordinal, kHolder, viewHash);
    }
    // No store is consulted, so this also gives well-formed IDs for leases that were never issued.
    std::string leaseIDOf(std::uint64_t ordinal) const {
        return TrustedViewLease::leaseIDFor(kCheckout, requestFor(ordinal), ordinal);
    }
    TrustedLeaseLedger ledger() const { return Internals::readLeaseLedger(*store); }
    std::vector<std::string> released() const { return test_support::namesIn(root() / "leases" / "released"); }
    std::vector<std::string> active() const { return test_support::namesIn(root() / "leases" / "active"); }

    // Members are destroyed in reverse order, so the store, declared last, is gone before the tree
    // it lives in.
    TempTree tree;
    TrustedViewStoreLimits limits = TrustedViewStoreLimits::canonicalVector();
    std::optional<Store> store;
};

}  // namespace orvel::trusted_core::protected_view_store_leases_tests
