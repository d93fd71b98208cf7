/*
 * Pins the exact text that the canonical JSON encoder and the SHA-256 helper produce, and the
 * values the encoder refuses. Expected strings are written out in full, because a change of one
 * byte in canonical text would change a digest taken over it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"

namespace orvel::trusted_ipc::trusted_ipc_validation_support_tests {
namespace {

using nlohmann::json;

TEST(TrustedIPCSHA256, LowercaseHexOfEmptyInput) {
    EXPECT_EQ(TrustedIPCSHA256::hex(ByteView{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TrustedIPCCanonicalJSON, WritesSortedCompactText) {
    json value = json::object();
    value["b"] = 1;
    value["a"] = json::array({true, nullptr, "x/y"});
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(value), R"({"a":[true,null,"x/y"],"b":1})");
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(json::object()), "{}");
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(json::array()), "[]");
    // Keys are ordered by byte value, not alphabetically: "B" (0x42) comes before "a" (0x61).
    json keys = json::object();
    keys["b"] = 0;
    keys["B"] = 0;
    keys["a"] = 0;
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(keys), R"({"B":0,"a":0,"b":0})");
    const auto data = TrustedIPCCanonicalJSON::canonicalData(value);
    EXPECT_EQ(std::string(data.begin(), data.end()), TrustedIPCCanonicalJSON::encode(value));
}

TEST(TrustedIPCCanonicalJSON, NumberForms) {
    struct Row {
        json value;
        const char* text;
    };
    // Whole doubles lose their fraction and negative zero loses its sign. 9007199254740993 is 2^53
    // + 1, which a double can't hold, so this row fails if integers are converted through double.
    for (const Row& row : {Row{3.0, "3"}, Row{-0.0, "0"}, Row{2.5, "2.5"}, Row{true, "true"}, Row{1, "1"},
                           Row{-42, "-42"}, Row{json(9007199254740993LL), "9007199254740993"},
                           Row{json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"}}) {
        EXPECT_EQ(TrustedIPCCanonicalJSON::encode(row.value), row.text);
    }
}

TEST(TrustedIPCCanonicalJSON, RefusesNonFiniteAndBinaryValues) {
    // The bad number sits two arrays deep, so the check has to reach nested values.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_THROW(TrustedIPCCanonicalJSON::encode(json::array({1, json::array({bad})})), TrustedIPCValidationError);
    }
    json withBytes = json::object();
    withBytes["k"] = json::binary({1, 2});
    EXPECT_THROW(TrustedIPCCanonicalJSON::encode(withBytes), TrustedIPCValidationError);
}

TEST(TrustedIPCCanonicalJSON, QuotesControlCharactersOnly) {
    // 0x7f, the slash and the two UTF-8 bytes of an accented letter pass through unescaped.
    EXPECT_EQ(TrustedIPCCanonicalJSON::quote("\t\"\x01\\\x7f/\xc3\xa9\b\f\n\r"),
              "\"\\t\\\"\\u0001\\\\\x7f/\xc3\xa9\\b\\f\\n\\r\"");
    EXPECT_EQ(TrustedIPCCanonicalJSON::quote("\x1f"), "\"\\u001f\"");
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_ipc_validation_support_tests
