/*
 * Sends records through a Logger into a JournalStderrSink and compares the exact bytes that come
 * out. One test gives the sink the write end of a pipe and reads the other end back; the other
 * test names no descriptor and captures standard error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "Platform/Log/Logger.hpp"

namespace orvel::platform::log {
namespace {

// What a pipe's read end holds once its write end is closed.
std::string drain(int descriptor) {
    std::string text;
    char buffer[512];
    while (true) {
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        // End of file gives 0 and an error gives -1; both end the loop with the text read so far.
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(JournalStderrSink, PrefixesEachLineWithTheJournalPriorityOfItsLevel) {
    struct Case {
        Level level;
        const char* bytes;
    };
    const Case cases[] = {
        {Level::fault, "<2>fault com.vorne.orvel.trusted-core[lifecycle]: startup refused\n"},
        {Level::error, "<3>error com.vorne.orvel.trusted-core[lifecycle]: startup refused\n"},
        {Level::notice, "<5>notice com.vorne.orvel.trusted-core[lifecycle]: startup refused\n"},
        {Level::info, "<6>info com.vorne.orvel.trusted-core[lifecycle]: startup refused\n"},
        {Level::debug, "<7>debug com.vorne.orvel.trusted-core[lifecycle]: startup refused\n"},
    };
    for (const auto& c : cases) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        {
            Logger logger(std::make_shared<JournalStderrSink>(ends[1]), "com.vorne.orvel.trusted-core", "lifecycle");
            logger.log(c.level, "startup refused");
        }
        ::close(ends[1]);
        // ends[1] is closed before this call because drain() reads until end of file; with a write
        // end still open its last read would block.
        EXPECT_EQ(drain(ends[0]), c.bytes) << levelText(c.level);
        ::close(ends[0]);
    }
}

TEST(JournalStderrSink, KeepsARecordOnOneLineAndWritesToStandardErrorByDefault) {
    testing::internal::CaptureStderr();
    Logger logger(std::make_shared<JournalStderrSink>(), "s", "c");
    // The line breaks and the control byte must come out as visible escapes, so that the one real
    // newline is the record's own end.
    logger.fault("first\nsecond\r\x01");
    logger.notice("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<2>fault s[c]: first\\nsecond\\r\\x01\n"
              "<5>notice s[c]: \n");
}

}  // namespace
}  // namespace orvel::platform::log
