// The transfer history panel: at most 200 entries asked for, and what the
// worker answers published whatever panel is open by then.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBarTests/SyncStorePanels/SyncStorePanelsTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace panels_suite {

// Each case follows the panel from an earlier failure through loading to the result, while another
// panel is opened before the reply is applied.
TEST(SyncStorePanels, TransferHistoryAsksForAtMost200AndPublishesWhateverIsOpen) {
    // The order is neither by project id nor newest first (200 comes before 300), so sorting by
    // either would show.
    const std::vector<sm::ActivityHistoryEntry> entries = {
        {"b", sm::SyncActivityEvent{sm::SyncDirection::down, 2, 20, sm::UnixTime{200}}},
        {"a", sm::SyncActivityEvent{sm::SyncDirection::up, 1, 10, sm::UnixTime{300}}},
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        SyncStore::HistoryLoadState expected;
    };
    // A worker error reading "unsupported method" counts as an older daemon, just like the
    // client's own refusal, while "disk full" is shown as a failure with its description.
    const std::vector<Case> cases = {
        {"entries in the worker's order", nullptr, SyncStore::HistoryLoadState::loaded(entries)},
        {"client lacks the call", unsupported(), SyncStore::HistoryLoadState::olderDaemon()},
        {"worker lacks the call", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("unsupported method")),
         SyncStore::HistoryLoadState::olderDaemon()},
        {"worker fault", workerFault(), SyncStore::HistoryLoadState::failed(described(workerFault()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        if (c.error) {
            f.scripted->scriptFailure("activity.history", c.error);
        } else {
            f.scripted->script("activity.history", entries);
        }
        // An earlier failure makes the change to loading visible.
        s.historyLoad.set(SyncStore::HistoryLoadState::failed("earlier"));
        bool loaded = false;
        s.openTransferHistory([&] { loaded = true; });
        EXPECT_EQ(*s.overlay, SyncStore::Overlay::transferHistory());
        // Runs a single main-queue task, after which the state must be loading; settling here
        // would skip past that state.
        ASSERT_TRUE(f.main->runNext());
        EXPECT_EQ(*s.historyLoad, SyncStore::HistoryLoadState::loading());
        // Replaces the panel before the result is applied, and the result must still be published.
        s.openRecover("a");
        f.settle();
        EXPECT_TRUE(loaded);
        EXPECT_EQ(*s.historyLoad, c.expected);
        ASSERT_EQ(f.scripted->calls("activity.history").size(), 1u);
        EXPECT_EQ(f.scripted->calls("activity.history")[0].arguments["limit"], 200);
    }
}

}  // namespace panels_suite
