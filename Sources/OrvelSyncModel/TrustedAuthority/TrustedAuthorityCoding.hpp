#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

// The JSON coding of the records exchanged with the trusted authority and of
// the combined-view vector: one field table per record drives both sides.
//
// A record lists its rows, in declaration order, from a static
// `codingFields()`; each row names the member's key, the member, and how an
// absent optional is written (left out, or written as null). A record whose
// members are written in another order than its declaration also has a
// static `codingWriteOrder` array of its keys in writing order.
//
// Writing: one member per field; texts as JSON strings, integers as exact
// JSON numbers, flags as true or false, byte strings as padded standard
// Base64 text, lists as arrays, maps as objects, nested records as objects.
// Reading takes the members in any order and ignores unknown keys; a missing
// or null member is an absent optional; a required member must be present
// with its JSON type. Every reading failure is a platform::json::JsonError
// with the path of the offending value (Base64 that does not decode is
// reported as wrongType).
namespace orvel::sync_model::trusted_authority_coding {

using Json = nlohmann::ordered_json;
using JsonView = platform::json::JsonView;
using JsonError = platform::json::JsonError;

// How a field writes an absent optional.
enum class AbsentMember {
    omitted,  // the member is left out
    null,     // the member is written with the value null
};

template <typename Record, typename Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    AbsentMember whenAbsent;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      AbsentMember whenAbsent = AbsentMember::omitted) {
    return {key, member, whenAbsent};
}

// One specialisation per coded type: `static Json encode(const T&)` and
// `static T decode(const JsonView&)`.
template <typename T>
struct Coding;

template <typename T>
concept CodedRecord = requires { T::codingFields(); };

template <typename T>
concept HasWriteOrder = requires { T::codingWriteOrder; };

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline void requireObject(const JsonView& view) {
    if (!view.isObject()) view.fail(JsonError::Case::wrongType, "expected an object");
}

template <typename Member>
std::optional<Json> encodeMember(const Member& value, AbsentMember whenAbsent) {
    if constexpr (IsOptional<Member>::value) {
        if (value) return Coding<typename Member::value_type>::encode(*value);
        if (whenAbsent == AbsentMember::null) return Json(nullptr);
        return std::nullopt;
    } else {
        return Coding<Member>::encode(value);
    }
}

template <typename Record, typename Member>
Member decodeMember(const JsonView& object, const Field<Record, Member>& row) {
    if constexpr (IsOptional<Member>::value) {
        const auto member = object.find(row.key);
        if (!member) return std::nullopt;
        return Coding<typename Member::value_type>::decode(*member);
    } else {
        return Coding<Member>::decode(object.at(row.key));
    }
}

}  // namespace detail

template <>
struct Coding<std::string> {
    static Json encode(const std::string& value) { return value; }
    static std::string decode(const JsonView& view) { return view.asString(); }
};

template <>
struct Coding<std::int64_t> {
    static Json encode(std::int64_t value) { return value; }
    static std::int64_t decode(const JsonView& view) { return view.asInt64(); }
};

template <>
struct Coding<bool> {
    static Json encode(bool value) { return value; }
    static bool decode(const JsonView& view) { return view.asBool(); }
};

template <>
struct Coding<platform::crypto::Bytes> {
    static Json encode(const platform::crypto::Bytes& value) { return platform::encoding::base64Encode(value); }
    static platform::crypto::Bytes decode(const JsonView& view) {
        const std::string text = view.asString();
        auto bytes = platform::encoding::tryBase64Decode(text);
        if (!bytes) view.fail(JsonError::Case::wrongType, "expected standard padded Base64 text");
        return std::move(*bytes);
    }
};

template <typename Element>
struct Coding<std::vector<Element>> {
    static Json encode(const std::vector<Element>& values) {
        Json array = Json::array();
        for (const auto& value : values) array.push_back(Coding<Element>::encode(value));
        return array;
    }
    static std::vector<Element> decode(const JsonView& view) {
        if (!view.isArray()) view.fail(JsonError::Case::wrongType, "expected an array");
        std::vector<Element> values;
        values.reserve(view.size());
        for (const auto& element : view.elements()) values.push_back(Coding<Element>::decode(element));
        return values;
    }
};

template <typename Value>
struct Coding<std::map<std::string, Value>> {
    static Json encode(const std::map<std::string, Value>& values) {
        Json object = Json::object();
        for (const auto& [key, value] : values) object[key] = Coding<Value>::encode(value);
        return object;
    }
    static std::map<std::string, Value> decode(const JsonView& view) {
        detail::requireObject(view);
        std::map<std::string, Value> values;
        for (const auto& [key, member] : view.members()) values.emplace(std::string(key), Coding<Value>::decode(member));
        return values;
    }
};

// Records with a field table. Reading builds the record from its members in
// declaration order.
template <CodedRecord T>
struct Coding<T> {
    static Json encode(const T& value) {
        std::vector<std::pair<std::string_view, Json>> members;
        std::apply(
            [&](const auto&... row) {
                (
                    [&] {
                        if (auto member = detail::encodeMember(value.*(row.member), row.whenAbsent)) {
                            members.emplace_back(row.key, std::move(*member));
                        }
                    }(),
                    ...);
            },
            T::codingFields());
        Json object = Json::object();
        if constexpr (HasWriteOrder<T>) {
            static_assert(std::tuple_size_v<decltype(T::codingFields())> == std::tuple_size_v<decltype(T::codingWriteOrder)>,
                          "the write order names every field once");
            for (const std::string_view key : T::codingWriteOrder) {
                for (auto& [memberKey, member] : members) {
                    if (memberKey == key) object[std::string(key)] = std::move(member);
                }
            }
        } else {
            for (auto& [key, member] : members) object[std::string(key)] = std::move(member);
        }
        return object;
    }

    static T decode(const JsonView& view) {
        detail::requireObject(view);
        return std::apply([&](const auto&... row) { return T{detail::decodeMember(view, row)...}; }, T::codingFields());
    }
};

}  // namespace orvel::sync_model::trusted_authority_coding
