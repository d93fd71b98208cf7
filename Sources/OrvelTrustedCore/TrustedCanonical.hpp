#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonicalText.hpp"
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

// A record that also writes its canonical text member by member
// (TrustedCanonicalText.hpp), which must be exactly the canonical encoding
// of its JSON document.
template <typename T>
concept TrustedCanonicalTextWriting = requires(const T& value, TrustedCanonicalWriter& writer) {
    value.writeCanonical(writer);
};
// One that reads it that way as well.
template <typename T>
concept TrustedCanonicalTextRecord =
    TrustedCanonicalRecord<T> && TrustedCanonicalTextWriting<T> &&
    requires(T& target, TrustedCanonicalReader& reader) {
        { T::readCanonical(reader, target) } -> std::same_as<bool>;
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
        if constexpr (TrustedCanonicalTextWriting<Record>) {
            std::string out;
            TrustedCanonicalWriter writer(out);
            record.writeCanonical(writer);
            return out;
        } else {
            return encodeJson(record.toJson());
        }
    }

    // Throws platform::json::JsonError when the bytes do not decode as the record.
    template <TrustedCanonicalRecord Record>
    static Record decode(std::string_view bytes) {
        const Json value = platform::json::parseStrict(bytes);
        return Record::fromJson(JsonView(value));
    }

    // The record when the bytes are exactly its canonical encoding, read
    // without a JSON document; nothing otherwise, and then `decode` and a
    // comparison of `encode` with the bytes tell what is wrong. Whatever
    // this returns, decode would have returned too, and encoding it gives
    // the bytes back.
    template <TrustedCanonicalRecord Record>
    static std::optional<Record> decodeExact(std::string_view bytes) {
        if constexpr (TrustedCanonicalTextRecord<Record>) {
            std::optional<Record> record(std::in_place);
            TrustedCanonicalReader reader(bytes);
            if (Record::readCanonical(reader, *record) && reader.atEnd() && encodesAs(*record, bytes)) {
                return record;
            }
        }
        return std::nullopt;
    }

    // Whether the record's canonical encoding is exactly `bytes`; false also
    // when it has none (a text that is not UTF-8).
    template <TrustedCanonicalTextWriting Record>
    static bool encodesAs(const Record& record, std::string_view bytes) {
        TrustedCanonicalWriter writer(TrustedCanonicalWriter::Comparing{}, bytes);
        try {
            record.writeCanonical(writer);
        } catch (const platform::json::JsonError&) {
            return false;
        }
        return writer.matchesExpected();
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
