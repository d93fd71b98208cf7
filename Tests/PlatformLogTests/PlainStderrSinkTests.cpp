/*
 * Logs through a PlainStderrSink and checks that level, subsystem and category stay out of the
 * text on standard error.
 */
#include <gtest/gtest.h>

#include "Platform/Log/Logger.hpp"

namespace orvel::platform::log {
namespace {

TEST(PlainStderrSink, WritesTheMessageAloneOnOneLine) {
    testing::internal::CaptureStderr();
    auto sink = std::make_shared<PlainStderrSink>();
    Logger logger(sink, "com.vorne.orvel.app", "daemon");
    logger.info("orvel: subscribe stream connected");
    // The embedded breaks and the control byte become escapes, so two calls give exactly two
    // lines.
    logger.error("orvel: subscribe decode FAILED: first\nsecond\r\x01");
    const auto text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "orvel: subscribe stream connected\n"
              "orvel: subscribe decode FAILED: first\\nsecond\\r\\x01\n");
}

}  // namespace
}  // namespace orvel::platform::log
