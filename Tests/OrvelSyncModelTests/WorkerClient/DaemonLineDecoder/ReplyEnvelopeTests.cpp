/*
 * Pins the layer shared by the reply decoders: opening the envelope, reading integers, and turning
 * a daemon's refusal text into a typed error. unwrapResult yields the result or throws, and
 * mapConflict is a separate step that a caller applies to an error afterwards. The runtime info
 * tests then show these rules at work in one decoder, where the integer rule decides which helper
 * versions are accepted.
 */
#include <limits>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::reply_envelope_tests {
namespace {

using D = DaemonLineDecoder;
using E = DaemonProtocolError;
using Json = D::Json;

TEST(ReplyEnvelope, SuccessfulRepliesYieldTheirResult) {
    EXPECT_EQ(D::unwrapResult(R"({"ok":true,"result":{"a":1}})"), Json::parse(R"({"a":1})"));
    // A null result is still a result, because only an absent key is refused. Rejecting the null
    // is left to the decoder that needs an object.
    EXPECT_TRUE(D::unwrapResult(R"({"ok":true,"result":null})").is_null());
    // The order of the keys does not matter, and unknown keys are ignored.
    EXPECT_EQ(D::unwrapResult(R"({"result":[1],"ok":true,"extra":"ignored"})"), Json::parse("[1]"));
}

TEST(ReplyEnvelope, FailuresCarryTheirCaseAndText) {
    struct Case {
        std::string line;
        DaemonProtocolError error;
    };
    // Text that is no object, is cut short or repeats a key is quoted back unchanged. "ok" must be
    // a real boolean: the text "true" and the number 1 are reported as if it were missing. Two
    // refusal codes have errors of their own, but only on an exact match, so a trailing space
    // keeps the general error. A conflict text also stays a general error at this stage.
    const std::vector<Case> cases = {
        {"", E::malformedReply("")},
        {"[1,2]", E::malformedReply("[1,2]")},
        {R"({"ok":true,"result":)", E::malformedReply(R"({"ok":true,"result":)")},
        {R"({"ok":true,"ok":true,"result":1})", E::malformedReply(R"({"ok":true,"ok":true,"result":1})")},
        {R"({"result":1})", E::malformedReply(R"(missing 'ok': {"result":1})")},
        {R"({"ok":"true","result":1})", E::malformedReply(R"(missing 'ok': {"ok":"true","result":1})")},
        {R"({"ok":1,"result":1})", E::malformedReply(R"(missing 'ok': {"ok":1,"result":1})")},
        {R"({"ok":true})", E::malformedReply(R"(ok reply missing 'result': {"ok":true})")},
        {R"({"ok":false})", E::daemonError("unknown daemon error")},
        {R"({"ok":false,"error":7})", E::daemonError("unknown daemon error")},
        {R"({"ok":false,"error":"repo_not_empty"})", E::repoNotEmpty()},
        {R"({"ok":false,"error":"scope_locked"})", E::scopeLocked()},
        {R"({"ok":false,"error":"repo_not_empty "})", E::daemonError("repo_not_empty ")},
        {R"({"ok":false,"error":"conflict: x"})", E::daemonError("conflict: x")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::unwrapResult(c.line), c.error) << c.line;
}

TEST(ReplyEnvelope, IntegerReadingTruncatesFractionsAndRefusesWhatNoIntegerHolds) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    };
    // Near 2^63 doubles lie 1024 apart, so 9223372036854774784, which is 2^63 - 1024, is the
    // largest one accepted. The lowest integer is accepted when written as an integer but refused
    // with ".0", since it then arrives as a double on the excluded edge. Truth values, quoted
    // numbers, null and arrays are not converted.
    const std::vector<Case> cases = {
        {"15", 15},
        {"-7", -7},
        {"15.0", 15},
        {"1e3", 1000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        // Below the signed range the literal arrives as a double rounded onto
        // -2^63; only doubles strictly inside (-2^63, 2^63) are integers.
        {"-9223372036854775809", std::nullopt},
        {"-9.223372036854775808e18", std::nullopt},
        {"-9223372036854775808.0", std::nullopt},
        {"-9223372036854774784.0", -9223372036854774784},
        {"9223372036854774784.0", 9223372036854774784},
        {"9223372036854775807.0", std::nullopt},  // rounds onto 2^63
        {"9223372036854775808", std::nullopt},   // one past the signed range
        {"18446744073709551615", std::nullopt},  // unsigned maximum
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"1e300", std::nullopt},
        // Fractions are truncated toward zero.
        {"15.9", 15},
        {"12.7", 12},
        {"3.9", 3},
        {"-0.5", 0},
        {"-15.9", -15},
        {"0.999", 0},
        {"1.5e1", 15},
        {"-9223372036854774784.5", -9223372036854774784},
        {"true", std::nullopt},
        {"\"15\"", std::nullopt},
        {"null", std::nullopt},
        {"[15]", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.json);
        EXPECT_EQ(D::integerValue(&value), c.value) << c.json;
    }
    // A null pointer gives none, the same as a value of the wrong type.
    EXPECT_EQ(D::integerValue(nullptr), std::nullopt);
    // Values no JSON text spells, but a document built in memory can hold.
    for (const double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        // Converting NaN or an infinity to an integer is undefined in C++, so such a value has to
        // be turned away before the cast.
        const Json value = d;
        EXPECT_EQ(D::integerValue(&value), std::nullopt) << d;
    }
}

TEST(ReplyEnvelope, ConflictMappingTakesOnlyTheExactPrefix) {
    struct Case {
        DaemonProtocolError in;
        DaemonProtocolError out;
    };
    // The prefix is "conflict:" in lower case at the very start, and only a daemon error is
    // mapped. Spaces and tabs around the rest are trimmed but a newline is not, so "conflict: a\n"
    // keeps its newline. Nothing after the prefix gives a conflict with an empty text.
    const std::vector<Case> cases = {
        {E::daemonError("conflict: \tstale base\t "), E::conflict("stale base")},
        {E::daemonError("conflict:"), E::conflict("")},
        {E::daemonError("conflict: a\n"), E::conflict("a\n")},
        {E::daemonError("Conflict: a"), E::daemonError("Conflict: a")},
        {E::daemonError("bad_request: conflict: a"), E::daemonError("bad_request: conflict: a")},
        {E::missingField("conflict:"), E::missingField("conflict:")},
        {E::repoNotEmpty(), E::repoNotEmpty()},
    };
    for (const auto& c : cases) EXPECT_EQ(D::mapConflict(c.in), c.out) << c.in.what();
}

TEST(RuntimeInfo, ReadsProtocolAndVersion) {
    const auto info = D::decodeRuntimeInfo(
        R"({"ok":true,"result":{"protocol":"quillbank-file-provider-v10","helperVersion":15}})");
    EXPECT_EQ(info, (DaemonRuntimeInfo{"quillbank-file-provider-v10", 15}));
    EXPECT_TRUE(info.isCurrent());
    // Protocol and version both have to match: an older version under the right protocol is not
    // current, nor is the right version under another protocol.
    EXPECT_FALSE((DaemonRuntimeInfo{"quillbank-file-provider-v10", 14}).isCurrent());
    EXPECT_FALSE((DaemonRuntimeInfo{"quillbank-file-provider-v9", 15}).isCurrent());
    // The version goes through the same integer reading, so 15.0 and 15.9 both give 15.
    EXPECT_EQ(D::decodeRuntimeInfo(R"({"ok":true,"result":{"protocol":"p","helperVersion":15.0}})").helperVersion, 15);
    EXPECT_EQ(D::decodeRuntimeInfo(R"({"ok":true,"result":{"protocol":"p","helperVersion":15.9}})").helperVersion, 15);
    // A negative fraction above -1 truncates to 0, which is a valid version.
    EXPECT_EQ(D::decodeRuntimeInfo(R"({"ok":true,"result":{"protocol":"p","helperVersion":-0.5}})").helperVersion, 0);
}

TEST(RuntimeInfo, RefusesUnusableFields) {
    struct Case {
        std::string line;
        DaemonProtocolError error;
    };
    const std::string nullResult = R"({"ok":true,"result":null})";
    // The sign is checked after the fraction is cut: -1.5 becomes -1 and is refused, where -0.5
    // became 0 and passed. An empty protocol counts as missing, and so does a version that no
    // integer can hold.
    const std::vector<Case> cases = {
        {nullResult, E::malformedReply("runtime.info result is not an object: " + nullResult)},
        {R"({"ok":true,"result":{"helperVersion":15}})", E::missingField("protocol")},
        {R"({"ok":true,"result":{"protocol":"","helperVersion":15}})", E::missingField("protocol")},
        {R"({"ok":true,"result":{"protocol":7,"helperVersion":15}})", E::missingField("protocol")},
        {R"({"ok":true,"result":{"protocol":"p"}})", E::missingField("helperVersion")},
        {R"({"ok":true,"result":{"protocol":"p","helperVersion":-1}})", E::missingField("helperVersion")},
        {R"({"ok":true,"result":{"protocol":"p","helperVersion":-1.5}})", E::missingField("helperVersion")},
        {R"({"ok":true,"result":{"protocol":"p","helperVersion":"15"}})", E::missingField("helperVersion")},
        {R"({"ok":true,"result":{"protocol":"p","helperVersion":1e30}})", E::missingField("helperVersion")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeRuntimeInfo(c.line), c.error) << c.line;
}

}  // namespace
}  // namespace orvel::sync_model::reply_envelope_tests
