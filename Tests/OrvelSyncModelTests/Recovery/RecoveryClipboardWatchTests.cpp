#include <gtest/gtest.h>

#include "OrvelSyncModel/Recovery/RecoveryClipboardWatch.hpp"

namespace orvel::sync_model::recovery_clipboard_watch_tests {
namespace {

TEST(RecoveryClipboardWatch, ConstantsAndInitialState) {
    EXPECT_EQ(RecoveryClipboardWatch::clearAfter, 60.0);
    EXPECT_EQ(RecoveryClipboardWatch::concealedType, "org.nspasteboard.ConcealedType");
    EXPECT_EQ(RecoveryClipboardWatch::transientType, "org.nspasteboard.TransientType");
    EXPECT_EQ(RecoveryClipboardWatch{}, (RecoveryClipboardWatch{0, 0, false}));
}

TEST(RecoveryClipboardWatch, OnlyTheNewestCopyClearsAnUnchangedClipboard) {
    RecoveryClipboardWatch watch;
    EXPECT_FALSE(watch.shouldClear(0, 0));  // never armed
    EXPECT_EQ(watch, (RecoveryClipboardWatch{0, 0, false}));

    EXPECT_EQ(watch.copied(41), 1);
    EXPECT_EQ(watch.copied(42), 2);
    EXPECT_EQ(watch, (RecoveryClipboardWatch{42, 2, true}));
    // The clear scheduled by the first copy is stale: no answer, still armed.
    EXPECT_FALSE(watch.shouldClear(1, 42));
    EXPECT_EQ(watch, (RecoveryClipboardWatch{42, 2, true}));
    // The current generation with an unchanged clipboard clears, once.
    EXPECT_TRUE(watch.shouldClear(2, 42));
    EXPECT_EQ(watch, (RecoveryClipboardWatch{42, 2, false}));
    EXPECT_FALSE(watch.shouldClear(2, 42));

    // Something else written since the copy: no clear, but disarmed.
    EXPECT_EQ(watch.copied(50), 3);
    EXPECT_FALSE(watch.shouldClear(3, 51));
    EXPECT_EQ(watch, (RecoveryClipboardWatch{50, 3, false}));
    EXPECT_FALSE(watch.shouldClear(3, 50));
}

}  // namespace
}  // namespace orvel::sync_model::recovery_clipboard_watch_tests
