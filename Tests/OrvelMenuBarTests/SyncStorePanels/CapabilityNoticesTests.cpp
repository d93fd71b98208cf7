// The one-line notices of the reviews, search and settings panels when the
// worker lacks a call or fails it.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// The one-line notices, byte for byte.
TEST(SyncStorePanels, CapabilityNoticeTexts) {
    // The same exception object is scripted as the failure and described for the expected text, so
    // the two cannot drift apart when the wording of the error changes.
    const std::exception_ptr fault = std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
    const std::string why = described(fault);
    struct Case {
        const char* name;
        std::function<void(StoreFixture&)> load;
        std::string text;
    };
    // Lambdas that script `fault` capture it by reference, which holds because the table and its
    // loop live in the same scope. The bytes E2 80 94 are the UTF-8 em dash, and the space after
    // \x94 ends the hex escape.
    const std::vector<Case> cases = {
        {"reviews, unsupported",
         [](StoreFixture& f) {
             f.scripted->scriptFailure("review.list", unsupported());
             f.store->openReviews("a");
         },
         "Review is not available on this daemon \xE2\x80\x94 review on the web."},
        {"reviews, other failure",
         [&](StoreFixture& f) {
             f.scripted->scriptFailure("review.list", fault);
             f.store->openReviews("a");
         },
         "Review unavailable: " + why},
        {"search, unsupported",
         [](StoreFixture& f) {
             f.scripted->scriptFailure("omni.search", unsupported());
             f.store->search("a", "q");
         },
         "Search is not available on this daemon \xE2\x80\x94 search on the web."},
        {"search, other failure",
         [&](StoreFixture& f) {
             f.scripted->scriptFailure("omni.search", fault);
             f.store->search("a", "q");
         },
         "Search unavailable: " + why},
        {"settings, failure",
         [&](StoreFixture& f) {
             f.scripted->scriptFailure("repo.settings", fault);
             // The broker call gets an ordinary answer, so the failed settings call is the one
             // failure scripted for this load.
             f.scripted->script("broker.status", sm::BrokerStatus{});
             f.store->openSettings("a");
         },
         "Settings unavailable: " + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        c.load(f);
        f.settle();
        // One dereference yields an optional string, so a notice that was never set compares
        // unequal to the text instead of being read.
        EXPECT_EQ(*f.store->capabilityNotice, c.text);
    }
}

}  // namespace panels_suite
