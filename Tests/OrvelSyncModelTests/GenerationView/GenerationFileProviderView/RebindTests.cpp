// Rebinding to another view: the backing's current view, the expected hash
// and the ledger's record decide it, and a recovery restores the latest
// record's target.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

TEST_F(GenerationFileProviderViewTest, RebindFollowsTheActiveViewAndTheLedger) {
    auto view = makeView();
    // No active view and none expected: the backing's current view must be the target.
    backing->current = viewB;  // not the target
    EXPECT_EQ(errorOf([&] { view->rebind("c-1", std::nullopt, viewA); }), Case::invalidIdentity);
    EXPECT_FALSE(view->currentView());
    EXPECT_TRUE(ledger->recorded.empty());

    backing->current = viewA;
    view->rebind("c-1", std::nullopt, viewA);
    EXPECT_EQ(view->currentView(), viewA);
    ASSERT_EQ(ledger->recorded.size(), 1u);
    EXPECT_EQ(ledger->recorded[0], (GenerationRebindRecord{"c-1", std::nullopt, viewA}));

    // The same call again takes effect without pinning the current view.
    const int pinsBefore = backing->pinCurrentViewCalls;
    view->rebind("c-1", std::nullopt, viewA);
    EXPECT_EQ(backing->pinCurrentViewCalls, pinsBefore);
    EXPECT_EQ(ledger->recorded.size(), 2u);
    // ... unless the ledger holds another record for it.
    ledger->answer = GenerationRebindRecord{"c-1", std::string(64, 'f'), viewA};
    EXPECT_EQ(errorOf([&] { view->rebind("c-1", std::nullopt, viewA); }), Case::rebindConflict);

    // A conflicting ledger leaves the active view.
    backing->current = viewB;
    EXPECT_EQ(errorOf([&] { view->rebind("c-2", viewA.viewHash, viewB); }), Case::rebindConflict);
    EXPECT_EQ(view->currentView(), viewA);
    ledger->answer.reset();

    EXPECT_EQ(errorOf([&] { view->rebind("c-3", std::string(64, '9'), viewB); }), Case::rebindConflict);
    EXPECT_EQ(errorOf([&] { view->rebind("c-3", std::nullopt, viewB); }), Case::rebindConflict);
    GenerationViewIdentity invalid = viewB;
    invalid.viewHash = std::string(63, 'b');
    EXPECT_EQ(errorOf([&] { view->rebind("c-3", viewA.viewHash, invalid); }), Case::invalidIdentity);

    // Hashes compare as texts: another letter case is another hash.
    std::string upper = viewA.viewHash;
    for (char& c : upper) c = 'A';
    EXPECT_EQ(errorOf([&] { view->rebind("c-4", upper, viewB); }), Case::rebindConflict);
    view->rebind("c-4", viewA.viewHash, viewB);
    EXPECT_EQ(view->currentView(), viewB);

    auto unbound = makeView();
    EXPECT_EQ(errorOf([&] { unbound->rebind("c-5", viewA.viewHash, viewA); }), Case::rebindConflict);
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

TEST_F(GenerationFileProviderViewTest, RecoverRebindRestoresTheLatestRecordsTarget) {
    auto view = makeView();
    view->recoverRebind();
    EXPECT_FALSE(view->currentView());

    ledger->latest = GenerationRebindRecord{"c", std::nullopt, viewA};
    backing->pinnedAs[viewA.viewHash] = viewB;
    EXPECT_EQ(errorOf([&] { view->recoverRebind(); }), Case::invalidIdentity);
    EXPECT_FALSE(view->currentView());
    backing->pinnedAs.clear();
    view->recoverRebind();
    EXPECT_EQ(view->currentView(), viewA);

    GenerationViewIdentity invalid = viewA;
    invalid.overlay.baseGenerationID = std::string(64, '3');
    ledger->latest = GenerationRebindRecord{"c", std::nullopt, invalid};
    EXPECT_EQ(errorOf([&] { view->recoverRebind(); }), Case::invalidIdentity);
    EXPECT_EQ(view->currentView(), viewA);
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
