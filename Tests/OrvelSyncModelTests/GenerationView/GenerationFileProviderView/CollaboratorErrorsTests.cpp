// Errors of the backing and the ledger pass on to the caller and leave the
// active view and the open sessions as they were.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/GenerationView/GenerationFileProviderView/GenerationFileProviderViewTesting.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

// Each case scripts one failure in the backing or the ledger, makes one call on a view bound to
// viewA, and then checks that the error came through and the view stayed as it was. The case name
// doubles as the error text, so a match shows that the scripted error itself arrived and not some
// other one.
TEST_F(GenerationFileProviderViewTest, CollaboratorErrorsPassOnAndLeaveTheActiveView) {
    struct CollaboratorCase {
        std::string name;
        std::string backingFailure;  // operation of the backing that throws, or empty
        std::string ledgerFailure;   // operation of the ledger that throws, or empty
        std::function<void(GenerationFileProviderView&)> call;
    };
    // The repeated rebind names the view that is already active. It still has to reach the ledger,
    // or its scripted failure would never surface.
    const std::vector<CollaboratorCase> cases = {
        {"recover: ledger", "", "latestRecord", [](GenerationFileProviderView& v) { v.recoverRebind(); }},
        {"recover: pin", "pin", "", [](GenerationFileProviderView& v) { v.recoverRebind(); }},
        {"rebind: current view", "pinCurrentView", "",
         [this](GenerationFileProviderView& v) { v.rebind("c-9", viewA.viewHash, viewB); }},
        {"rebind: record", "", "record",
         [this](GenerationFileProviderView& v) { v.rebind("c-9", viewA.viewHash, viewB); }},
        {"repeated rebind: record", "", "record",
         [this](GenerationFileProviderView& v) { v.rebind("c-9", std::nullopt, viewA); }},
        {"enumerate: pin", "pin", "", [](GenerationFileProviderView& v) { v.enumerate("root", std::nullopt); }},
        {"metadata: pin", "pin", "", [](GenerationFileProviderView& v) { v.metadata("f-1"); }},
    };
    for (const auto& c : cases) {
        // Failures from the case before must go first, because boundView itself recovers through
        // the ledger and the backing.
        backing->failures.clear();
        ledger->failures.clear();
        backing->current = viewB;
        auto view = boundView(2);
        // boundView leaves viewA as the latest record. Replacing it with viewB gives a recovery
        // somewhere to move to, so a switch made before the failure would show in currentView.
        ledger->latest = GenerationRebindRecord{"c-8", std::nullopt, viewB};
        if (!c.backingFailure.empty()) backing->failures[c.backingFailure] = c.name;
        if (!c.ledgerFailure.empty()) ledger->failures[c.ledgerFailure] = c.name;
        try {
            c.call(*view);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.name);
        }
        EXPECT_EQ(view->currentView(), viewA) << c.name;
        EXPECT_EQ(view->openSessionCount(), 0u) << c.name;
    }
    // Each pass has destroyed its view by now, and releases may still be queued on the manual
    // executor. Running them lets one check cover the pins of all cases, since the backing is
    // shared.
    releases->runAll();
    EXPECT_TRUE(backing->everyPinReleasedOnce());
}

}  // namespace orvel::sync_model::generation_file_provider_view_tests
