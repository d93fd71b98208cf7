// Threads that page, cancel and evict together still release every pin once.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// Four threads share one view and one clock, and mix listing, paging, cancelling and metadata
// calls so that sessions end in several ways at once.
TEST_F(GenerationFileProviderViewTest, PinsAreReleasedOnceWhenThreadsPageCancelAndEvictTogether) {
    backing->items["f-1"] = viewTestFile("f-1", "root", "a.txt");
    // At most 3 sessions, idle for at most 5 ms, so four threads can evict each other's. Pages of
    // one leave a token for both folders, which makes the dereferences below valid.
    auto view = boundView(1, {3, 5});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                try {
                    const auto first = view->enumerate(round % 2 == 0 ? "root" : "other", std::nullopt);
                    clock->advance(std::chrono::milliseconds(1));
                    // The sum modulo 3 cancels on 0, reads a second page on 1 and leaves the
                    // session open on 2.
                    if ((round + t) % 3 == 0) {
                        view->cancelEnumeration(*first.nextPageToken);
                    } else if ((round + t) % 3 == 1) {
                        view->enumerate("root", first.nextPageToken);
                    }
                    view->metadata("f-1");
                } catch (const ViewError& error) {
                    // Another thread's listing may have evicted this one.
                    EXPECT_EQ(error.errorCase(), Case::expiredPageToken);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The threads use the view by reference, so they must be joined before it goes.
    view.reset();
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
