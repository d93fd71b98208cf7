#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;
using Json = platform::json::Json;
using JsonView = platform::json::JsonView;

// A record of the view store: decodable from and encodable to JSON. Decoding
// checks required keys and JSON types only; an absent optional field is left
// out of the encoded object.
template <typename T>
concept TrustedCanonicalRecord = requires(const T& value, const JsonView& view) {
    { value.toJson() } -> std::convertible_to<Json>;
    { T::fromJson(view) } -> std::same_as<T>;
};

// Sets `key` of a record's object to the value when there is one: an absent
// optional field is left out.
template <typename Value>
void putOptional(Json& object, const char* key, const std::optional<Value>& value) {
    if (value) {
        object[key] = *value;
    }
}

// The one canonical JSON form of every persisted record: object members in
// the platform encoder's sorted-key order, "/" written plainly, no white space.
struct TrustedCanonical {
    TrustedCanonical() = delete;

    static std::string encodeJson(const Json& value);

    template <TrustedCanonicalRecord Record>
    static std::string encode(const Record& record) {
        return encodeJson(record.toJson());
    }

    // Throws platform::json::JsonError when the bytes do not decode as the record.
    template <TrustedCanonicalRecord Record>
    static Record decode(std::string_view bytes) {
        const Json value = platform::json::parseStrict(bytes);
        return Record::fromJson(JsonView(value));
    }

    // The digest that names a record: the SHA-256 of its canonical bytes.
    template <TrustedCanonicalRecord Record>
    static std::string digest(const Record& record) {
        return hash(encode(record));
    }

    // The length of `text` as a string literal of the canonical form, quotes
    // included, without writing it. Throws platform::json::JsonError when the
    // text is not valid UTF-8, as encoding it would.
    static std::size_t encodedStringLength(std::string_view text);

    // Lowercase hexadecimal SHA-256 of the bytes.
    static std::string hash(ByteView bytes);
    static std::string hash(std::string_view bytes);
};

}  // namespace orvel::trusted_core
