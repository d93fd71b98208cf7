/*
 * Sends records through Logger objects into a CapturingSink, or straight into a StderrSink, and
 * checks what arrives. The capturing sink is held by shared pointer, so a test can read back what
 * its loggers wrote.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Log/Logger.hpp"

using namespace orvel::platform::log;

TEST(Logger, CapturingSinkKeepsLevelSubsystemAndCategory) {
    auto sink = std::make_shared<CapturingSink>();
    const Logger logger(sink, "com.vorne.orvel.app", "store");
    logger.info("started");
    // The derived logger writes to the same sink under the same subsystem; the category alone
    // differs, so its record comes second in the list.
    logger.withCategory("agents").error("launchctl failed");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].category, "store");
    EXPECT_EQ(records[1].level, Level::error);
    EXPECT_EQ(records[1].subsystem, "com.vorne.orvel.app");
    EXPECT_EQ(records[1].category, "agents");
    EXPECT_TRUE(sink->contains("launchctl"));
    EXPECT_FALSE(sink->contains("absent"));
}

TEST(Logger, ConcurrentWritersLoseNoRecord) {
    auto sink = std::make_shared<CapturingSink>();
    const Logger logger(sink, "s", "c");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) logger.debug("x");
        });
    }
    // The threads use logger by reference, and the count of 8 * 200 = 1600 records is final only
    // after the joins.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sink->records().size(), 1600u);
}

TEST(StderrSink, WritesOneLinePerRecordEvenWithLineBreaks) {
    testing::internal::CaptureStderr();
    StderrSink sink;
    sink.write({Level::notice, "com.vorne.orvel.fp", "enumerator", "first\nsecond\x01"});
    const auto text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "notice com.vorne.orvel.fp[enumerator]: first\\nsecond\\x01\n");
}
