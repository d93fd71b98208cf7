/*
 * Checks how a query string becomes a list of name and value pairs, first through the free
 * functions on plain text and then through a parsed Url. Text is split before it is decoded, and
 * one escape that does not decode refuses the whole list. A missing query is no failure: it gives
 * an empty list.
 */
#include "Platform/Url/Url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel::platform::url {
namespace {

class UrlQueryItems : public ::testing::Test {
protected:
    static QueryItem item(std::string name, std::optional<std::string> value) {
        return QueryItem{std::move(name), std::move(value)};
    }
};

TEST_F(UrlQueryItems, SplitsAtAmpersandsAndTheFirstEquals) {
    // "b" has no value while "c=" has an empty one, and "&&" yields an item with an empty name.
    // Order and the repeated "a" are kept.
    const auto items = parseQueryItems("a=1&b&c=&d=x=y&&a=2");
    ASSERT_TRUE(items);
    const std::vector<QueryItem> expected{
        item("a", "1"), item("b", std::nullopt), item("c", ""), item("d", "x=y"), item("", std::nullopt), item("a", "2"),
    };
    EXPECT_EQ(*items, expected);
}

TEST_F(UrlQueryItems, PercentDecodesNamesAndValuesAndKeepsPlus) {
    // The escaped "%3D" and "%26" become "=" and "&" inside the value without splitting it,
    // because separators are looked for before decoding.
    const auto items = parseQueryItems("to%6Ben=a+b%20c%2Bd%3D%26&%C3%A9=%E2%82%AC");
    ASSERT_TRUE(items);
    const std::vector<QueryItem> expected{item("token", "a+b c+d=&"), item("\xC3\xA9", "\xE2\x82\xAC")};
    EXPECT_EQ(*items, expected);
}

TEST_F(UrlQueryItems, RefusesEscapesThatDoNotDecode) {
    // "%C3%28" has valid hex digits, but its bytes are not UTF-8. In the last text the good "a=1"
    // does not save the list.
    for (const char* text : {"a=%", "a=%4", "a=%zz", "%GG=1", "a=%FF", "a=%C3", "%C3%28=1", "a=1&b=%ED%A0%80"}) {
        EXPECT_FALSE(parseQueryItems(text)) << text;
    }
}

TEST_F(UrlQueryItems, PercentDecodeKeepsEveryOtherByte) {
    // The explicit length 6 keeps the decoded NUL at the end of the expected string.
    EXPECT_EQ(percentDecode("a+b%2b%2F%00"), std::optional<std::string>(std::string("a+b+/\0", 6)));
    EXPECT_EQ(percentDecode(""), std::optional<std::string>(""));
    EXPECT_FALSE(percentDecode("%80"));
}

TEST_F(UrlQueryItems, UrlGivesItsQueryItemsAndNoneWithoutAQuery) {
    const auto url = Url::parse("quillbank-auth://enroll?token=t%2Bx&state=s#frag=1");
    ASSERT_TRUE(url);
    const auto items = url->queryItems();
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (std::vector<QueryItem>{item("token", "t+x"), item("state", "s")}));

    const auto bare = Url::parse("quillbank-auth://enroll");
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->queryItems());
    EXPECT_TRUE(bare->queryItems()->empty());

    // An empty query gives no items at all, not one item with an empty name.
    const auto empty = Url::parse("quillbank-auth://enroll?");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->queryItems());
    EXPECT_TRUE(empty->queryItems()->empty());

    // "%FF" is a well-formed escape, so parsing succeeds and the refusal comes only when the items
    // are decoded.
    const auto bad = Url::parse("quillbank-auth://enroll?token=%FF");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->queryItems());
}

}  // namespace
}  // namespace orvel::platform::url
