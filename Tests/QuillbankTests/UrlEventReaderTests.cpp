#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Quillbank/UrlEventReader.hpp"

using orvel::quillbank::UrlEventReader;

TEST(UrlEventReader, AbsoluteUrlsPassAndEverythingElseIsOneIgnoredEvent) {
    const std::string callback = "quillbank-auth://enroll?coordinator=https%3A%2F%2Fc.example&token=t&state=s";
    struct Case {
        std::vector<std::string> texts;
        UrlEventReader::Reading expected;
    };
    const Case cases[] = {
        {{callback}, {{callback}, 0}},
        {{callback, "relative/path", callback + "#x"}, {{callback, callback + "#x"}, 1}},
        {{}, {{}, 1}},
        {{""}, {{}, 1}},
        {{"quillbank-auth://enroll?token=a b"}, {{}, 1}},
        {{std::string("quillbank-auth://enroll?\0x", 25)}, {{}, 1}},
        {{"quillbank-auth://enroll?token=%zz"}, {{}, 1}},
        {{"://no-scheme"}, {{}, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlEventReader::read(c.texts), c.expected) << (c.texts.empty() ? "<none>" : c.texts[0]);
    }
    EXPECT_EQ(UrlEventReader::ignoredLine,
              "desktop-enroll \xE2\x80\x94 received a URL event with no parseable URL \xE2\x80\x94 ignored.");
}
