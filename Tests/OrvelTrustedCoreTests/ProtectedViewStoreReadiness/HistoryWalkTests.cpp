// The walk along the history of views: a view whose events take its tree past
// the entry limit is refused, views derived from one another are proved as the
// walk by name proves them, each view file is proved on its own and bound
// where the walk meets it, and a view naming an overlay held as what another
// view adds is rebuilt from its whole log.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreInternals.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreReadiness/ProtectedViewStoreReadinessTesting.hpp"

namespace orvel::trusted_core::protected_view_store_readiness_tests {

// A view whose events, each sound on its own, take its generation's tree past
// the store's entry limit is refused when its tree is rebuilt: the replay
// checks the whole tree it made, not only each event, and so does the one
// event replayed on the tree of the view it was derived from.
TEST_F(ProtectedViewStoreReadinessTest, AViewWhoseEventsTakeItsTreePastTheEntryLimitIsRefused) {
    auto limits = TrustedViewStoreLimits::canonicalVector();
    limits.maximumGenerationEntries = 4;
    struct Case {
        std::vector<std::string> parent;  // the events of the view it derives from, if any
        std::vector<std::string> made;    // directories its events create
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {{}, {"m"}, "ok"},
        {{}, {"m", "n"}, R"(limitExceeded("generation entries"))"},
        {{"m"}, {"m", "n"}, R"(limitExceeded("generation entries"))"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        const ReadinessStore bounded(tree, "entries-" + std::to_string(index), limits);
        const std::string generationID = bounded.generation("commit-1");
        std::optional<std::string> parent;
        if (!c.parent.empty()) {
            parent = bounded.view(generationID, chainedDirectories(c.parent)).viewHash;
        }
        bounded.view(generationID, chainedDirectories(c.made), parent);
        EXPECT_EQ(bounded.readiness(), c.outcome) << "case " << index;
    }
}

// Views derived one from another, each re-logging its parent's events and
// adding its own, with a branch and a view that starts again on its
// generation: the walk that follows the history proves what the walk by name
// proves, and on damage reports what the walk by name meets first.
TEST_F(ProtectedViewStoreReadinessTest, AViewDerivedFromAnotherIsProvedAsTheWalkByNameProvesIt) {
    const ReadinessStore history(tree, "history");
    const std::string generationID = history.generation("commit");
    const std::string otherID = history.generation("commit-2", "other content");
    const auto first = history.view(generationID, chainedDirectories({"m"}));
    const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
    const auto third = history.view(generationID, chainedDirectories({"m", "n", "o"}), second.viewHash);
    const auto branch = history.view(generationID, chainedDirectories({"m", "x"}), first.viewHash);
    const auto moved = history.view(otherID, chainedDirectories({"m", "n", "o", "p"}), third.viewHash);
    history.view(generationID, chainedDirectories({"m", "n", "o", "p", "q"}), moved.viewHash);
    const auto nameOrder = [&] { return outcomeOf([&] { Internals::validateActivationReadinessInNameOrder(*history.store); }); };
    ASSERT_EQ(nameOrder(), "ok");
    EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), "ok");
    EXPECT_EQ(history.readiness(), "ok");
    EXPECT_EQ(*history.verifiedChunks, 2);

    struct Damage {
        const char* name;
        std::function<void()> apply;
    };
    const auto overlayLog = [&](const TrustedViewReceipt& view) {
        const auto route = Internals::readAndVerifyRoute(*history.store, view.overlayRouteHash);
        return history.root / "overlays" / route.overlay.overlayID / "events.jsonl";
    };
    const std::vector<Damage> damages{
        {"the log of a view in the middle changed",
         [&] {
             const auto log = overlayLog(second);
             std::string text = test_support::readFile(log);
             text[text.size() - 3] = text[text.size() - 3] == '1' ? '2' : '1';
             test_support::writeFile(log, text, 0400);
         }},
        {"the route of a view on the branch gone",
         [&] { fs::remove(history.root / "routes" / (branch.overlayRouteHash + ".json")); }},
        {"the first view's route gone as well",
         [&] { fs::remove(history.root / "routes" / (first.overlayRouteHash + ".json")); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        const std::string expected = nameOrder();
        EXPECT_NE(expected, "ok");
        EXPECT_EQ(history.readiness(), expected);
    }
}

// The walk along the history reads each view file once, before it links a
// view to its parent, and binds the receipt it proved there to its
// generation and route when it reaches the view: a view file that does not
// prove itself, or a receipt that does not bind, is refused as the walk by
// name refuses it, in the middle of a history as at its end.
TEST_F(ProtectedViewStoreReadinessTest, EachViewFileIsProvedOnItsOwnAndBoundWhereTheWalkMeetsIt) {
    struct Row {
        const char* name;
        // Writes the damage into the history of views `first` to `third`.
        std::function<void(const ReadinessStore&, const std::string& otherID, const TrustedViewReceipt& first,
                           const TrustedViewReceipt& second, const TrustedViewReceipt& third)>
            damage;
        const char* expected;
    };
    const auto overwrite = [](const ReadinessStore& s, const TrustedViewReceipt& view, const TrustedViewReceipt& bytes) {
        const fs::path file = s.root / "views" / (view.viewHash + ".json");
        fs::remove(file);
        test_support::writeFile(file, TrustedCanonical::encode(bytes), 0400);
    };
    const std::vector<Row> rows{
        {"the middle view's file holding the last view's receipt",
         [&](const ReadinessStore& s, const std::string&, const TrustedViewReceipt&, const TrustedViewReceipt& second,
             const TrustedViewReceipt& third) { overwrite(s, second, third); },
         "view receipt"},
        {"the middle view's file naming another generation under its own hash",
         [&](const ReadinessStore& s, const std::string& otherID, const TrustedViewReceipt&,
             const TrustedViewReceipt& second, const TrustedViewReceipt&) {
             internal::ViewIdentity identity = internal::ViewIdentity::of(second);
             identity.generationID = otherID;
             overwrite(s, second, identity.sealedAs(second.viewHash));
         },
         "view receipt"},
        {"the middle view's file sealed for another checkout",
         [&](const ReadinessStore& s, const std::string&, const TrustedViewReceipt&, const TrustedViewReceipt& second,
             const TrustedViewReceipt&) {
             internal::ViewIdentity identity = internal::ViewIdentity::of(second);
             identity.checkoutID = "checkout-2";
             const TrustedViewReceipt sealed = identity.sealed();
             fs::remove(s.root / "views" / (second.viewHash + ".json"));
             test_support::writeFile(s.root / "views" / (sealed.viewHash + ".json"), TrustedCanonical::encode(sealed),
                                     0400);
         },
         "view receipt"},
        {"a view below the first, sealed over another generation with the first's route",
         [&](const ReadinessStore& s, const std::string& otherID, const TrustedViewReceipt& first,
             const TrustedViewReceipt&, const TrustedViewReceipt&) {
             internal::ViewIdentity identity = internal::ViewIdentity::of(first);
             identity.generationID = otherID;
             identity.parentViewHash = first.viewHash;
             const TrustedViewReceipt sealed = identity.sealed();
             test_support::writeFile(s.root / "views" / (sealed.viewHash + ".json"), TrustedCanonical::encode(sealed),
                                     0400);
         },
         "view route binding"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReadinessStore history(tree, "views-" + std::to_string(index++));
        const std::string generationID = history.generation("commit");
        const std::string otherID = history.generation("commit-2", "other content");
        const auto first = history.view(generationID, chainedDirectories({"m"}));
        const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
        const auto third = history.view(generationID, chainedDirectories({"m", "n", "o"}), second.viewHash);
        ASSERT_EQ(history.readiness(), "ok");

        row.damage(history, otherID, first, second, third);
        const std::string expected = std::string("corruptStore(\"") + row.expected + "\")";
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessInNameOrder(*history.store); }), expected);
        EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), expected);
        EXPECT_EQ(history.freshReadiness(), expected);
        EXPECT_EQ(history.readiness(), expected);
    }
}

// A view may name an overlay that the walk holds as what it adds to another
// view's (here the overlay of its grandparent, under a parent that added to
// it): it is rebuilt from that overlay's whole log, read and proved on its
// own, and a store object that never met the store remembers no overlay of
// the walk.
TEST_F(ProtectedViewStoreReadinessTest, AViewNamingAnOverlayHeldAsWhatItAddsIsRebuiltFromItsWholeLog) {
    const ReadinessStore history(tree, "renamed");
    const std::string generationID = history.generation("commit");
    const auto first = history.view(generationID, chainedDirectories({"m"}));
    const auto second = history.view(generationID, chainedDirectories({"m", "n"}), first.viewHash);
    // Two views derived from the second: whichever the walk meets first is
    // not the last, so the second's overlay is still held when the view
    // below it that names that overlay again is rebuilt.
    for (const char* label : {"o", "p"}) {
        const auto third = history.view(generationID, chainedDirectories({"m", "n", label}), second.viewHash);
        history.viewSibling(second, third.viewHash);
    }
    EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(*history.store); }), "ok");

    const Store fresh(history.configuration());
    EXPECT_EQ(outcomeOf([&] { Internals::validateActivationReadinessAlongHistory(fresh); }), "ok");
    EXPECT_EQ(Internals::rememberedRecords(fresh).overlays, 0u);
    EXPECT_EQ(history.freshReadiness(), "ok");
}

}  // namespace orvel::trusted_core::protected_view_store_readiness_tests
