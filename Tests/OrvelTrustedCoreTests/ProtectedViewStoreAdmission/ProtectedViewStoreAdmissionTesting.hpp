#pragma once

// The fixture the protected view store's admission tests share: a fresh
// store with a published first view on a clock the test moves, and the
// admission of a request through it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreAdmissionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_admission_tests {

using namespace protected_view_store_admission_test_support;
using protected_view_store_test_support::snapshot;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;
using Store = TrustedProtectedViewStore;
using Internals = TrustedProtectedViewStoreInternals;
using Kind = TrustedMutationKind;

inline constexpr std::int64_t kStart = Store::canonicalVectorMilliseconds;

class ProtectedViewStoreAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // A fresh store at `name` with a published first view.
    void open(const std::string& name = "store", std::uint64_t fileInode = 4,
              TrustedViewStoreLimits limits = admissionLimits()) {
        root = tree / name;
        protected_view_store_test_support::makeDirectory(root);
        store = std::make_unique<Store>(admissionConfiguration(root, clock, limits));
        firstView = publishFirstView(*store, fileInode);
    }

    PublishedState state() const { return publishedState(*store); }
    TrustedMutationAdmissionReceipt admit(const TrustedMutationRequest& request) const {
        return store->admitMutation(request);
    }
    std::string outcomeOfAdmitting(const TrustedMutationRequest& request) const {
        return outcomeOf([&] { static_cast<void>(admit(request)); });
    }

    TempTree tree;
    std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(kStart);
    fs::path root;
    std::unique_ptr<Store> store;
    TrustedViewReceipt firstView;
};

}  // namespace orvel::trusted_core::protected_view_store_admission_tests
