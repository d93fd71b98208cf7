/*
 * Opens stores over a directory inside a per-test temporary tree, so several stores can be opened
 * in turn over the same files. A test takes one of two routes to a transaction. The regular one
 * seals a generation, prepares against the view published at that moment and publishes with the
 * hash the preparation recorded. The other writes route, view and transaction through the store's
 * internals, then adds markers or pending entries as plain files, which reaches states the public
 * calls would not leave behind.
 */
#pragma once

// The fixture the protected view store's publication tests share: a store of
// one checkout on a fixed clock, both calls of a publication, transactions
// prepared by hand, and the paths of the transaction directories and of the
// pending index.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_publication_tests {

using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::isPresent;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;
using protected_view_store_test_support::temporaryName;

using test_support::TempTree;
using trusted_core::testing::outcomeOf;
namespace fs = std::filesystem;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Entry = TrustedGenerationEntryInput;
using Failpoint = TrustedViewStoreFailpoint;
using Events = std::vector<TrustedOverlayEvent>;

inline const std::string kCheckout = "checkout-1";
// Must stay below kCheckout, which it reads while being initialized.
inline const std::string kRootID = TrustedAuthorityIdentity::rootLogicalID(kCheckout);
inline constexpr std::int64_t kNow = Store::canonicalVectorMilliseconds;

// A root with one file; `label` makes the content and so the generation.
inline TrustedGenerationInput generationInput(const std::string& label) {
    return protected_view_store_test_support::oneFileGenerationInput(kCheckout, label);
}

// The event that creates the directory "extra" below the root.
inline TrustedOverlayEvent createExtraDirectory() {
    return protected_view_store_test_support::createExtraDirectoryEvent(kCheckout);
}

// The id is a digest of checkout and request alone, so a test can name a transaction's directory
// before, or without, preparing anything.
inline std::string transactionIDOf(const std::string& requestID) {
    internal::TransactionLocatorIdentity locator;
    locator.checkoutID = kCheckout;
    locator.requestID = requestID;
    return locator.digest();
}

inline std::optional<std::string> none() { return std::nullopt; }

class ProtectedViewStorePublicationTest : public ::testing::Test {
protected:
    // A directory below the tree, not the tree itself, so a test can delete the whole store and
    // have configuration() make it again.
    fs::path root() const { return tree / "store"; }

    Store::Configuration configuration(const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector(),
                                       Store::FaultInjector injector = {}) const {
        // Runs on each call, also when a second store is opened over a root that already exists.
        makeDirectory(root());
        Store::Configuration value;
        value.root = root();
        value.checkoutID = kCheckout;
        value.limits = limits;
        // Each store opened by the fixture reads the same instant, so results do not depend on
        // when a test runs.
        value.now = [] { return kNow; };
        value.faultInjector = std::move(injector);
        return value;
    }
    Store open(const TrustedViewStoreLimits& limits = TrustedViewStoreLimits::canonicalVector(),
               Store::FaultInjector injector = {}) const {
        return Store(configuration(limits, std::move(injector)));
    }

    static std::string generation(const Store& store, const std::string& label) {
        return store.prepareGeneration(generationInput(label)).generationID;
    }
    // Both calls of a publication, expecting what is published now.
    static TrustedViewReceipt publish(const Store& store, const std::string& requestID,
                                      const std::string& generationID) {
        const auto prepared = prepare(store, requestID, generationID);
        return store.publishCAS(prepared.transactionID, prepared.oldViewHash);
    }
    static TrustedPreparedPublication prepare(const Store& store, const std::string& requestID,
                                              const std::string& generationID) {
        // View hash and route hash are taken from one read, so they belong to the same view. On a
        // store with nothing published both are nullopt, which is the expectation of a first
        // publication.
        const auto current = store.currentView();
        return store.freezeRebaseAndPrepare(requestID, current ? std::optional(current->viewHash) : std::nullopt,
                                            current ? std::optional(current->overlayRouteHash) : std::nullopt,
                                            generationID);
    }

    fs::path transaction(const std::string& transactionID) const { return root() / "transactions" / transactionID; }
    fs::path pendingEntry(const std::string& transactionID) const {
        return root() / "transactions" / "pending" / transactionID;
    }
    std::vector<std::string> pendingNames() const { return test_support::namesIn(root() / "transactions" / "pending"); }
    // A marker's content is its own name: "ABORTED" is a file named ABORTED holding that word. It
    // is written directly, bypassing the store's checks and its barrier.
    void writeMarker(const std::string& transactionID, const std::string& marker) const {
        test_support::writeFile(transaction(transactionID) / marker, marker, 0400);
    }
    // Name and content are separate arguments so that a test can make them disagree; a valid entry
    // repeats its transaction id as content.
    void writePendingEntry(const std::string& name, const std::string& content) const {
        test_support::writeFile(pendingEntry(name), content, 0400);
    }
    // A prepared transaction of a view of `generationID` built by hand from
    // `oldViewHash`, left open: the pointer is not touched.
    TrustedTransactionRecord prepareByHand(const Store& store, const std::string& requestID,
                                           const std::string& generationID,
                                           const std::optional<std::string>& oldViewHash) const {
        // The empty list means no overlay events, so the route stands for the generation alone.
        const auto route = Internals::buildOverlayRoute(store, generationID, {});
        const auto view = Internals::persistView(store, generationID, route, oldViewHash);
        // Leaves record.json, PREPARED and the pending entry in place. The old view hash goes into
        // both the view, as its parent, and the record, as the expectation publishCAS later
        // compares with.
        return Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication, requestID,
                                                     hashOf(requestID), oldViewHash, view, route, std::nullopt);
    }
    // A view of `generationID` with no parent, published nowhere.
    static TrustedViewReceipt unrelatedView(const Store& store, const std::string& generationID) {
        const auto route = Internals::buildOverlayRoute(store, generationID, {});
        // Leaving out the parent keeps this view out of every chain: walking back from it never
        // reaches a view published earlier.
        return Internals::persistView(store, generationID, route);
    }

    TempTree tree;
};

}  // namespace orvel::trusted_core::protected_view_store_publication_tests
