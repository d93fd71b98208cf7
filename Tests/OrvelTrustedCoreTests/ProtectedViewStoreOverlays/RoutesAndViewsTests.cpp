// Routes and views: bound to their names, their checkout and each other, a
// view written only on its route's base and once for the same inputs, and
// the ancestry walk bounded by the operation limit.

#include <gtest/gtest.h>

#include "OrvelTrustedCoreTests/ProtectedViewStoreOverlays/ProtectedViewStoreOverlaysTesting.hpp"

namespace orvel::trusted_core::protected_view_store_overlays_tests {

// Every forged route or view here is either a sound receipt under a wrong name or a changed one
// sealed again under its own hash. Each case thus breaks one binding and leaves the others whole.
TEST_F(ProtectedViewStoreOverlaysTest, RoutesAndViewsAreBoundToTheirNamesTheirCheckoutAndEachOther) {
    const auto route = build(chainOf(1));
    const auto receipt = view(route);
    // An overlay without events on the same generation: its route and checkpoint hashes differ
    // from those of the first route, while the base is equal.
    const auto other = build({});
    const auto secondGeneration = store->prepareGeneration(generationInput(false, "second")).generationID;

    // A route file under another route's name.
    replaceFile(routeFile(other.routeHash), test_support::readFile(routeFile(route.routeHash)));
    EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, other.routeHash); }),
              "corruptStore(\"overlay route\")");
    // A route of another checkout, under its own hash.
    auto foreignRoute = internal::OverlayRouteIdentity::of(route);
    // The file name matches the new hash, so only the checkout is left to be refused.
    foreignRoute.checkoutID = "checkout-2";
    const auto foreignRouteReceipt = foreignRoute.sealed();
    replaceFile(routeFile(foreignRouteReceipt.routeHash), TrustedCanonical::encode(foreignRouteReceipt));
    EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, foreignRouteReceipt.routeHash); }),
              "corruptStore(\"overlay route\")");

    // Stores a view under the hash of its changed content and returns that hash, so the name check
    // passes and the changed field is what the reader meets.
    const auto writeView = [&](const internal::ViewIdentity& identity) {
        const auto sealed = identity.sealed();
        replaceFile(viewFile(sealed.viewHash), TrustedCanonical::encode(sealed));
        return sealed.viewHash;
    };
    auto foreign = internal::ViewIdentity::of(receipt);
    foreign.checkoutID = "checkout-2";
    auto otherBase = internal::ViewIdentity::of(receipt);
    // This generation really exists. An unknown one ends in ENOENT before the route is compared,
    // as the case below shows, so the binding check needs a base that can be read.
    otherBase.generationID = secondGeneration;
    auto otherCheckpoint = internal::ViewIdentity::of(receipt);
    otherCheckpoint.overlayCheckpointHash = other.overlay.checkpointHash;
    auto missingGeneration = internal::ViewIdentity::of(receipt);
    missingGeneration.generationID = hashOf("no such generation");
    const std::string misnamed = hashOf("misnamed view");
    replaceFile(viewFile(misnamed), test_support::readFile(viewFile(receipt.viewHash)));

    // The last three are refused by the form of the hash before a file is looked for. "../" and 61
    // letters make 64 characters, so that one has the right length and fails on its characters.
    const struct {
        const char* name;
        std::string viewHash;
        std::string expected;
    } cases[] = {
        {"sound", receipt.viewHash, "ok"},
        {"another checkout", writeView(foreign), "corruptStore(\"view receipt\")"},
        {"under another name", misnamed, "corruptStore(\"view receipt\")"},
        {"route on another base", writeView(otherBase), "corruptStore(\"view route binding\")"},
        {"another checkpoint", writeView(otherCheckpoint), "corruptStore(\"view route binding\")"},
        {"an unknown generation", writeView(missingGeneration), "ENOENT"},
        {"not written", hashOf("never written"), "corruptStore(\"invalid regular file\")"},
        {"upper case", std::string(64, 'A'), "invalidInput(\"view hash\")"},
        {"too short", std::string(63, 'a'), "invalidInput(\"view hash\")"},
        {"a path", "../" + std::string(61, 'a'), "invalidInput(\"view hash\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyView(*store, c.viewHash); }), c.expected);
    }
    // The right length with a letter that is no hex digit, one character too many, and nothing at
    // all.
    for (const std::string& bad : {std::string(64, 'G'), std::string(65, 'a'), std::string()}) {
        EXPECT_EQ(outcomeOf([&] { Internals::readAndVerifyRoute(*store, bad); }), "invalidInput(\"route hash\")");
    }
}

TEST_F(ProtectedViewStoreOverlaysTest, AViewIsWrittenOnlyOnItsRoutesBaseAndOnceForTheSameInputs) {
    const auto route = build(chainOf(2));
    const auto secondGeneration = store->prepareGeneration(generationInput(false, "second")).generationID;
    EXPECT_EQ(outcomeOf([&] { Internals::persistView(*store, secondGeneration, route); }),
              "corruptStore(\"view route base\")");
    // The refusal comes before anything is written, so no view of the wrong base is left behind.
    EXPECT_TRUE(test_support::namesIn(root() / "views").empty());

    // No view of this hash was ever written: the parent is recorded as given, and neither writing
    // the view nor reading it back requires the parent to exist.
    const auto first = view(route, hashOf("parent view"));
    EXPECT_EQ(first.checkoutID, kCheckout);
    EXPECT_EQ(first.generationID, generationID);
    EXPECT_EQ(first.overlayRouteHash, route.routeHash);
    EXPECT_EQ(first.overlayCheckpointHash, route.overlay.checkpointHash);
    EXPECT_EQ(first.parentViewHash, hashOf("parent view"));
    // The same inputs lead to the same hash and so to the same file name; the second call finds
    // equal bytes there and returns an equal receipt, leaving one file.
    EXPECT_EQ(view(route, hashOf("parent view")), first);
    EXPECT_EQ(test_support::namesIn(root() / "views"), std::vector<std::string>{first.viewHash + ".json"});
    EXPECT_EQ(test_support::permissionsOf(viewFile(first.viewHash)), 0400u);
    EXPECT_EQ(Internals::readAndVerifyView(*store, first.viewHash), first);

    // Other bytes under a view's name are a collision, never overwritten.
    const std::string kept = test_support::readFile(viewFile(first.viewHash));
    // A trailing space would not change the JSON value, so the refusal shows that the existing
    // file is compared byte by byte.
    replaceFile(viewFile(first.viewHash), kept + " ");
    EXPECT_EQ(outcomeOf([&] { view(route, hashOf("parent view")); }),
              "corruptStore(\"immutable identity collision\")");
    EXPECT_EQ(test_support::readFile(viewFile(first.viewHash)), kept + " ");
}

TEST_F(ProtectedViewStoreOverlaysTest, TheAncestryWalkReadsAtMostTheOperationLimitOfViews) {
    const auto route = build({});
    // The seven views share generation and route and differ only in their parent, which is enough
    // to give each its own hash. chain[0] has no parent and ends the walk.
    std::vector<std::string> chain;  // chain[i]'s parent is chain[i - 1]
    for (int i = 0; i < 7; ++i) {
        chain.push_back(view(route, chain.empty() ? std::nullopt : std::optional(chain.back())).viewHash);
    }
    const std::string unwritten = hashOf("never written");
    // The walk reads a view, compares its parent with the candidate and goes on from there, five
    // views at most. From chain[6] it reads 6, 5, 4, 3 and 2, and the parent of chain[2] is
    // chain[1], so the fifth ancestor is still found. For chain[0] it would have to read chain[1]
    // as a sixth view, which is over the limit. From chain[3] the root is reached after four
    // views, so a missing candidate gives "false" and not a refusal.
    const struct {
        const char* name;
        std::string candidate;
        std::string descendant;
        std::string expected;
    } cases[] = {
        {"itself, never read", unwritten, unwritten, "true"},
        {"a root view", chain[6], chain[0], "false"},
        {"the parent", chain[5], chain[6], "true"},
        {"the fifth ancestor", chain[1], chain[6], "true"},
        {"the sixth ancestor", chain[0], chain[6], "limitExceeded(\"view ancestry\")"},
        {"a view that is no ancestor", unwritten, chain[3], "false"},
        {"a descendant", chain[4], chain[3], "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        const std::string outcome =
            outcomeOf([&] { result = Internals::viewIsAncestor(*store, c.candidate, c.descendant) ? "true" : "false"; });
        // On "ok" the answer of the walk is compared, otherwise the refusal itself, so one column
        // can hold both.
        EXPECT_EQ(outcome == "ok" ? result : outcome, c.expected);
    }
    // The candidate itself is never read.
    fs::remove(viewFile(chain[5]));
    // The hash of chain[5] is recorded as the parent in chain[6], so the answer is known without
    // opening the removed file.
    EXPECT_TRUE(Internals::viewIsAncestor(*store, chain[5], chain[6]));
}

}  // namespace orvel::trusted_core::protected_view_store_overlays_tests
