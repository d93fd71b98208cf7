/*
 * Pins the exact bytes of the canonical JSON writer: key order, number forms, string escapes and
 * the errors for values that cannot be written. Documents go through writeCanonical or, cut open
 * around one string value, through writeCanonicalCut, with appendStringContent filling the gap;
 * quoteString and keyLess are also tested alone. Options choose the key order and the optional
 * escapes. By default keys are in byte order, slash and delete stay as they are, and control
 * characters use their short escapes where they have one.
 */
#include "Platform/Json/CanonicalJsonWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::json {
namespace {

using Case = JsonError::Case;

// Runs body and hands back the JsonError it throws, so that a test can look at its case, path and
// message. If nothing is thrown, the failure is recorded here. The error returned then carries
// invalidJson, which may equal the case a caller expects, but the test has failed already.
// Exceptions of other types pass through.
template <typename Body>
JsonError writerErrorThrownBy(Body body) {
    try {
        body();
    } catch (const JsonError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a JsonError";
    return JsonError(Case::invalidJson, "<none>", "no error thrown");
}

// MARK: - Whole documents

TEST(WriteCanonical, SortsKeysAndWritesNoWhiteSpace) {
    // A braced list becomes an object when each of its elements is a pair that starts with a
    // string, and an array otherwise. The outer list is therefore an object, and the three values
    // under "a" form an array.
    const Json value = {{"b", 1}, {"a", {true, nullptr, "x/y"}}};
    EXPECT_EQ(writeCanonical(value), R"({"a":[true,null,"x/y"],"b":1})");

    CanonicalJsonOptions slashes;
    slashes.escapeSlash = true;
    EXPECT_EQ(writeCanonical(value, slashes), R"({"a":[true,null,"x\/y"],"b":1})");
}

TEST(WriteCanonical, SortsNestedObjectsUnderTheChosenOrder) {
    const Json value = parseStrict(R"({"slot10":{"b":0,"B":0},"slot9":[{"Z":1,"a":2}]})");
    // Bytes decide: '1' is less than '9', so slot10 comes before slot9, and upper case comes
    // before lower case.
    EXPECT_EQ(writeCanonical(value), R"({"slot10":{"B":0,"b":0},"slot9":[{"Z":1,"a":2}]})");

    CanonicalJsonOptions platform;
    // Now 9 comes before 10 by value, and "a" before "Z" because case is folded. "B" and "b" are
    // equal when folded, so their code points decide and "B" stays first.
    platform.keyOrder = KeyOrder::platformSorted;
    EXPECT_EQ(writeCanonical(value, platform), R"({"slot9":[{"a":2,"Z":1}],"slot10":{"B":0,"b":0}})");
}

TEST(WriteCanonical, ListedOrderKeepsTheOrderKeysWerePutIn) {
    // Neither byte order ("B" before "a") nor the sorted-keys order ("a"
    // before "B"): the order given, at every depth.
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    // ordered_json keeps keys as they were inserted, while the plain json type sorts them on
    // insertion and so has no listing to keep.
    inner["z"] = 1;
    inner["A"] = 2;
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["teamIdentifier"] = "t";
    value["bundleIdentifier"] = "b/c";
    value["B"] = inner;
    value["a"] = nlohmann::ordered_json::array({inner});
    const CanonicalJsonOptions listed{.keyOrder = KeyOrder::listed};
    EXPECT_EQ(writeCanonical(value, listed),
              R"({"teamIdentifier":"t","bundleIdentifier":"b/c","B":{"z":1,"A":2},"a":[{"z":1,"A":2}]})");
    // The other orders still sort an ordered object.
    EXPECT_EQ(writeCanonical(value, {.keyOrder = KeyOrder::byteOrder}),
              R"({"B":{"A":2,"z":1},"a":[{"A":2,"z":1}],"bundleIdentifier":"b/c","teamIdentifier":"t"})");
    EXPECT_EQ(writeCanonical(value, {.keyOrder = KeyOrder::platformSorted}),
              R"({"a":[{"A":2,"z":1}],"B":{"A":2,"z":1},"bundleIdentifier":"b/c","teamIdentifier":"t"})");
    // A plain object holds no listing: it is written in byte order.
    EXPECT_EQ(writeCanonical(nlohmann::json{{"b", 1}, {"B", 2}}, listed), R"({"B":2,"b":1})");
}

TEST(WriteCanonical, CanonicalTextsRoundTripUnchanged) {
    // Each text is already in the writer's own form, so parsing and writing it must give the same
    // bytes. 9223372036854775807 and 18446744073709551615 survive only as integers, since a double
    // would round each of them up by one.
    const char* texts[] = {
        "null",
        "true",
        "{}",
        "[]",
        R"([[],{},[{}]])",
        R"({"":0,"a":[true,false,null],"b":{"c":"x"}})",
        "-9223372036854775808",
        "9223372036854775807",
        "18446744073709551615",
        "2.5",
        "-0.1",
        "1e-05",
        "1e+20",
        "18446744073709551616",  // beyond 64 bits: a double, written in full
        "1.7976931348623157e+308",
        "5e-324",
        R"("\u000b\n\t\\\"\u0000\u001f")",
        "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\x7F\"",
        R"({"B":1,"a":2,"b":3})",
    };
    for (const char* text : texts) {
        EXPECT_EQ(writeCanonical(parseStrict(text)), text);
    }

    CanonicalJsonOptions platform;
    platform.keyOrder = KeyOrder::platformSorted;
    // Byte order would write this differently at both levels: "B" first, slot10 before slot9, and
    // "X2" before "x1".
    const std::string platformText = R"({"a":2,"B":1,"b":3,"slot9":0,"slot10":[{"x1":0,"X2":0}]})";
    EXPECT_EQ(writeCanonical(parseStrict(platformText), platform), platformText);
}

TEST(WriteCanonical, NormalisesEquivalentTexts) {
    // Each text on the left is valid JSON in another spelling, and the right side is the one form
    // it is reduced to. Whole doubles within the signed 64-bit range lose their fraction and
    // exponent, so 1E2 gives 100, and negative zero loses its sign. An escape that is not needed
    // is resolved to the character itself, and those that remain use lower-case hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {R"( { "b" : 1 , "a" : 2 } )", R"({"a":2,"b":1})"},
        {"3.0", "3"},
        {"-0.0", "0"},
        {"1E2", "100"},
        {"0.1e1", "1"},
        {"1.50", "1.5"},
        {"0.00001", "1e-05"},
        {"100000000000000000000", "1e+20"},
        {"9.223372036854776e+18", "9223372036854775808"},
        {"1.8446744073709552e19", "18446744073709551616"},
        {R"("\u00e9")", "\"\xC3\xA9\""},
        {R"("\/")", R"("/")"},
        {R"("\u000B")", R"("\u000b")"},
    };
    for (const auto& [input, canonical] : cases) {
        EXPECT_EQ(writeCanonical(parseStrict(input)), canonical) << input;
    }
}

// MARK: - Numbers

TEST(WriteCanonical, Numbers) {
    // A whole double within the signed 64-bit range is written as an integer, so 1e16 comes out in
    // full although 1e+16 is shorter. The range includes -2^63 but not 2^63. Beyond it length
    // decides: the 19 digits of 2^63 beat the 21 characters of 9.223372036854776e+18, while
    // 1.5e+19 beats its own 20 digits.
    const std::pair<Json, const char*> cases[] = {
        {Json(3.0), "3"},
        {Json(-0.0), "0"},
        {Json(0.00001), "1e-05"},
        {Json(2.5), "2.5"},
        {Json(0.1), "0.1"},
        {Json(-1.5), "-1.5"},
        {Json(123456789.125), "123456789.125"},
        {Json(1e16), "10000000000000000"},
        {Json(1e20), "1e+20"},
        {Json(-9223372036854775808.0), "-9223372036854775808"},
        // Out of the signed range; std::to_chars picks the shorter of the
        // fixed and the exponent form.
        {Json(9223372036854775808.0), "9223372036854775808"},
        {Json(1.5e19), "1.5e+19"},
        {Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
        {Json(INT64_MAX), "9223372036854775807"},
        {Json(INT64_MIN), "-9223372036854775808"},
        {Json(UINT64_MAX), "18446744073709551615"},
        {Json(std::uint64_t{0}), "0"},
        {Json(-1), "-1"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(writeCanonical(value), text);
    }
}

TEST(WriteCanonical, RefusesNonFiniteNumbersWithTheirPath) {
    const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (const double value : values) {
        // The inner list starts with a number, so it is an array with the bad value at index 1.
        // The path must name that element and not just the member.
        const Json document = {{"a", {1, value}}};
        const JsonError error = writerErrorThrownBy([&] { (void)writeCanonical(document); });
        EXPECT_EQ(error.errorCase(), Case::notFinite) << value;
        EXPECT_EQ(error.path(), "$.a[1]");
    }
}

TEST(WriteCanonical, RefusesValuesWithNoTextForm) {
    // Discarded is the library's marker for a failed parse, and binary is a type it adds to JSON's
    // own. Neither has a JSON text, so both are refused as a wrong type.
    EXPECT_EQ(writerErrorThrownBy([] { (void)writeCanonical(Json(Json::value_t::discarded)); }).errorCase(), Case::wrongType);
    EXPECT_EQ(writerErrorThrownBy([] { (void)writeCanonical(Json::binary({1, 2})); }).errorCase(), Case::wrongType);
}

// MARK: - Strings

struct QuoteCase {
    std::string text;
    CanonicalJsonOptions options;
    std::string expected;
};

// This helper and the two after it each change one option and leave the rest at their defaults, so
// a difference in the output has a single cause.
CanonicalJsonOptions withSlash() {
    CanonicalJsonOptions o;
    o.escapeSlash = true;
    return o;
}

CanonicalJsonOptions unicodeOnly() {
    CanonicalJsonOptions o;
    o.controlEscapes = ControlEscapes::unicodeOnly;
    return o;
}

CanonicalJsonOptions withDelete() {
    CanonicalJsonOptions o;
    o.escapeDelete = true;
    return o;
}

TEST(QuoteString, EscapesUnderTheOptions) {
    // The null character is built with an explicit length, because a string made from the bare
    // literal would end before it. The last two rows show that valid UTF-8 is copied unchanged,
    // including the line separators U+2028 and U+2029.
    const QuoteCase cases[] = {
        {"plain", {}, R"("plain")"},
        {"", {}, R"("")"},
        {"say \"hi\"", {}, R"("say \"hi\"")"},
        {"back\\slash", {}, R"("back\\slash")"},
        {"a/b", {}, R"("a/b")"},
        {"a/b", withSlash(), R"("a\/b")"},
        {"\b\t\n\f\r", {}, R"("\b\t\n\f\r")"},
        {"\b\t\n\f\r", unicodeOnly(), R"("\u0008\u0009\u000a\u000c\u000d")"},
        {"\x0B", {}, R"("\u000b")"},
        {"\x1F\x01", {}, R"("\u001f\u0001")"},
        {std::string("\0", 1), {}, R"("\u0000")"},
        {"\x7F", {}, "\"\x7F\""},
        {"\x7F", withDelete(), R"("\u007f")"},
        {" ~", {}, R"(" ~")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {}, "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", withSlash(), "\"\xE2\x80\xA8\xE2\x80\xA9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteString(c.text, c.options), c.expected);
    }
}

// One character of each escape class, with its literal form under the
// default options and under each option that changes it.
struct EscapeClass {
    std::string text;
    std::string byDefault;
    std::string withSlash;     // escapeSlash
    std::string unicodeOnly;   // ControlEscapes::unicodeOnly
    std::string withDelete;    // escapeDelete
};

const std::vector<EscapeClass> kEscapeClasses = {
    {"\"", R"(\")", R"(\")", R"(\")", R"(\")"},
    {"\\", R"(\\)", R"(\\)", R"(\\)", R"(\\)"},
    {"/", "/", R"(\/)", "/", "/"},
    {"\x7F", "\x7F", "\x7F", "\x7F", R"(\u007f)"},
    {"\b", R"(\b)", R"(\b)", R"(\u0008)", R"(\b)"},
    {"\t", R"(\t)", R"(\t)", R"(\u0009)", R"(\t)"},
    {"\n", R"(\n)", R"(\n)", R"(\u000a)", R"(\n)"},
    {"\f", R"(\f)", R"(\f)", R"(\u000c)", R"(\f)"},
    {"\r", R"(\r)", R"(\r)", R"(\u000d)", R"(\r)"},
    {std::string("\0", 1), R"(\u0000)", R"(\u0000)", R"(\u0000)", R"(\u0000)"},
    {"\x01", R"(\u0001)", R"(\u0001)", R"(\u0001)", R"(\u0001)"},
    {"\x0B", R"(\u000b)", R"(\u000b)", R"(\u000b)", R"(\u000b)"},
    {"\x1F", R"(\u001f)", R"(\u001f)", R"(\u001f)", R"(\u001f)"},
    {" ", " ", " ", " ", " "},
    {"~", "~", "~", "~", "~"},
    {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},                  // two-byte UTF-8
    {"\xE2\x80\xA8", "\xE2\x80\xA8", "\xE2\x80\xA8", "\xE2\x80\xA8", "\xE2\x80\xA8"},  // three-byte
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

// A run of characters that need no escape under any options.
std::string plainRun(std::size_t length) {
    // Leaves out the quote, the backslash and the slash. Steps of 7 through these 52 characters
    // visit each one before any repeats, as 7 and 52 share no factor. A run of 3 takes indices 0,
    // 7 and 14 and gives 07e.
    static const std::string kPlain = "0123456789abcdef ABCXYZ_-.,:;!?#$%&'()*+<=>@[]^`{|}~";
    std::string run;
    for (std::size_t i = 0; i < length; ++i) run += kPlain[(i * 7) % kPlain.size()];
    return run;
}

TEST(QuoteString, EscapesEveryClassAtEveryPositionAroundLongPlainRuns) {
    struct Variant {
        const char* name;
        CanonicalJsonOptions options;
        // Points to the EscapeClass member that holds the expected text under these options.
        std::string EscapeClass::*form;
    };
    const Variant variants[] = {
        {"default", {}, &EscapeClass::byDefault},
        {"escapeSlash", withSlash(), &EscapeClass::withSlash},
        {"unicodeOnly", unicodeOnly(), &EscapeClass::unicodeOnly},
        {"escapeDelete", withDelete(), &EscapeClass::withDelete},
    };
    // Run lengths around the word and vector widths a scanner might use.
    const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200};
    for (const Variant& variant : variants) {
        for (const EscapeClass& special : kEscapeClasses) {
            const std::string& escaped = special.*variant.form;
            for (const std::size_t before : lengths) {
                for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{65}}) {
                    // The cast keeps bytes from 0x80 up positive in the message where char is
                    // signed: 0xC3 is shown as 195 and not as -61.
                    SCOPED_TRACE(std::string(variant.name) + ", class of byte " +
                                 std::to_string(static_cast<unsigned char>(special.text[0])) + ", run " +
                                 std::to_string(before) + " then " + std::to_string(after));
                    const std::string a = plainRun(before);
                    const std::string b = plainRun(after);
                    // Alone between two runs, doubled, and twice with a run between.
                    EXPECT_EQ(quoteString(a + special.text + b, variant.options), "\"" + a + escaped + b + "\"");
                    // Two escapes in a row leave no plain text between them, and when before is 0
                    // the string also opens with an escape.
                    EXPECT_EQ(quoteString(a + special.text + special.text + b, variant.options),
                              "\"" + a + escaped + escaped + b + "\"");
                    // Here the escapes touch both quotes, so the output must not rely on plain
                    // text at either end.
                    EXPECT_EQ(quoteString(special.text + a + special.text + b + special.text, variant.options),
                              "\"" + escaped + a + escaped + b + escaped + "\"");
                }
            }
        }
    }
}

TEST(QuoteString, KeysAndValuesShareTheEscapes) {
    for (const EscapeClass& special : kEscapeClasses) {
        // The same text serves as key and as value, with the special character at offset 40, so
        // the object must hold the same quoted form twice.
        const std::string text = plainRun(40) + special.text + plainRun(40);
        const std::string quoted = "\"" + plainRun(40) + special.byDefault + plainRun(40) + "\"";
        EXPECT_EQ(writeCanonical(Json{{text, text}}), "{" + quoted + ":" + quoted + "}");
        EXPECT_EQ(writeCanonical(Json::array({text, 1})), "[" + quoted + ",1]");
    }
}

// A text cut around one string value, with that value written in pieces
// between the two halves, is the text of the whole value; the cut names the
// value by where it is, not by what it holds.
TEST(WriteCanonicalCut, TheTwoSidesAndTheValueInPiecesAreTheWholeText) {
    CanonicalJsonOptions slashes;
    slashes.escapeSlash = true;
    // Mixes characters that are escaped under both option sets, a slash that is escaped under one,
    // and a two-byte character. In UTF-8 this makes 7 + 30 + 4 = 41 bytes.
    const std::string content = "a/b\"\\c\n" + plainRun(30) + "/\u00e9/";
    // "same" stands here three times, so a cut that searched for an equal value could land on the
    // wrong one.
    Json value = {{"b", "x"}, {"c", {{"inner", Json::array({1, "same", "same"})}}}, {"a", "same"}};
    struct Case {
        const char* name;
        // Finds the value in whichever tree it is given, so it serves both the original and the
        // changed copy.
        const Json& (*at)(const Json&);
    } cases[] = {
        {"a top member", [](const Json& v) -> const Json& { return v.at("a"); }},
        {"an element two deep", [](const Json& v) -> const Json& { return v.at("c").at("inner").at(2); }},
        {"the first of two equal elements", [](const Json& v) -> const Json& { return v.at("c").at("inner").at(1); }},
    };
    for (const auto& c : cases) {
        for (const auto& options : {CanonicalJsonOptions{}, slashes}) {
            Json whole = value;
            // whole is a copy and not const itself, so the cast is allowed. It becomes the
            // document that the assembled text is compared with.
            const_cast<Json&>(c.at(whole)) = content;
            // The target must be a reference into value itself: a copy of the string would be a
            // different place and would be refused.
            const CanonicalJsonCut cut = writeCanonicalCut(value, c.at(value), options);
            std::string text = cut.before;
            // Pieces of three bytes or so, each ending at a whole character.
            for (std::size_t at = 0; at < content.size();) {
                // Near the end, at is 36 and end starts at 39, the second byte of the two-byte
                // character. The loop moves it to 40, so that piece has four bytes. Cut at 39,
                // both pieces would hold ill-formed UTF-8.
                std::size_t end = std::min(at + 3, content.size());
                while (end < content.size() && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) ++end;
                appendStringContent(text, std::string_view(content).substr(at, end - at), options);
                at = end;
            }
            text += cut.after;
            EXPECT_EQ(text, writeCanonical(whole, options)) << c.name;
            // The quotes around the value belong to the two halves, so the pieces are appended
            // without any.
            EXPECT_TRUE(cut.before.ends_with('"')) << c.name;
            EXPECT_TRUE(cut.after.starts_with('"')) << c.name;
        }
    }
}

TEST(WriteCanonicalCut, RefusesAValueThatIsNoStringOrNotInTheText) {
    const Json value = {{"a", "x"}, {"n", 1}};
    // Equal to the member "a" but a separate object, so it is not part of the text.
    const Json elsewhere = "x";
    EXPECT_EQ(writerErrorThrownBy([&] { writeCanonicalCut(value, value.at("n")); }).errorCase(), Case::wrongType);
    EXPECT_EQ(writerErrorThrownBy([&] { writeCanonicalCut(value, elsewhere); }).errorCase(), Case::wrongType);
    // The rest of the text is still checked.
    const Json bad = {{"a", "x"}, {"b", std::string("\xff")}};
    EXPECT_EQ(writerErrorThrownBy([&] { writeCanonicalCut(bad, bad.at("a")); }).errorCase(), Case::invalidJson);
}

TEST(QuoteString, NamesTheFirstIllFormedByteAfterLongRuns) {
    struct BadText {
        std::string text;
        std::size_t badByte;
    };
    const std::string run = plainRun(70);
    // Offsets count bytes of the input and not of the output: 70 + 2 + 70 = 142 holds for the
    // quote and newline too, although they take four bytes once escaped. A broken sequence is
    // reported at its first byte, as the truncated one at 70 shows.
    const BadText cases[] = {
        {run + "\xFF", 70},
        {run + "\xC3", 70},                          // truncated at the end
        {run + "\xC3\xA9" + run + "\x80" + run, 142},  // stray continuation after a good sequence
        {run + "\"\n" + run + "\xED\xA0\x80", 142},    // encoded surrogate after escapes
        {"\xF4\x90\x80\x80" + run, 0},
    };
    for (const BadText& c : cases) {
        const JsonError error = writerErrorThrownBy([&] { (void)quoteString(c.text); });
        EXPECT_EQ(error.errorCase(), Case::invalidJson);
        // quoteString has no document around it, so the path in the message is the root.
        EXPECT_EQ(std::string(error.what()), "invalid-json at $: string is not valid UTF-8 at byte " + std::to_string(c.badByte));
    }
    // Within a document the path leads to the string, and the byte offset still counts from the
    // start of that string.
    const Json document = {{"list", {"fine", run + "\xFF"}}};
    const JsonError inValue = writerErrorThrownBy([&] { (void)writeCanonical(document); });
    EXPECT_EQ(std::string(inValue.what()), "invalid-json at $.list[1]: string is not valid UTF-8 at byte 70");
    // For a bad key the path ends in the key itself, in brackets and quotes with its bytes
    // unchanged, since the key is what cannot be written.
    const Json badKey = {{run + "\xC0\xAF", 1}};
    const JsonError inKey = writerErrorThrownBy([&] { (void)writeCanonical(badKey); });
    EXPECT_EQ(inKey.path(), "$[\"" + run + "\xC0\xAF\"]");
}

TEST(QuoteString, RefusesIllFormedUtf8) {
    // In order: a stray continuation byte, a lead byte with nothing after it, an overlong form, an
    // encoded surrogate, a code point above U+10FFFF, and a byte that UTF-8 does not use.
    const char* texts[] = {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xFF"};
    for (const char* text : texts) {
        EXPECT_EQ(writerErrorThrownBy([&] { (void)quoteString(text); }).errorCase(), Case::invalidJson) << text;
    }
    // Two strings in braces form an array and not a key with its value, so the bad one is at index
    // 1.
    const Json document = {{"k", {"fine", "bad\xC3"}}};
    const JsonError inValue = writerErrorThrownBy([&] { (void)writeCanonical(document); });
    EXPECT_EQ(inValue.errorCase(), Case::invalidJson);
    EXPECT_EQ(inValue.path(), "$.k[1]");

    const Json badKey = {{"\xFF", 1}};
    EXPECT_EQ(writerErrorThrownBy([&] { (void)writeCanonical(badKey); }).errorCase(), Case::invalidJson);
}

// MARK: - Key collation

// Keys listed in ascending order under each collation.
const std::vector<std::string> kByteOrdered = {
    "",       "-",      "0",      "1",     "10",    "2",      "9",    "A",       "B",     "Z",
    "_",      "a",      "a1",     "aB",    "a_b",   "aa",     "b",    "slot01",  "slot1", "slot10",
    "slot9",  "z",      "\xC3\x89", "\xC3\xA9",
};

// Digit runs compare by value and ASCII letters without case; code points break the tie only when
// the whole keys come out equal. So slot1a precedes slot01b, because 1 equals 01 and then 'a' is
// less than 'b', while slot01 precedes slot1 by the tie-break alone. The tests compare neighbours
// strictly, so a new key must go in its exact place and may not appear twice.
const std::vector<std::string> kPlatformOrdered = {
    "",
    "-",                        // before the digits
    "0",
    "00",                       // equal value: code point order of the whole key
    "1",
    "1a",
    "2",
    "9",
    "10",
    "000000000000000000000000000000000000000000042",
    "18446744073709551615",
    "18446744073709551616",     // digit runs wider than 64 bits still compare by value
    "A",
    "a",                        // "A" and "a" tie, then code point
    "a1",                       // digits before letters
    "a9",
    "a10",
    "a_b",                      // '_' sorts before letters folded to lower case
    "aa",
    "Ab",                       // "Ab", "aB", "ab" tie, then code point
    "aB",
    "ab",
    "B",
    "b",
    "releasedAfterActivation",
    "releaseOperationID",
    "slot",
    "slot01",
    "slot1",
    "slot1a",
    "slot01b",
    "slot2",
    "slot9",
    "slot010",
    "slot10",
    "x9y",
    "x10a",
    "Z",
    "z",
    "\xC3\x89",                 // non-ASCII: by code point, no folding
    "\xC3\xA9",
};

class KeyCollation : public ::testing::TestWithParam<KeyOrder> {
protected:
    // Picks the table for the order under test. Whatever is not byteOrder gets the platform table,
    // so a further order would need its own branch.
    const std::vector<std::string>& ordered() const {
        return GetParam() == KeyOrder::byteOrder ? kByteOrdered : kPlatformOrdered;
    }
};

TEST_P(KeyCollation, OrdersTheTableAsListed) {
    const auto& keys = ordered();
    // Adding 1 on the left, in place of subtracting it from size(), avoids the unsigned wrap that
    // an empty table would cause.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        EXPECT_TRUE(keyLess(keys[i], keys[i + 1], GetParam())) << '"' << keys[i] << "\" < \"" << keys[i + 1] << '"';
        EXPECT_FALSE(keyLess(keys[i + 1], keys[i], GetParam())) << '"' << keys[i + 1] << "\" < \"" << keys[i] << '"';
    }
    std::vector<std::string> shuffled = keys;
    // A fixed seed repeats the same shuffle on each run. The keys are distinct and no two tie, so
    // sorting can only lead back to the table.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::sort(shuffled.begin(), shuffled.end(),
              [&](const std::string& a, const std::string& b) { return keyLess(a, b, GetParam()); });
    EXPECT_EQ(shuffled, keys);
}

// Goes beyond neighbours to every pair and triple of the table. No key precedes itself, exactly
// one of two different keys precedes the other, and the order carries over from a to c through b.
// A missing tie-break, say between "A" and "a", would fail the second rule.
TEST_P(KeyCollation, IsAStrictTotalOrder) {
    const auto& keys = ordered();
    for (const auto& a : keys) {
        EXPECT_FALSE(keyLess(a, a, GetParam())) << a;
        for (const auto& b : keys) {
            if (a != b) {
                EXPECT_NE(keyLess(a, b, GetParam()), keyLess(b, a, GetParam())) << a << " / " << b;
            }
            for (const auto& c : keys) {
                if (keyLess(a, b, GetParam()) && keyLess(b, c, GetParam())) {
                    EXPECT_TRUE(keyLess(a, c, GetParam())) << a << " < " << b << " < " << c;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, KeyCollation, ::testing::Values(KeyOrder::byteOrder, KeyOrder::platformSorted),
                         [](const auto& info) {
                             // The returned text becomes part of the test's name, so it has to be
                             // unique and made of characters googletest accepts there.
                             return info.param == KeyOrder::byteOrder ? std::string("byteOrder")
                                                                      : std::string("platformSorted");
                         });

TEST(KeyCollation, NamedPairs) {
    struct Pair {
        const char* smaller;
        const char* larger;
        KeyOrder order;
    };
    // The release pair appears under both orders and swaps sides: as bytes 'O' (0x4F) is less than
    // 'd' (0x64), but folded to 'o' it comes after 'd'. fileID and fileid are equal when folded,
    // so 'I' before 'i' decides.
    const Pair pairs[] = {
        {"B", "a", KeyOrder::byteOrder},
        {"a", "b", KeyOrder::byteOrder},
        {"releaseOperationID", "releasedAfterActivation", KeyOrder::byteOrder},
        {"slot10", "slot9", KeyOrder::byteOrder},
        {"releasedAfterActivation", "releaseOperationID", KeyOrder::platformSorted},
        {"slot9", "slot10", KeyOrder::platformSorted},
        {"A", "a", KeyOrder::platformSorted},
        {"a", "B", KeyOrder::platformSorted},
        {"fileID", "fileid", KeyOrder::platformSorted},
        {"fileId", "fileName", KeyOrder::platformSorted},
    };
    for (const auto& p : pairs) {
        EXPECT_TRUE(keyLess(p.smaller, p.larger, p.order)) << p.smaller << " < " << p.larger;
        EXPECT_FALSE(keyLess(p.larger, p.smaller, p.order)) << p.larger << " < " << p.smaller;
    }
}

}  // namespace
}  // namespace orvel::platform::json
