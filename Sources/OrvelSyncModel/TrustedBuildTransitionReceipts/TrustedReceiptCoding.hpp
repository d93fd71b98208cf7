#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

// Helpers shared by the signed receipt records and their verifiers: the keyed
// coding form over the strict JSON reader, canonical byte comparison and the
// member readers of receipt files.
namespace orvel::sync_model::receipt_coding {

using Json = platform::json::Json;
using JsonView = platform::json::JsonView;
using DigestMap = std::map<std::string, std::string>;

// The position of `text` among a record's coding keys (case-sensitive), or
// none for any other text.
std::optional<std::size_t> codingKeyIndex(std::span<const std::string_view> keys, std::string_view text);

// Keyed decoding: each throws platform::json::JsonError (missingKey,
// wrongType, outOfRange, fractional) like the platform's keyed decoder.
std::string text(const JsonView& object, std::string_view key);
std::int64_t integer(const JsonView& object, std::string_view key);
bool boolean(const JsonView& object, std::string_view key);
// An object whose values are all texts.
DigestMap digestMap(const JsonView& object, std::string_view key);
Json digestMapJson(const DigestMap& map);

// Parses `data` strictly; none when it is not one JSON text.
std::optional<Json> parse(platform::crypto::ByteView data);

// True when the canonical rendering of `value` is exactly `data`; a value the
// canonical writer refuses is never equal.
bool canonicalEquals(const Json& value, platform::crypto::ByteView data);

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(platform::crypto::ByteView data);

// A number that is not a Boolean, is finite, has no fractional part and lies
// in [-2^63, 2^63), as that 64-bit integer; none for anything else.
std::optional<std::int64_t> exactInt64(const Json& value);

}  // namespace orvel::sync_model::receipt_coding
