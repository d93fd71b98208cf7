#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNodeKind.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeWireField.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The keyed encoding of one value inside a volume payload: texts as JSON
// strings, integers as exact JSON numbers, flags as true or false, byte
// strings as padded standard Base64 text, records as JSON objects with one
// member per field. Decoding checks the shape only and throws
// platform::json::JsonError (missing member, another JSON type, an integer
// out of range) or platform::encoding::EncodingError (Base64 that does not
// decode); the volume wire codec turns every such failure into its own.
//
// A type is coded by a specialisation of this template. Records get theirs
// from a field table (a static `wireFields()`, see TrustedVolumeWireField) or
// from a `toJson()` member and a static `fromJson(const JsonView&)`.
template <typename T>
struct TrustedVolumeWireCoding;

template <typename T>
concept TrustedVolumeWireCodable = requires(const T& value, const platform::json::JsonView& view) {
    { TrustedVolumeWireCoding<T>::encode(value) } -> std::same_as<platform::json::Json>;
    { TrustedVolumeWireCoding<T>::decode(view) } -> std::same_as<T>;
};

namespace volume_wire_detail {

using Json = platform::json::Json;
using JsonError = platform::json::JsonError;
using JsonView = platform::json::JsonView;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline void requireObject(const JsonView& view) {
    if (!view.isObject()) view.fail(JsonError::Case::wrongType, "expected an object");
}

// An absent optional writes no member at all.
template <typename Member>
void put(Json& object, std::string_view key, const Member& value) {
    if constexpr (IsOptional<Member>::value) {
        if (value) object[std::string(key)] = TrustedVolumeWireCoding<typename Member::value_type>::encode(*value);
    } else {
        object[std::string(key)] = TrustedVolumeWireCoding<Member>::encode(value);
    }
}

// A missing member and a null one both read as an absent optional; a
// required member must be present (and not null, which no type reads).
template <typename Member>
Member take(const JsonView& object, std::string_view key) {
    if constexpr (IsOptional<Member>::value) {
        const auto member = object.find(key);
        if (!member) return std::nullopt;
        return TrustedVolumeWireCoding<typename Member::value_type>::decode(*member);
    } else {
        return TrustedVolumeWireCoding<Member>::decode(object.at(key));
    }
}

template <typename Record, typename Member>
Member take(const JsonView& object, const TrustedVolumeWireField<Record, Member>& field) {
    return take<Member>(object, field.key);
}

}  // namespace volume_wire_detail

template <typename T>
concept TrustedVolumeWireRecord = requires { T::wireFields(); };

template <>
struct TrustedVolumeWireCoding<std::string> {
    static platform::json::Json encode(const std::string& value) { return value; }
    static std::string decode(const platform::json::JsonView& view) { return view.asString(); }
};

template <>
struct TrustedVolumeWireCoding<bool> {
    static platform::json::Json encode(bool value) { return value; }
    static bool decode(const platform::json::JsonView& view) { return view.asBool(); }
};

template <>
struct TrustedVolumeWireCoding<std::int64_t> {
    static platform::json::Json encode(std::int64_t value) { return value; }
    static std::int64_t decode(const platform::json::JsonView& view) { return view.asInt64(); }
};

template <>
struct TrustedVolumeWireCoding<std::uint64_t> {
    static platform::json::Json encode(std::uint64_t value) { return value; }
    static std::uint64_t decode(const platform::json::JsonView& view) { return view.asUInt64(); }
};

template <>
struct TrustedVolumeWireCoding<std::uint32_t> {
    static platform::json::Json encode(std::uint32_t value) { return static_cast<std::uint64_t>(value); }
    static std::uint32_t decode(const platform::json::JsonView& view) {
        return static_cast<std::uint32_t>(view.asUInt64(UINT32_MAX));
    }
};

// Byte strings: Base64 text of RFC 4648 (standard alphabet, padded).
template <>
struct TrustedVolumeWireCoding<platform::crypto::Bytes> {
    static platform::json::Json encode(const platform::crypto::Bytes& value) {
        return platform::encoding::base64Encode(value);
    }
    static platform::crypto::Bytes decode(const platform::json::JsonView& view) {
        if (!view.isString()) view.fail(platform::json::JsonError::Case::wrongType, "expected Base64 text");
        return platform::encoding::base64Decode(view.raw().get_ref<const std::string&>());
    }
};

// Node kinds and open modes: their texts.
template <>
struct TrustedVolumeWireCoding<TrustedVolumeNodeKind> {
    static platform::json::Json encode(TrustedVolumeNodeKind value) { return encodeKeyed(value); }
    static TrustedVolumeNodeKind decode(const platform::json::JsonView& view) {
        return decodeTrustedVolumeNodeKind(view);
    }
};

template <>
struct TrustedVolumeWireCoding<TrustedVolumeOpenMode> {
    static platform::json::Json encode(TrustedVolumeOpenMode value) { return encodeKeyed(value); }
    static TrustedVolumeOpenMode decode(const platform::json::JsonView& view) {
        return decodeTrustedVolumeOpenMode(view);
    }
};

// Records with a field table. Decoding reads the members in field order and
// builds the record from them in that order.
template <TrustedVolumeWireRecord T>
struct TrustedVolumeWireCoding<T> {
    static platform::json::Json encode(const T& value) {
        platform::json::Json object = platform::json::Json::object();
        std::apply([&](const auto&... field) { (volume_wire_detail::put(object, field.key, value.*(field.member)), ...); },
                   T::wireFields());
        return object;
    }
    static T decode(const platform::json::JsonView& view) {
        volume_wire_detail::requireObject(view);
        return std::apply([&](const auto&... field) { return T{volume_wire_detail::take(view, field)...}; },
                          T::wireFields());
    }
};

// Records that write and read themselves.
template <typename T>
    requires(!TrustedVolumeWireRecord<T>) && requires(const T& value, const platform::json::JsonView& view) {
        { value.toJson() } -> std::convertible_to<platform::json::Json>;
        { T::fromJson(view) } -> std::same_as<T>;
    }
struct TrustedVolumeWireCoding<T> {
    static platform::json::Json encode(const T& value) { return value.toJson(); }
    static T decode(const platform::json::JsonView& view) { return T::fromJson(view); }
};

// Lists: a JSON array of the elements' codings, in list order; an empty list
// is written as []. Decoding requires an array and decodes every element.
template <typename Element>
struct TrustedVolumeWireCoding<std::vector<Element>> {
    static platform::json::Json encode(const std::vector<Element>& value) {
        platform::json::Json array = platform::json::Json::array();
        for (const Element& element : value) array.push_back(TrustedVolumeWireCoding<Element>::encode(element));
        return array;
    }
    static std::vector<Element> decode(const platform::json::JsonView& view) {
        if (!view.isArray()) view.fail(platform::json::JsonError::Case::wrongType, "expected an array");
        std::vector<Element> value;
        value.reserve(view.size());
        for (const platform::json::JsonView& element : view.elements()) {
            value.push_back(TrustedVolumeWireCoding<Element>::decode(element));
        }
        return value;
    }
};

}  // namespace orvel::trusted_ipc
