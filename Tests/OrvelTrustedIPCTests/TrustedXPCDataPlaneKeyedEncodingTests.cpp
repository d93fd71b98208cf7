/*
 * Checks the JSON form of the data plane scope and of the replay acknowledgement in both
 * directions. Values are written with toJson() and the canonical writer and compared with literal
 * text; texts are read back through a strict parse and fromJson(). For refusals, one member of a
 * good object is removed or replaced and the resulting error is turned into a short text of case
 * and path. Decoding checks presence and type but not meaning, so badly formed hashes and empty
 * identifiers pass.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneScope.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCReplayAcknowledgementPayload.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_xpc_data_plane_keyed_encoding_tests {
namespace {

using platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;
using testing::hashOf;
using testing::validScope;

// The parsed Json is a local that ends with this call, so the returned value must own its contents
// and not refer back to it.
template <typename Value>
Value decoded(std::string_view text) {
    const Json json = platform::json::parseStrict(text);
    return Value::fromJson(JsonView(json));
}

// The case and path of the JsonError that decoding `text` throws, or "ok".
template <typename Value>
std::string refusalOf(std::string_view text) {
    try {
        (void)decoded<Value>(text);
        return "ok";
    } catch (const JsonError& error) {
        return std::string(JsonError::text(error.errorCase())) + " " + error.path();
    }
}

// The compact sorted text of `json` with the member `key` holding the JSON
// text `value` as written (or left out when `value` is empty).
std::string withMember(Json json, const std::string& key, const std::string& value) {
    // `json` is a copy, so the caller's good object can serve for the next row.
    if (value.empty()) {
        json.erase(key);
        return platform::json::writeCanonical(json);
    }
    // The value is spliced into the finished text instead of being stored in the Json. That way
    // 9223372036854775808 or 3.0 would reach the parser exactly as spelled, without passing
    // through a number type first.
    json[key] = "@placeholder@";
    std::string text = platform::json::writeCanonical(json);
    // The 15 characters are the 13 of the marker and its two quotes. The quotes must go too, or a
    // value such as 7 would arrive as text.
    return text.replace(text.find("\"@placeholder@\""), 15, value);
}

// The eight members of a scope, in one list so that the refusal test covers them all.
const std::vector<std::string> scopeKeys{"accountID", "checkoutID", "namespaceID", "mountID",
                                         "mountIncarnationID", "leaseID", "viewHash", "generationID"};

TEST(TrustedXPCDataPlaneScopeKeyedEncoding, WritesTheEightFieldNamesAsTextMembers) {
    const auto scope = validScope();
    // Members are sorted by byte value, which puts "mountID" before "mountIncarnationID": after
    // "mountI" the capital 'D' sorts before the small 'n'.
    EXPECT_EQ(platform::json::writeCanonical(scope.toJson()),
              "{\"accountID\":\"account-1\",\"checkoutID\":\"checkout-1\",\"generationID\":\"" + hashOf('3') +
                  "\",\"leaseID\":\"lease-1\",\"mountID\":\"mount-1\",\"mountIncarnationID\":\"" + hashOf('1') +
                  "\",\"namespaceID\":\"namespace-1\",\"viewHash\":\"" + hashOf('2') + "\"}");
    EXPECT_EQ(scope.toJson().size(), 8u);
}

TEST(TrustedXPCDataPlaneScopeKeyedEncoding, RoundTripsAndReadsAnyMemberOrderWithoutValidating) {
    auto scope = validScope();
    EXPECT_EQ(decoded<TrustedXPCDataPlaneScope>(platform::json::writeCanonical(scope.toJson())), scope);
    // Decoding only reads: an upper-case hash and an empty lease come back as they were.
    scope.mountIncarnationID = std::string(64, 'A');
    scope.leaseID.clear();
    // The quotes must be escaped and restored, while the slash and the two-byte letter have to
    // come back unchanged.
    scope.accountID = "caf\xc3\xa9/\"x\"";
    EXPECT_EQ(decoded<TrustedXPCDataPlaneScope>(platform::json::writeCanonical(scope.toJson())), scope);
    Json reordered = Json::object();
    for (auto it = scopeKeys.rbegin(); it != scopeKeys.rend(); ++it) reordered[*it] = "x";
    // An unknown member is passed over and doesn't make the decoding fail.
    reordered["extra"] = 1;
    // substr(1) cuts off the opening brace, which is put back with a blank before it and a line
    // break after it, so white space is covered as well.
    const std::string spaced = " {\n" + platform::json::writeCanonical(reordered).substr(1);
    const auto read = decoded<TrustedXPCDataPlaneScope>(spaced);
    EXPECT_EQ(read, (TrustedXPCDataPlaneScope{"x", "x", "x", "x", "x", "x", "x", "x"}));
}

TEST(TrustedXPCDataPlaneScopeKeyedEncoding, RefusesAMissingNullOrNonTextMember) {
    const Json good = validScope().toJson();
    for (const auto& key : scopeKeys) {
        EXPECT_EQ(refusalOf<TrustedXPCDataPlaneScope>(withMember(good, key, "")), "missing-key $." + key);
        // One sample of each other JSON type. Null counts as a wrong type, not as a missing
        // member, and numbers or booleans are not turned into text.
        for (const char* value : {"null", "7", "true", "[\"a\"]", "{}"}) {
            EXPECT_EQ(refusalOf<TrustedXPCDataPlaneScope>(withMember(good, key, value)), "wrong-type $." + key)
                << key << " = " << value;
        }
    }
    // When the root itself is no object, the path is a plain "$" without a member name.
    EXPECT_EQ(refusalOf<TrustedXPCDataPlaneScope>("[]"), "wrong-type $");
}

TEST(TrustedXPCReplayAcknowledgementKeyedEncoding, WritesChunkIndexAsANumberAndTheRestAsTexts) {
    // The initializer is positional: operation, stable identifier, chunk index, digest. Three of
    // them are texts, so swapping two would still compile.
    const TrustedXPCReplayAcknowledgementPayload ack{"handle.read", "stable-1", 5, hashOf('c')};
    EXPECT_EQ(platform::json::writeCanonical(ack.toJson()),
              "{\"chunkIndex\":5,\"digest\":\"" + hashOf('c') +
                  "\",\"operation\":\"handle.read\",\"stableID\":\"stable-1\"}");
}

TEST(TrustedXPCReplayAcknowledgementKeyedEncoding, RoundTripsEverySigned64BitChunkIndex) {
    // The two limits catch a detour through double, which holds whole numbers exactly only up to
    // 2^53. Minus one and the digest text "not-a-hash" also pass, as decoding checks no range
    // below that of the type and no hash format.
    for (std::int64_t chunk : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()}) {
        const TrustedXPCReplayAcknowledgementPayload ack{"overlay.write", "stable-2", chunk, "not-a-hash"};
        EXPECT_EQ(decoded<TrustedXPCReplayAcknowledgementPayload>(platform::json::writeCanonical(ack.toJson())), ack)
            << chunk;
    }
    // 3.0 has no fractional part and reads as 3, whereas 5.5 is refused below. The unknown member
    // is ignored even though it is null.
    const auto read = decoded<TrustedXPCReplayAcknowledgementPayload>(
        R"({"stableID":"s","operation":"view.lookup","digest":"d","chunkIndex":3.0,"other":null})");
    EXPECT_EQ(read, (TrustedXPCReplayAcknowledgementPayload{"view.lookup", "s", 3, "d"}));
}

TEST(TrustedXPCReplayAcknowledgementKeyedEncoding, RefusesAMissingNullOrMistypedMember) {
    const Json good = TrustedXPCReplayAcknowledgementPayload{"handle.read", "stable-1", 5, hashOf('c')}.toJson();
    struct Row {
        std::string key;
        std::string value;  // empty: the member is left out
        std::string refusal;
    };
    // The index rows separate three refusals: a value that is no number, a number with a fraction,
    // and a whole number one step beyond either signed 64-bit limit. Neither "5" nor true is
    // converted to a number.
    const std::vector<Row> rows{
        {"operation", "", "missing-key $.operation"},
        {"stableID", "", "missing-key $.stableID"},
        {"chunkIndex", "", "missing-key $.chunkIndex"},
        {"digest", "", "missing-key $.digest"},
        {"operation", "null", "wrong-type $.operation"},
        {"stableID", "1", "wrong-type $.stableID"},
        {"digest", "false", "wrong-type $.digest"},
        {"chunkIndex", "null", "wrong-type $.chunkIndex"},
        {"chunkIndex", "\"5\"", "wrong-type $.chunkIndex"},
        {"chunkIndex", "true", "wrong-type $.chunkIndex"},
        {"chunkIndex", "5.5", "fractional $.chunkIndex"},
        {"chunkIndex", "9223372036854775808", "out-of-range $.chunkIndex"},
        {"chunkIndex", "-9223372036854775809", "out-of-range $.chunkIndex"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refusalOf<TrustedXPCReplayAcknowledgementPayload>(withMember(good, row.key, row.value)), row.refusal)
            << row.key << " = " << row.value;
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_xpc_data_plane_keyed_encoding_tests
