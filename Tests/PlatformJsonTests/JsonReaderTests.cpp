/*
 * Checks strict JSON parsing and the typed, path-tracking view over the parsed value, mostly
 * through tables of input text and expected outcome. Text goes through parseStrict into a Json
 * value, a JsonView is laid over it, and a getter either returns a value or throws a JsonError.
 * Failures are caught by readerErrorThrownBy, so the tests can compare the error's case, its path
 * and often its full text. Paths start at "$" or at a given root path, and gain a member name or
 * an index for each step down. The parsing tests come first, then scalar getters, then structure
 * and paths on a shared fixture document.
 */
#include "Platform/Json/JsonReader.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::platform::json {
namespace {

using Case = JsonError::Case;

// Runs `body` and returns the JsonError it throws; fails the test if none.
template <typename Body>
JsonError readerErrorThrownBy(Body body) {
    // The catch covers JsonError alone; an exception of another type leaves the helper and
    // GoogleTest reports it as a failure of the running test.
    try {
        body();
    } catch (const JsonError& error) {
        return error;
    }
    // ADD_FAILURE records a failure without leaving the function, so an error object must still be
    // returned. The test is already marked failed by then, even if the caller happens to expect
    // invalidJson.
    ADD_FAILURE() << "expected a JsonError";
    return JsonError(Case::invalidJson, "<none>", "no error thrown");
}

// MARK: - parseStrict

TEST(ParseStrict, IntegersKeepTheirExactValueAndKind) {
    // The kind is asserted before the value is read, because get converts between number kinds and
    // would hide an integer that had been stored as a double.
    const Json maxSigned = parseStrict("9223372036854775807");
    ASSERT_TRUE(maxSigned.is_number_integer());
    EXPECT_EQ(maxSigned.get<std::int64_t>(), INT64_MAX);

    const Json minSigned = parseStrict("-9223372036854775808");
    ASSERT_TRUE(minSigned.is_number_integer());
    EXPECT_EQ(minSigned.get<std::int64_t>(), INT64_MIN);

    // This value is above INT64_MAX, so it can keep its exact digits only as an unsigned integer.
    const Json maxUnsigned = parseStrict("18446744073709551615");
    ASSERT_TRUE(maxUnsigned.is_number_unsigned());
    EXPECT_EQ(maxUnsigned.get<std::uint64_t>(), UINT64_MAX);

    // Without a fraction or exponent, minus zero is an integer and becomes plain 0, not the
    // floating-point -0.0.
    const Json negativeZero = parseStrict("-0");
    ASSERT_TRUE(negativeZero.is_number_integer());
    EXPECT_EQ(negativeZero.get<std::int64_t>(), 0);

    EXPECT_TRUE(parseStrict("1.0").is_number_float());
}

TEST(ParseStrict, DecodesEscapesToUtf8) {
    // The two surrogate escapes are one pair: d83d and de00 combine to U+1F600, which takes four
    // bytes in UTF-8. The escaped slash and quote lose their backslashes.
    EXPECT_EQ(parseStrict(R"("\u00e9\ud83d\ude00\/\"")").get<std::string>(), "\u00e9\U0001F600/\"");
    // An escaped NUL is allowed inside a string, unlike a raw NUL byte in the text. The explicit
    // length 3 is needed because building the expected string from the bare literal would stop
    // after "a".
    EXPECT_EQ(parseStrict(R"("a\u0000b")").get<std::string>(), std::string("a\0b", 3));
    EXPECT_EQ(parseStrict("\"\xC3\xA9\"").get<std::string>(), "\u00e9");
}

TEST(ParseStrict, AllowsWhiteSpaceAroundTheValue) {
    EXPECT_EQ(parseStrict(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n "), Json::parse(R"({"a":[1,2]})"));
}

// The text is a std::string and not a C string because two rows contain NUL bytes that must reach
// the parser with their full length.
struct RejectedText {
    std::string text;
    const char* why;
};

class ParseStrictRejects : public ::testing::TestWithParam<RejectedText> {};

// Runs once per row; the rows differ in what is malformed, but the error case must be invalidJson
// for each of them.
TEST_P(ParseStrictRejects, AsInvalidJson) {
    const JsonError error = readerErrorThrownBy([&] { (void)parseStrict(GetParam().text); });
    EXPECT_EQ(error.errorCase(), Case::invalidJson) << error.what();
}

// The explicit lengths keep the bytes after a NUL: {"a":1} is 7 bytes, the NUL is 1 and {"a":2} is
// 7, giving 15. The UTF-8 rows cover different rules: C0 AF is a two-byte form of "/", which fits
// in one byte; ED A0 80 would decode to the surrogate U+D800; F4 90 80 80 would decode to
// U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ParseStrictRejects,
    ::testing::Values(RejectedText{"", "empty"}, RejectedText{"  ", "white space only"},
                      RejectedText{"{", "unclosed object"}, RejectedText{"[1,]", "trailing comma in array"},
                      RejectedText{R"({"a":1,})", "trailing comma in object"}, RejectedText{"01", "leading zero"},
                      RejectedText{"1.", "no fraction digits"}, RejectedText{".5", "no integer digits"},
                      RejectedText{"+1", "plus sign"}, RejectedText{"NaN", "NaN"},
                      RejectedText{"Infinity", "Infinity"}, RejectedText{"1e400", "overflows a double"},
                      RejectedText{"'a'", "single quotes"}, RejectedText{"{a:1}", "bare key"},
                      RejectedText{"[1] [2]", "two values"}, RejectedText{"1 x", "trailing bytes"},
                      RejectedText{std::string("1\0", 2), "trailing NUL"},
                      RejectedText{std::string("{\"a\":1}\0{\"a\":2}", 15), "text after a NUL"},
                      RejectedText{"// note\n1", "line comment"}, RejectedText{"/* note */ 1", "block comment"},
                      RejectedText{"[1 /* note */]", "comment inside"}, RejectedText{"\"a\tb\"", "raw tab in string"},
                      RejectedText{R"("\x41")", "unknown escape"}, RejectedText{R"("\ud800")", "lone high surrogate"},
                      RejectedText{R"("\udc00x")", "lone low surrogate"}, RejectedText{"\"abc", "unterminated"},
                      RejectedText{"tru", "truncated literal"}, RejectedText{"\xEF\xBB\xBF{}", "byte order mark"},
                      RejectedText{"\"\xC3\"", "truncated two-byte sequence"},
                      RejectedText{"\"\xC0\xAF\"", "overlong encoding"},
                      RejectedText{"\"\xED\xA0\x80\"", "encoded surrogate"},
                      RejectedText{"\"\xF4\x90\x80\x80\"", "above U+10FFFF"},
                      RejectedText{"\"\xFF\"", "invalid byte"}, RejectedText{"\"\x80\"", "stray continuation byte"},
                      RejectedText{"\xC3\xA9", "non-ASCII outside a string"}));

struct DuplicateCase {
    const char* text;
    const char* path;
};

class ParseStrictDuplicateKeys : public ::testing::TestWithParam<DuplicateCase> {};

// The expected path ends with the repeated key itself, not with the object that holds it.
TEST_P(ParseStrictDuplicateKeys, AreRefusedWithThePathOfTheKey) {
    const JsonError error = readerErrorThrownBy([&] { (void)parseStrict(GetParam().text); });
    EXPECT_EQ(error.errorCase(), Case::duplicateKey) << error.what();
    EXPECT_EQ(error.path(), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Objects, ParseStrictDuplicateKeys,
                         ::testing::Values(DuplicateCase{R"({"a":1,"a":2})", "$.a"},
                                           DuplicateCase{R"({"a":1,"a":1})", "$.a"},
                                           DuplicateCase{R"({"x":{"k":null,"k":{}}})", "$.x.k"},
                                           DuplicateCase{R"([{"a":1},{"b":1,"c":2,"b":3}])", "$[1].b"},
                                           DuplicateCase{R"({"a":1,"\u0061":2})", "$.a"},
                                           DuplicateCase{R"({"":1,"":2})", R"($[""])"},
                                           DuplicateCase{R"({"a.b":[],"a.b":[]})", R"($["a.b"])"}));

// Keys are case-sensitive, and an object's keys are compared with neither those of its parents nor
// those of its siblings.
TEST(ParseStrict, KeysOnlyClashWithinOneObject) {
    EXPECT_NO_THROW((void)parseStrict(R"({"a":1,"A":2})"));
    EXPECT_NO_THROW((void)parseStrict(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"));
}

TEST(ParseStrict, LimitsNesting) {
    const ParseOptions three{3};
    // Depth counts open arrays and objects, not the scalars in them, so three brackets around 1
    // just fit a limit of 3.
    EXPECT_NO_THROW((void)parseStrict("[[[1]]]", three));
    // Siblings do not add up: the outer object is level 1, both arrays are level 2, and the {} and
    // [2] inside them are each level 3.
    EXPECT_NO_THROW((void)parseStrict(R"({"a":[{}],"b":[[2]]})", three));

    // The path names the container that crosses the limit. The fourth bracket is the first element
    // of three nested arrays, so it sits at $[0][0][0].
    const JsonError arrays = readerErrorThrownBy([&] { (void)parseStrict("[[[[1]]]]", three); });
    EXPECT_EQ(arrays.errorCase(), Case::tooDeep);
    EXPECT_EQ(arrays.path(), "$[0][0][0]");

    // With a limit of 2, the object and the array under "a" use up both levels, and the object at
    // index 1 is refused as it opens. The path therefore stops at $.a[1] and does not mention "c".
    const JsonError objects = readerErrorThrownBy([&] { (void)parseStrict(R"({"a":[1,{"c":{}}]})", ParseOptions{2}); });
    EXPECT_EQ(objects.errorCase(), Case::tooDeep);
    EXPECT_EQ(objects.path(), "$.a[1]");

    // A limit of 0 still admits a bare scalar, but even an empty array is one level too many.
    EXPECT_NO_THROW((void)parseStrict("7", ParseOptions{0}));
    EXPECT_EQ(readerErrorThrownBy([] { (void)parseStrict("[]", ParseOptions{0}); }).errorCase(), Case::tooDeep);
}

TEST(ParseStrict, DefaultDepthLimitIs512) {
    // Builds that many opening brackets followed by as many closing ones, so the text is valid
    // JSON and depth is the sole reason to refuse it.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW((void)parseStrict(nested(512)));
    EXPECT_EQ(readerErrorThrownBy([&] { (void)parseStrict(nested(513)); }).errorCase(), Case::tooDeep);
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(readerErrorThrownBy([&] { (void)parseStrict(nested(200000)); }).errorCase(), Case::tooDeep);
}

TEST(ParseStrict, SyntaxErrorsNameWhereTheyHappened) {
    const JsonError error = readerErrorThrownBy([] { (void)parseStrict(R"({"items":[1,2,tru]})"); });
    EXPECT_EQ(error.errorCase(), Case::invalidJson);
    // Two elements are complete when the broken literal is read, so the failing position is index
    // 2.
    EXPECT_EQ(error.path(), "$.items[2]");

    // The key "b" has been read but its value has not, and the path already includes that key.
    EXPECT_EQ(readerErrorThrownBy([] { (void)parseStrict(R"({"a":{"b":})"); }).path(), "$.a.b");
}

// The whole error text of a refused input: case, path and detail.
struct ParseErrorCase {
    const char* name;
    std::string text;
    std::size_t maxDepth;
    Case errorCase;
    std::string what;  // a prefix where the detail is the parser's own message
    // Rows that leave this out must match the complete text. Rows that set it to false are
    // compared only over the length of what, so the library can word the rest of its message as it
    // likes.
    bool whole = true;
};

TEST(ParseStrict, ErrorTextsOfMalformedInputs) {
    // The path in the text follows the same quoting as path(): "a b" needs brackets, a plain key
    // of 64 letters is written out in full, and a control character in a key appears as an escape.
    // The NUL offset counts from zero, so the byte after "[1]" is at 3. In the unclosed object the
    // member "a" is already complete, which brings the path back to "$".
    const ParseErrorCase cases[] = {
        {"repeated key", R"({"a":1,"a":2})", 512, Case::duplicateKey,
         "duplicate-key at $.a: the key appears more than once in its object"},
        {"repeated key in an element", R"({"x":[{"k":1},{"k":1,"k":2}]})", 512, Case::duplicateKey,
         "duplicate-key at $.x[1].k: the key appears more than once in its object"},
        {"repeated key under a quoted key", R"({"a b":{"c":1,"c":1}})", 512, Case::duplicateKey,
         R"(duplicate-key at $["a b"].c: the key appears more than once in its object)"},
        {"repeated long key", "{\"" + std::string(64, 'f') + "\":1,\"" + std::string(64, 'f') + "\":2}", 512,
         Case::duplicateKey, "duplicate-key at $." + std::string(64, 'f') + ": the key appears more than once in its object"},
        {"repeated escaped key", R"({"\u0001":1,"\u0001":2})", 512, Case::duplicateKey,
         R"(duplicate-key at $["\u0001"]: the key appears more than once in its object)"},
        {"too deep", "[[[1]]]", 2, Case::tooDeep, "too-deep at $[0][0]: nesting deeper than 2 levels"},
        {"too deep in a member", R"({"a":[1,{"c":{}}]})", 2, Case::tooDeep, "too-deep at $.a[1]: nesting deeper than 2 levels"},
        {"byte order mark", "\xEF\xBB\xBF{}", 512, Case::invalidJson,
         "invalid-json at $: the text starts with a byte order mark"},
        {"NUL byte", std::string("[1]\0", 4), 512, Case::invalidJson, "invalid-json at $: NUL byte at offset 3"},
        {"bad literal in an array", R"({"items":[1,2,tru]})", 512, Case::invalidJson,
         "invalid-json at $.items[2]: [json.exception.parse_error.101] ", false},
        {"missing member value", R"({"a":{"b":})", 512, Case::invalidJson,
         "invalid-json at $.a.b: [json.exception.parse_error.101] ", false},
        {"unclosed object", R"({"a":1)", 512, Case::invalidJson, "invalid-json at $: [json.exception.parse_error.101] ",
         false},
    };
    for (const ParseErrorCase& c : cases) {
        // The trace adds the row's name to failures reported below, including the one
        // readerErrorThrownBy records when nothing is thrown.
        SCOPED_TRACE(c.name);
        const JsonError error = readerErrorThrownBy([&] { (void)parseStrict(c.text, ParseOptions{c.maxDepth}); });
        EXPECT_EQ(error.errorCase(), c.errorCase);
        if (c.whole) {
            EXPECT_EQ(std::string(error.what()), c.what);
        } else {
            // Only the leading part is compared, so the full message is printed on a mismatch to
            // show what followed it.
            EXPECT_EQ(std::string(error.what()).substr(0, c.what.size()), c.what) << error.what();
        }
    }
}

// MARK: - JsonView scalars

// The outcome of a getter: a value or the error it must raise.
template <typename T>
using Outcome = std::variant<T, Case>;

// Parses the text, applies the getter to a view of the whole value and checks either the result or
// the error. The input must itself be valid JSON, since parsing happens outside the error check
// and a parse error would escape as an unexpected exception.
template <typename T, typename Getter>
void expectOutcome(const std::string& text, const Outcome<T>& expected, Getter getter) {
    SCOPED_TRACE("input: " + text);
    const Json value = parseStrict(text);
    const JsonView view(value);
    // get_if yields null when the variant holds a Case, which selects the error branch below.
    if (const T* wanted = std::get_if<T>(&expected)) {
        EXPECT_EQ(getter(view), *wanted);
        return;
    }
    const JsonError error = readerErrorThrownBy([&] { (void)getter(view); });
    EXPECT_EQ(error.errorCase(), std::get<Case>(expected)) << error.what();
    // The view sits on the document's root, so whatever the getter refuses is reported at "$".
    EXPECT_EQ(error.path(), "$");
}

// Both bounds are inclusive and are passed to the getter as they stand: "4" passes for 0 to 4,
// while "5" does not.
struct Int64Case {
    const char* text;
    std::int64_t min;
    std::int64_t max;
    Outcome<std::int64_t> expected;
};

TEST(JsonView, AsInt64) {
    constexpr auto lo = INT64_MIN;
    constexpr auto hi = INT64_MAX;
    // A double counts as an integer when it has no fraction, so 3.0 gives 3 and 1e2 gives 100. The
    // lower limit differs by spelling: -9223372036854775808 is accepted as an integer, but the
    // same value written with an exponent is a double and is refused. The fraction test wins over
    // the range test, as -0.5 with a minimum of 0 is fractional, not out of range.
    const Int64Case cases[] = {
        {"42", lo, hi, std::int64_t{42}},
        {"-5", lo, hi, std::int64_t{-5}},
        {"9223372036854775807", lo, hi, INT64_MAX},
        {"-9223372036854775808", lo, hi, INT64_MIN},
        {"9223372036854775808", lo, hi, Case::outOfRange},
        {"18446744073709551616", lo, hi, Case::outOfRange},  // read as a double
        {"-9223372036854775809", lo, hi, Case::outOfRange},
        {"3.0", lo, hi, std::int64_t{3}},
        {"1e2", lo, hi, std::int64_t{100}},
        {"-0.0", lo, hi, std::int64_t{0}},
        {"-9.223372036854775808e18", lo, hi, Case::outOfRange},  // a double on the boundary
        {"9.223372036854775807e18", lo, hi, Case::outOfRange},  // rounds to 2^63
        {"1e30", lo, hi, Case::outOfRange},
        {"3.5", lo, hi, Case::fractional},
        {"-0.5", 0, hi, Case::fractional},
        {"1e-300", lo, hi, Case::fractional},
        {"5", 0, 4, Case::outOfRange},
        {"-1", 0, hi, Case::outOfRange},
        {"4", 0, 4, std::int64_t{4}},
        {"4.0", 5, 9, Case::outOfRange},
        {"true", lo, hi, Case::wrongType},
        {"false", lo, hi, Case::wrongType},
        {R"("5")", lo, hi, Case::wrongType},
        {"null", lo, hi, Case::wrongType},
        {"[1]", lo, hi, Case::wrongType},
        {"{}", lo, hi, Case::wrongType},
    };
    for (const auto& c : cases) {
        expectOutcome<std::int64_t>(c.text, c.expected, [&](const JsonView& v) { return v.asInt64(c.min, c.max); });
    }
}

// There is no minimum field because the lower bound is fixed at 0; a row chooses only the upper
// one.
struct UInt64Case {
    const char* text;
    std::uint64_t max;
    Outcome<std::uint64_t> expected;
};

TEST(JsonView, AsUInt64) {
    constexpr auto hi = UINT64_MAX;
    // 1e19 is above INT64_MAX but below 2^64 and has an exact double, so it converts without loss.
    // Minus zero counts as 0 in both spellings, whereas -1 and -1.0 are well-formed integers of
    // the wrong sign and so are out of range, not of the wrong type.
    const UInt64Case cases[] = {
        {"18446744073709551615", hi, UINT64_MAX},
        {"0", hi, std::uint64_t{0}},
        {"-0", hi, std::uint64_t{0}},
        {"-0.0", hi, std::uint64_t{0}},
        {"1e19", hi, std::uint64_t{10000000000000000000ULL}},
        {"18446744073709551616", hi, Case::outOfRange},
        {"1.8446744073709552e19", hi, Case::outOfRange},  // exactly 2^64
        {"-1", hi, Case::outOfRange},
        {"-1.0", hi, Case::outOfRange},
        {"10", 9, Case::outOfRange},
        {"9", 9, std::uint64_t{9}},
        {"1.5", hi, Case::fractional},
        {"true", hi, Case::wrongType},
        {R"("1")", hi, Case::wrongType},
    };
    for (const auto& c : cases) {
        expectOutcome<std::uint64_t>(c.text, c.expected, [&](const JsonView& v) { return v.asUInt64(c.max); });
    }
}

TEST(JsonView, AsDouble) {
    // Integers are accepted only if the double equals them exactly. 9007199254740992 is 2^53 and
    // passes; 18446744073709551615 is 2^64 - 1, needs 64 significant bits where a double has 53,
    // and is refused instead of being rounded up to 2^64.
    const std::pair<const char*, Outcome<double>> cases[] = {
        {"2.5", 2.5},
        {"3", 3.0},
        {"-7", -7.0},
        {"9007199254740992", 9007199254740992.0},
        {"9007199254740993", Case::outOfRange},  // 2^53 + 1 has no exact double
        {"18446744073709551615", Case::outOfRange},
        {"1e308", 1e308},
        {"true", Case::wrongType},
        {R"("1.0")", Case::wrongType},
        {"null", Case::wrongType},
    };
    for (const auto& [text, expected] : cases) {
        expectOutcome<double>(text, expected, [](const JsonView& v) { return v.asDouble(); });
    }
}

TEST(JsonView, BooleansAndStringsAreNeverConverted) {
    // Numbers, null and the text "true" are not read as truth values, so 0 is an error and not
    // false.
    const std::pair<const char*, Outcome<bool>> booleans[] = {
        {"true", true}, {"false", false}, {"1", Case::wrongType}, {"0", Case::wrongType},
        {"0.0", Case::wrongType}, {R"("true")", Case::wrongType}, {"null", Case::wrongType},
    };
    for (const auto& [text, expected] : booleans) {
        expectOutcome<bool>(text, expected, [](const JsonView& v) { return v.asBool(); });
    }
    // An empty string is an ordinary value here and must come back as one, unlike null, which is
    // the wrong type.
    const std::pair<const char*, Outcome<std::string>> strings[] = {
        {R"("x")", std::string("x")}, {R"("")", std::string()}, {"1", Case::wrongType},
        {"true", Case::wrongType}, {"null", Case::wrongType}, {R"(["x"])", Case::wrongType},
    };
    for (const auto& [text, expected] : strings) {
        expectOutcome<std::string>(text, expected, [](const JsonView& v) { return v.asString(); });
    }
}

// MARK: - JsonView structure and paths

class JsonViewDocument : public ::testing::Test {
protected:
    // The three items differ on purpose: the first is complete, the second lacks "name", and the
    // third has a text where a number is expected. The null member tells "present" from "has a
    // value", and the dotted key exercises quoted paths.
    const Json document = parseStrict(R"({
        "items": [{"size": 1, "name": "a"}, {"size": 2}, {"size": "big"}],
        "note": null,
        "count": 3,
        "a.b": true
    })");
    // Must stay below document: members are initialized in declaration order, and this view is
    // built from the already parsed value.
    const JsonView root{document};
};

TEST_F(JsonViewDocument, ErrorsCarryThePathOfTheOffendingValue) {
    const JsonError wrongType = readerErrorThrownBy([&] { (void)root.at("items")[2].int64("size"); });
    EXPECT_EQ(wrongType.errorCase(), Case::wrongType);
    EXPECT_EQ(wrongType.path(), "$.items[2].size");
    EXPECT_NE(std::string(wrongType.what()).find("$.items[2].size"), std::string::npos);

    // Item 1 exists but has no "name"; the path still ends with the absent key, so the message
    // says what was looked for and where.
    const JsonError missing = readerErrorThrownBy([&] { (void)root.at("items")[1].string("name"); });
    EXPECT_EQ(missing.errorCase(), Case::missingKey);
    EXPECT_EQ(missing.path(), "$.items[1].name");

    // The size is 2 and the upper bound 1, so the type is right and only the range fails.
    const JsonError range = readerErrorThrownBy([&] { (void)root.at("items")[1].int64("size", 0, 1); });
    EXPECT_EQ(range.errorCase(), Case::outOfRange);
    EXPECT_EQ(range.path(), "$.items[1].size");

    // The array has three elements, making 3 the first index past the end. The refused index
    // appears in the path although no such element exists.
    const JsonError pastEnd = readerErrorThrownBy([&] { (void)root.at("items")[3]; });
    EXPECT_EQ(pastEnd.errorCase(), Case::outOfRange);
    EXPECT_EQ(pastEnd.path(), "$.items[3]");

    const JsonError quoted = readerErrorThrownBy([&] { (void)root.at("a.b").asString(); });
    EXPECT_EQ(quoted.path(), R"($["a.b"])");
}

// The access is stored as a function so that each row can take its own route to the failing value;
// what is the complete error text, not a prefix.
struct ViewErrorCase {
    const char* name;
    std::string text;
    std::function<void(const JsonView&)> access;
    Case errorCase;
    std::string what;
};

// Typed access to documents that do not fit: the error names the offending
// value's path whether the views leading there are still alive or not.
TEST(JsonView, ErrorTextsOfValuesThatDoNotFit) {
    // Bounds in a message are those in force: [0, 4] where the caller gave them, and the full
    // unsigned range for "u", where none were given. The row with equal values has 7 in four
    // places, so a path worked out by searching for the value could name the wrong one. In the
    // last row fail joins the view's own path with the caller's text.
    const ViewErrorCase cases[] = {
        {"wrong type in an element", R"({"items":[{"size":"big"}]})",
         [](const JsonView& v) { (void)v.at("items")[0].int64("size"); }, Case::wrongType,
         "wrong-type at $.items[0].size: expected an integer, found a string"},
        {"missing key", R"({"items":[{"size":1}]})", [](const JsonView& v) { (void)v.at("items")[0].string("name"); },
         Case::missingKey, "missing-key at $.items[0].name: required key is absent"},
        {"missing quoted key", R"({"items":{}})", [](const JsonView& v) { (void)v.at("items").at("a/b"); },
         Case::missingKey, R"(missing-key at $.items["a/b"]: required key is absent)"},
        {"index past the end", R"({"items":[{}]})", [](const JsonView& v) { (void)v.at("items")[1]; },
         Case::outOfRange, "out-of-range at $.items[1]: the array has 1 elements"},
        {"integer above the bound", R"({"n":{"m":5}})", [](const JsonView& v) { (void)v.at("n").int64("m", 0, 4); },
         Case::outOfRange, "out-of-range at $.n.m: expected an integer in [0, 4]"},
        {"fraction", R"({"n":[1.5]})", [](const JsonView& v) { (void)v.at("n")[0].asInt64(); }, Case::fractional,
         "fractional at $.n[0]: expected an integer, found a fraction"},
        {"negative unsigned", R"({"u":-1})", [](const JsonView& v) { (void)v.uint64("u"); }, Case::outOfRange,
         "out-of-range at $.u: expected an integer in [0, 18446744073709551615]"},
        {"inexact double", R"({"d":[9007199254740993]})", [](const JsonView& v) { (void)v.at("d")[0].asDouble(); },
         Case::outOfRange, "out-of-range at $.d[0]: the integer has no exact floating-point value"},
        {"quoted and escaped keys", R"({"a.b":{"\u0001x":true}})",
         [](const JsonView& v) { (void)v.at("a.b").at("\x01x").asString(); }, Case::wrongType,
         R"(wrong-type at $["a.b"]["\u0001x"]: expected a string, found a boolean)"},
        {"element of elements()", R"({"l":[1,"x",3]})", [](const JsonView& v) { (void)v.at("l").elements()[1].asUInt64(); },
         Case::wrongType, "wrong-type at $.l[1]: expected an integer, found a string"},
        {"through find", R"({"o":{"p":[null,{"q":"s"}]}})",
         [](const JsonView& v) { (void)v.find("o")->at("p")[1].optionalInt64("q"); }, Case::wrongType,
         "wrong-type at $.o.p[1].q: expected an integer, found a string"},
        {"object access on a text", R"({"s":"x"})", [](const JsonView& v) { (void)v.at("s").keys(); }, Case::wrongType,
         "wrong-type at $.s: expected an object, found a string"},
        {"object access on the root array", "[1]", [](const JsonView& v) { (void)v.at("a"); }, Case::wrongType,
         "wrong-type at $: expected an object, found an array"},
        {"size of a number in an array of arrays", "[[0],[1,[2]]]", [](const JsonView& v) { (void)v[1][1][0].size(); },
         Case::wrongType, "wrong-type at $[1][1][0]: expected an array or an object, found an integer"},
        {"parents gone", R"({"items":[{"a":{"b":[true]}}]})",
         [](const JsonView& v) {
             // The view of "items" is a temporary that ends with this statement, and the view of
             // "a" ends with the next one. The error from b[0] must nevertheless spell out the
             // whole route, so a path cannot depend on those parent views still existing.
             const auto items = v.at("items").elements();
             const JsonView b = items[0].at("a").at("b");
             (void)b[0].asString();
         },
         Case::wrongType, "wrong-type at $.items[0].a.b[0]: expected a string, found a boolean"},
        {"equal values in other places", R"({"a":[7,7],"b":{"c":7,"d":7}})",
         [](const JsonView& v) { (void)v.at("b").at("d").asBool(); }, Case::wrongType,
         "wrong-type at $.b.d: expected a boolean, found an integer"},
        {"explicit failure", R"({"m":{"e":{}}})",
         [](const JsonView& v) { v.at("m").at("e").fail(Case::wrongType, "expected an object"); }, Case::wrongType,
         "wrong-type at $.m.e: expected an object"},
    };
    for (const ViewErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Json document = parseStrict(c.text);
        // The view is created inside the call and ends with it, while the document outlives both;
        // the error is then examined after the view is gone.
        const JsonError error = readerErrorThrownBy([&] { c.access(JsonView(document)); });
        EXPECT_EQ(error.errorCase(), c.errorCase);
        EXPECT_EQ(std::string(error.what()), c.what);
    }
}

TEST(JsonView, PathsStartFromTheGivenRootPath) {
    const Json document = parseStrict(R"({"a":{"b":[1,{"c":2}]}})");
    // The second argument replaces "$" as the start of the path and has no effect on lookup:
    // at("a") still searches the document itself.
    const JsonView root(document, "$.payload");
    EXPECT_EQ(root.path(), "$.payload");
    EXPECT_EQ(root.at("a").at("b")[1].at("c").path(), "$.payload.a.b[1].c");
    const JsonError error = readerErrorThrownBy([&] { (void)root.at("a").at("b")[0].asBool(); });
    EXPECT_EQ(std::string(error.what()), "wrong-type at $.payload.a.b[0]: expected a boolean, found an integer");
    // A view started below the document's root counts from there.
    const JsonView inner(document.at("a"), "$.a");
    EXPECT_EQ(inner.at("b")[1].path(), "$.a.b[1]");
}

TEST_F(JsonViewDocument, ElementsCarryTheirIndexInThePath) {
    const auto items = root.at("items").elements();
    // An assertion that stops the test, because the lines below index into the vector and would
    // read past its end if it were shorter.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].path(), "$.items[1]");
    EXPECT_EQ(items[1].int64("size"), 2);
    EXPECT_EQ(items[0].string("name"), "a");
}

TEST_F(JsonViewDocument, NullAndAbsentMembers) {
    // has asks whether the key exists, even with a null value; hasValue also requires that the
    // value is not null.
    EXPECT_TRUE(root.has("note"));
    EXPECT_FALSE(root.hasValue("note"));
    EXPECT_FALSE(root.has("missing"));
    EXPECT_FALSE(root.hasValue("missing"));
    EXPECT_TRUE(root.hasValue("count"));

    // find treats null like absence and returns an empty optional for both, so a caller that must
    // tell them apart needs has or at.
    EXPECT_FALSE(root.find("note").has_value());
    EXPECT_FALSE(root.find("missing").has_value());
    EXPECT_TRUE(root.at("note").isNull());  // present, so `at` finds it

    // The optional getters follow find: null and absent both give nullopt, and a present value is
    // converted as by the plain getter, such as 3 to 3.0 for optionalNumber.
    EXPECT_EQ(root.optionalInt64("note"), std::nullopt);
    EXPECT_EQ(root.optionalInt64("missing"), std::nullopt);
    EXPECT_EQ(root.optionalInt64("count"), 3);
    EXPECT_EQ(root.optionalUInt64("count"), 3u);
    EXPECT_EQ(root.optionalNumber("count"), 3.0);
    EXPECT_EQ(root.optionalBool("a.b"), true);
    EXPECT_EQ(root.optionalString("missing"), std::nullopt);
}

TEST_F(JsonViewDocument, OptionalGettersStillRefuseWrongTypes) {
    // A present value of the wrong type is an error and not nullopt; otherwise a malformed
    // document would look like one that leaves the member out.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"optionalString", [&] { (void)root.optionalString("count"); }},
        {"optionalBool", [&] { (void)root.optionalBool("count"); }},
        {"optionalInt64", [&] { (void)root.optionalInt64("a.b"); }},
        {"optionalUInt64", [&] { (void)root.optionalUInt64("items"); }},
        {"optionalNumber", [&] { (void)root.optionalNumber("a.b"); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(readerErrorThrownBy(call).errorCase(), Case::wrongType) << name;
    }
    // The bounds also apply to optional members: "count" is 3, which is below the minimum of 4.
    EXPECT_EQ(readerErrorThrownBy([&] { (void)root.optionalInt64("count", 4, 10); }).errorCase(), Case::outOfRange);
}

TEST_F(JsonViewDocument, StructuralAccessRefusesTheWrongKind) {
    const JsonView count = root.at("count");
    const JsonView items = root.at("items");
    // Asking about a member of something that is not an object throws, even for has and hasValue,
    // so false from them means that the object lacks the key or, for hasValue, holds null there.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"has on a number", [&] { (void)count.has("x"); }},
        {"hasValue on an array", [&] { (void)items.hasValue("x"); }},
        {"at on an array", [&] { (void)items.at("x"); }},
        {"find on a number", [&] { (void)count.find("x"); }},
        {"keys on an array", [&] { (void)items.keys(); }},
        {"size on a number", [&] { (void)count.size(); }},
        {"index into an object", [&] { (void)root[0]; }},
        {"elements of an object", [&] { (void)root.elements(); }},
    };
    for (const auto& [name, call] : calls) {
        const JsonError error = readerErrorThrownBy(call);
        EXPECT_EQ(error.errorCase(), Case::wrongType) << name;
    }
    // A null has no size and is not taken for an empty container.
    EXPECT_EQ(readerErrorThrownBy([&] { (void)root.at("note").size(); }).path(), "$.note");
}

TEST_F(JsonViewDocument, MembersInKeyOrderWithTheirPaths) {
    // Members come sorted by key, not in the order of the text: "a.b", "count", "items", "note",
    // although "items" is written first. The indexes below rely on that order.
    const auto members = root.members();
    ASSERT_EQ(members.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : members) keys.emplace_back(key);
    // keys and members must agree in order, so that an index into one fits the other.
    EXPECT_EQ(keys, root.keys());
    EXPECT_EQ(members[0].second.path(), R"($["a.b"])");
    EXPECT_TRUE(members[0].second.asBool());
    EXPECT_EQ(members[1].second.asInt64(), 3);
    EXPECT_EQ(members[2].second[1].int64("size"), 2);
    EXPECT_TRUE(members[3].second.isNull());
    // Follows a member's view down to the text "big", to show that views handed out by members
    // extend their paths like those from at.
    const JsonError error = readerErrorThrownBy([&] { (void)members[2].second[2].at("size").asUInt64(); });
    EXPECT_EQ(std::string(error.what()), "wrong-type at $.items[2].size: expected an integer, found a string");
    EXPECT_EQ(readerErrorThrownBy([&] { (void)root.at("items").members(); }).errorCase(), Case::wrongType);
    // The view is laid directly over the second item, which has "size" and nothing else.
    EXPECT_TRUE(JsonView(document.at("items")[1]).members().size() == 1);
}

TEST_F(JsonViewDocument, KeysAndSizes) {
    EXPECT_EQ(root.keys(), (std::vector<std::string>{"a.b", "count", "items", "note"}));
    // The member holding null is counted too, which makes four.
    EXPECT_EQ(root.size(), 4u);
    EXPECT_EQ(root.at("items").size(), 3u);
}

}  // namespace
}  // namespace orvel::platform::json
