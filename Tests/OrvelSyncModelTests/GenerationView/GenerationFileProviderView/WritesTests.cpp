// Writes go to the overlay sink only for the active view, with an item
// version where the kind of write needs one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// Sends a table of writes through one bound view and compares what reaches the sink. A write has
// to name the active view and carry a version that suits its kind; it then arrives at the sink as
// one request, and the sink's receipt goes back to the caller. A refused write throws and adds no
// request.
TEST_F(GenerationFileProviderViewTest, WritesGoToTheSinkOnlyForTheActiveViewWithASuitingVersion) {
    auto view = boundView();
    struct WriteCase {
        std::string name;
        GenerationViewIdentity boundView;
        std::optional<std::string> version;
        GenerationOverlayWriteKind kind;
        // None means the write is accepted.
        std::optional<Case> expected;
    };
    // A create must come without a version, as there is no earlier item, while rename, metadata
    // and delete are refused without one. The last case has a suitable version, so only its view
    // can be the reason for staleCallback.
    const std::vector<WriteCase> cases = {
        {"create", viewA, std::nullopt, GenerationOverlayWriteKind::create("root", "n.txt", {1}), std::nullopt},
        {"create with version", viewA, "v1", GenerationOverlayWriteKind::create("root", "n.txt", {1}),
         Case::itemChanged},
        {"modify", viewA, "v1", GenerationOverlayWriteKind::modify({2}), std::nullopt},
        {"rename without version", viewA, std::nullopt, GenerationOverlayWriteKind::rename("root", "m"),
         Case::itemChanged},
        {"metadata without version", viewA, std::nullopt, GenerationOverlayWriteKind::metadata({{"k", "v"}}),
         Case::itemChanged},
        {"delete without version", viewA, std::nullopt, GenerationOverlayWriteKind::deletion(), Case::itemChanged},
        {"delete", viewA, "v1", GenerationOverlayWriteKind::deletion(), std::nullopt},
        {"older view", viewB, "v1", GenerationOverlayWriteKind::deletion(), Case::staleCallback},
    };
    std::size_t applied = 0;
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(errorOf([&] { view->write("cb", c.boundView, "f-1", c.version, c.kind); }), *c.expected)
                << c.name;
            continue;
        }
        const auto receipt = view->write("cb", c.boundView, "f-1", c.version, c.kind);
        ++applied;
        // Refused writes do not count: the accepted delete must be request 3 although four
        // refusals came before it.
        ASSERT_EQ(sink->requests.size(), applied) << c.name;
        EXPECT_EQ(sink->requests.back(), (GenerationOverlayWriteRequest{"cb", viewA, "f-1", c.version, c.kind}));
        EXPECT_EQ(receipt, (GenerationOverlayWriteReceipt{"cb", "overlay-1", static_cast<std::int64_t>(applied), "v2",
                                                          false}));
    }
    auto unbound = makeView();
    EXPECT_EQ(errorOf([&] { unbound->write("cb", viewA, "f-1", "v1", GenerationOverlayWriteKind::deletion()); }),
              Case::noBoundView);
    // Neither accepted nor refused writes move the view's binding.
    EXPECT_EQ(view->currentView(), viewA);
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
