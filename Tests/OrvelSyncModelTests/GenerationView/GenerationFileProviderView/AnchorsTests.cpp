// Anchors name their folder and the active view: another folder, another
// version, a rebind or no active view make one stale.

#include <string>

#include <gtest/gtest.h>

#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// A single anchor from enumerating root is the accepted sample, and each refusal after it comes
// from changing one thing: the folder, the token or the active view.
TEST_F(GenerationFileProviderViewTest, AnchorsNameTheirFolderAndTheActiveView) {
    auto view = boundView(2);
    const std::string anchor = view->enumerate("root", std::nullopt).anchor;
    EXPECT_EQ(view->validateCurrentAnchor(anchor, "root"), viewA);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(anchor, "other"); }), Case::staleAnchor);
    // This token decodes properly and names the right folder and view, so its leading 2 alone
    // makes it stale. Text that does not decode is malformed instead.
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(encodeOpaqueToken(AnchorPayload{2, "root", viewA}), "root"); }),
              Case::staleAnchor);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor("garbled", "root"); }), Case::malformedToken);

    // A rebind pins the backing's current view, which starts out empty and would throw, so viewB
    // has to be in place first.
    backing->current = viewB;
    view->rebind("callback-1", viewA.viewHash, viewB);
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(anchor, "root"); }), Case::staleAnchor);

    // This view never ran recoverRebind, so it has no active view to match the anchor against.
    auto unbound = makeView(2);
    EXPECT_EQ(errorOf([&] { unbound->validateCurrentAnchor(anchor, "root"); }), Case::staleAnchor);
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
