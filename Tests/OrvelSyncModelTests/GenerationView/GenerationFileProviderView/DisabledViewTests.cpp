// A view that is not enabled answers only its three operations, and touches
// neither the backing, the ledger nor the sink.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/GenerationView/GenerationOpaqueToken.hpp"
#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// Validating an anchor and cancelling an enumeration give their ordinary errors here, and
// currentView is just empty. The calls in the table must all report disabled, whatever their
// arguments.
TEST_F(GenerationFileProviderViewTest, ADisabledViewAnswersOnlyItsThreeOperations) {
    auto view = makeView(2, false);
    EXPECT_FALSE(view->currentView());
    // The tokens are encoded by hand because a disabled view cannot enumerate to produce them.
    // Both are well formed, so the answers are stale and expired rather than malformed.
    const std::string anchor = encodeOpaqueToken(AnchorPayload{1, "root", viewA});
    EXPECT_EQ(errorOf([&] { view->validateCurrentAnchor(anchor, "root"); }), Case::staleAnchor);
    EXPECT_EQ(errorOf([&] { view->cancelEnumeration(encodeOpaqueToken(PageTokenPayload{1, "s", "root", 0, viewA})); }),
              Case::expiredPageToken);

    const GenerationBoundItem bound{viewA, viewTestFile("f-1", "root", "a.txt")};
    // The garbled page token checks precedence: disabled has to win over malformedToken, so the
    // view must refuse before it decodes anything.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"recoverRebind", [&] { view->recoverRebind(); }},
        {"rebind", [&] { view->rebind("c", std::nullopt, viewA); }},
        {"enumerate", [&] { view->enumerate("root", std::nullopt); }},
        {"enumerate with token", [&] { view->enumerate("root", std::string("garbled")); }},
        {"metadata", [&] { view->metadata("f-1"); }},
        {"fetch", [&] { view->fetch(bound); }},
        {"write", [&] { view->write("c", viewA, "f-1", "v1", GenerationOverlayWriteKind::deletion()); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(errorOf(call), Case::disabled) << name;
    // Issued pins stay listed even after release, so an empty list shows that none was handed out,
    // not merely that none is left open.
    EXPECT_TRUE(backing->issued.empty());
    EXPECT_TRUE(ledger->recorded.empty());
    EXPECT_TRUE(sink->requests.empty());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
