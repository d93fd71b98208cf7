#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/ItemIndex/IndexPageCursor.hpp"

namespace orvel::sync_model {
namespace {

TEST(IndexPageCursor, EncodesItsKeyAsVersionedLengthPrefixedBase64) {
    struct Case {
        IndexPageCursor cursor;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{true, "a", "b"}, "AQEAAAABYQAAAAFi"},
        {{false, std::string("x\0y", 3), ""}, "AQAAAAADeAB5AAAAAA=="},
        {{false, "", ""}, "AQAAAAAAAAAAAA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cursor.encode(), c.text);
        EXPECT_EQ(IndexPageCursor::decode(c.text), c.cursor) << c.text;
    }
}

TEST(IndexPageCursor, RoundTripsAnyKey) {
    const std::vector<IndexPageCursor> cases = {
        {true, "", "item:0"},
        {false, std::string(300, '\xFF'), std::string("\0\0", 2)},
        {true, "R\xC3\xA9sum\xC3\xA9", "item:" + std::string(64, 'a')},
        {false, "a/b\\c", "__fp/fs/fileID(12)"},
    };
    for (const auto& cursor : cases) {
        const std::string text = cursor.encode();
        EXPECT_EQ(IndexPageCursor::decode(text), cursor) << text;
    }
}

TEST(IndexPageCursor, RefusesEveryOtherText) {
    const std::vector<std::string> texts = {
        "",     "500",  "+500", "-3", "letters", "AQ==", "AQE=",
        "AgEAAAABYQAAAAFi",      // unknown version
        "AQIAAAABYQAAAAFi",      // isDirectory neither 0 nor 1
        "AQEAAAABYQAAAAFiAA==",  // trailing byte
        "AQEAAAABYQAAAAJi",      // identifier length beyond the end
        "AQEAAAACYQAAAAFi",      // filename length swallowing the identifier's length
        "AQEAAAABYQAAAA",        // cut inside the identifier's length
        "AQAAAAADeAB5AAAAAB==",  // non-zero unused bits
        "AQAAAAADeAB5AAAAAA",    // missing padding
        "AQEAAAABYQAAAAFi\n",    // white space
        " AQEAAAABYQAAAAFi",
        "AQEA-_ABYQAAAAFi",      // URL alphabet
    };
    for (const auto& text : texts) EXPECT_EQ(IndexPageCursor::decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace orvel::sync_model
