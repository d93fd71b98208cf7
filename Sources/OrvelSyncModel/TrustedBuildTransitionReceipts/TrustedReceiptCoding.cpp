/*
 * Helpers for reading, comparing and hashing receipt JSON. They report failure in two ways: the
 * keyed readers let the reader's JsonError through, while parsing, canonical comparison and
 * integer conversion turn a bad value into none or false, which leaves the choice of error to the
 * caller.
 */
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedReceiptCoding.hpp"

#include <algorithm>
#include <cmath>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/OrvelE2EEError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model::receipt_coding {

using platform::crypto::ByteView;

std::optional<std::size_t> codingKeyIndex(std::span<const std::string_view> keys, std::string_view text) {
    const auto found = std::find(keys.begin(), keys.end(), text);
    if (found == keys.end()) return std::nullopt;
    return static_cast<std::size_t>(found - keys.begin());
}

std::string text(const JsonView& object, std::string_view key) { return object.string(key); }

std::int64_t integer(const JsonView& object, std::string_view key) { return object.int64(key); }

bool boolean(const JsonView& object, std::string_view key) { return object.boolean(key); }

// A value that is not a text throws from asString, so no partial map is returned. An empty object
// gives an empty map, and neither the names nor the form of the digests is checked here.
DigestMap digestMap(const JsonView& object, std::string_view key) {
    const JsonView map = object.at(key);
    DigestMap result;
    for (const std::string& name : map.keys()) result.emplace(name, map.at(name).asString());
    return result;
}

Json digestMapJson(const DigestMap& map) {
    Json object = Json::object();
    for (const auto& [name, digest] : map) object[name] = digest;
    return object;
}

std::optional<Json> parse(ByteView data) {
    try {
        return platform::json::parseStrict(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (const platform::json::JsonError&) {
        return std::nullopt;
    }
}

// Comparing bytes rather than parsed values means that input with the same content but other
// spacing or member order is not equal.
bool canonicalEquals(const Json& value, ByteView data) {
    std::string rendered;
    try {
        OrvelCanonicalJSON::encodeValue(value, rendered);
    } catch (const OrvelE2EEError&) {
        return false;
    }
    // The size test must come first: this form of std::equal reads as many bytes from `data` as
    // `rendered` holds and would run past the end of shorter data.
    return rendered.size() == data.size() && std::equal(rendered.begin(), rendered.end(), data.begin());
}

std::string sha256Hex(ByteView data) { return platform::crypto::Sha256::hex(data); }

std::optional<std::int64_t> exactInt64(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto unsignedValue = value.get<std::uint64_t>();
            // 9223372036854775807 passes; 9223372036854775808 does not fit the signed type and
            // gives none.
            if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(unsignedValue);
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            constexpr double limit = 9223372036854775808.0;  // 2^63
            // The upper bound is exclusive because 2^63 is a double but not an int64, and casting
            // it would be undefined; -2^63 fits and is admitted. So 5.0 gives 5, while 5.5 gives
            // none.
            if (!std::isfinite(d) || std::trunc(d) != d || d < -limit || d >= limit) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        // Booleans have a JSON type of their own and end here, so true is not read as 1.
        default: return std::nullopt;
    }
}

}  // namespace orvel::sync_model::receipt_coding
