#pragma once

#include <array>
#include <cstddef>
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

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

// The JSON coding of the unified authority's records: one field table per
// record drives both writing and reading, so a key can never differ between
// the two sides.
//
// A record is an aggregate whose static `unifiedFields()` returns a tuple of
// its rows, one per member in declaration order, each the member's key and
// the member. Writing puts every required member and every present optional
// one (an absent optional is left out, never written as null, unless its row
// is a nullable one, which writes null in its place); texts as JSON
// strings, integers as exact JSON numbers, flags as true or false, byte
// strings as standard padded Base64 text, UUIDs as their upper-case text,
// lists as arrays, tables as objects keyed by their map keys, nested records
// as objects, enumerations as their raw text. The order of an object's
// members is the canonical writer's, never the map's (TrustedUnifiedCanonical).
//
// Reading takes the members in any order and ignores unknown keys; a missing
// or null member is an absent optional; a required member must be present
// with its JSON type. Integers are read exactly from integer literals only:
// a number written with a fraction or an exponent is refused, so no integer
// ever passes through a double. Every reading failure is a
// platform::json::JsonError carrying the path of the offending value.
namespace orvel::trusted_core_service {

using Json = nlohmann::json;
using JsonView = platform::json::JsonView;
using JsonError = platform::json::JsonError;
using Bytes = platform::crypto::Bytes;
using ByteView = platform::crypto::ByteView;
using Uuid = platform::crypto::Uuid;

template <typename Record, typename Member>
struct TrustedUnifiedField {
    std::string_view key;
    Member Record::*member;
    // An absent optional member is written as null instead of left out.
    bool writesNullWhenAbsent = false;
};

template <typename Record, typename Member>
constexpr TrustedUnifiedField<Record, Member> unifiedField(std::string_view key, Member Record::*member) {
    return {key, member, false};
}

// A row of an optional member that a record always writes: its value, or
// null when absent. Reading is that of any optional member.
template <typename Record, typename Member>
constexpr TrustedUnifiedField<Record, std::optional<Member>> unifiedNullableField(
    std::string_view key, std::optional<Member> Record::*member) {
    return {key, member, true};
}

// One specialisation per coded type: `static Json encode(const T&)` and
// `static T decode(const JsonView&)`.
template <typename T>
struct TrustedUnifiedCoding;

// The raw texts of an enumeration: `static std::string_view text(E)`,
// `static std::optional<E> parse(std::string_view)` (exact texts only) and
// `static constexpr std::string_view expected`, the texts a refusal names.
template <typename E>
struct TrustedUnifiedEnumText;

// The enumeration value whose raw text is `raw`, for a trait whose `names`
// list the raw texts in case order.
template <typename E, std::size_t N>
std::optional<E> parseUnifiedEnumeration(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <typename T>
concept TrustedUnifiedRecord = requires { T::unifiedFields(); };

template <typename E>
concept TrustedUnifiedEnumeration = std::is_enum_v<E> && requires(E value) {
    { TrustedUnifiedEnumText<E>::text(value) } -> std::convertible_to<std::string_view>;
};

// The raw text of an enumeration value, and the value a raw text names
// (exactly one of the case texts, letter case included; nothing otherwise).
template <TrustedUnifiedEnumeration E>
std::string_view rawValue(E value) {
    return TrustedUnifiedEnumText<E>::text(value);
}

template <TrustedUnifiedEnumeration E>
std::optional<E> fromRawValue(std::string_view raw) {
    return TrustedUnifiedEnumText<E>::parse(raw);
}

namespace unified_coding_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline void requireObject(const JsonView& view) {
    if (!view.isObject()) view.fail(JsonError::Case::wrongType, "expected an object");
}

// An integer literal, not a number that went through a double.
inline void requireIntegerLiteral(const JsonView& view) {
    if (view.raw().is_number_float()) {
        view.fail(JsonError::Case::fractional, "expected an integer without fraction or exponent");
    }
}

template <typename Record, typename Member>
Member decodeMember(const JsonView& object, const TrustedUnifiedField<Record, Member>& row) {
    if constexpr (IsOptional<Member>::value) {
        const auto member = object.find(row.key);
        if (!member) return std::nullopt;
        return TrustedUnifiedCoding<typename Member::value_type>::decode(*member);
    } else {
        return TrustedUnifiedCoding<Member>::decode(object.at(row.key));
    }
}

}  // namespace unified_coding_detail

template <>
struct TrustedUnifiedCoding<std::string> {
    static Json encode(const std::string& value) { return value; }
    static std::string decode(const JsonView& view) { return view.asString(); }
};

template <>
struct TrustedUnifiedCoding<bool> {
    static Json encode(bool value) { return value; }
    static bool decode(const JsonView& view) { return view.asBool(); }
};

template <>
struct TrustedUnifiedCoding<std::int64_t> {
    static Json encode(std::int64_t value) { return value; }
    static std::int64_t decode(const JsonView& view) {
        unified_coding_detail::requireIntegerLiteral(view);
        return view.asInt64();
    }
};

template <>
struct TrustedUnifiedCoding<std::uint64_t> {
    static Json encode(std::uint64_t value) { return value; }
    static std::uint64_t decode(const JsonView& view) {
        unified_coding_detail::requireIntegerLiteral(view);
        return view.asUInt64();
    }
};

template <>
struct TrustedUnifiedCoding<std::uint32_t> {
    static Json encode(std::uint32_t value) { return static_cast<std::uint64_t>(value); }
    static std::uint32_t decode(const JsonView& view) {
        unified_coding_detail::requireIntegerLiteral(view);
        return static_cast<std::uint32_t>(view.asUInt64(UINT32_MAX));
    }
};

template <>
struct TrustedUnifiedCoding<Bytes> {
    static Json encode(const Bytes& value);
    // Standard padded Base64 that re-encodes to the same text; anything else
    // is refused as wrongType.
    static Bytes decode(const JsonView& view);
};

template <>
struct TrustedUnifiedCoding<Uuid> {
    // The 36-character text with upper-case hexadecimal digits.
    static Json encode(const Uuid& value) { return value.uppercase(); }
    // Either case; anything else is refused as wrongType.
    static Uuid decode(const JsonView& view);
};

template <TrustedUnifiedEnumeration E>
struct TrustedUnifiedCoding<E> {
    static Json encode(E value) { return std::string(TrustedUnifiedEnumText<E>::text(value)); }
    static E decode(const JsonView& view) {
        const auto value = TrustedUnifiedEnumText<E>::parse(view.asString());
        if (!value) {
            view.fail(JsonError::Case::wrongType,
                      std::string("expected ") + std::string(TrustedUnifiedEnumText<E>::expected));
        }
        return *value;
    }
};

template <>
struct TrustedUnifiedEnumText<trusted_ipc::TrustedVolumeOpenMode> {
    static std::string_view text(trusted_ipc::TrustedVolumeOpenMode mode) { return trusted_ipc::text(mode); }
    static std::optional<trusted_ipc::TrustedVolumeOpenMode> parse(std::string_view raw) {
        return trusted_ipc::parseTrustedVolumeOpenMode(raw);
    }
    static constexpr std::string_view expected = "\"read\", \"write\" or \"readWrite\"";
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedAuthorityFailpoint> {
    static std::string_view text(TrustedUnifiedAuthorityFailpoint failpoint) {
        return trusted_core_service::text(failpoint);
    }
    static std::optional<TrustedUnifiedAuthorityFailpoint> parse(std::string_view raw) {
        return parseTrustedUnifiedAuthorityFailpoint(raw);
    }
    static constexpr std::string_view expected = "a failpoint name";
};

template <typename Element>
struct TrustedUnifiedCoding<std::vector<Element>> {
    static Json encode(const std::vector<Element>& values) {
        Json array = Json::array();
        for (const auto& value : values) array.push_back(TrustedUnifiedCoding<Element>::encode(value));
        return array;
    }
    static std::vector<Element> decode(const JsonView& view) {
        if (!view.isArray()) view.fail(JsonError::Case::wrongType, "expected an array");
        std::vector<Element> values;
        values.reserve(view.size());
        for (const auto& element : view.elements()) values.push_back(TrustedUnifiedCoding<Element>::decode(element));
        return values;
    }
};

// A table: an object whose member names are the map's keys. The writer
// orders the members; the map's own order plays no part in the bytes.
template <typename Value>
struct TrustedUnifiedCoding<std::map<std::string, Value>> {
    static Json encode(const std::map<std::string, Value>& values) {
        Json object = Json::object();
        for (const auto& [key, value] : values) object[key] = TrustedUnifiedCoding<Value>::encode(value);
        return object;
    }
    static std::map<std::string, Value> decode(const JsonView& view) {
        unified_coding_detail::requireObject(view);
        std::map<std::string, Value> values;
        for (const auto& [key, member] : view.members()) {
            values.emplace(std::string(key), TrustedUnifiedCoding<Value>::decode(member));
        }
        return values;
    }
};

template <TrustedUnifiedRecord T>
struct TrustedUnifiedCoding<T> {
    static Json encode(const T& value) {
        Json object = Json::object();
        std::apply(
            [&](const auto&... row) {
                (
                    [&] {
                        const auto& member = value.*(row.member);
                        using Member = std::remove_cvref_t<decltype(member)>;
                        if constexpr (unified_coding_detail::IsOptional<Member>::value) {
                            if (member) {
                                object[std::string(row.key)] =
                                    TrustedUnifiedCoding<typename Member::value_type>::encode(*member);
                            } else if (row.writesNullWhenAbsent) {
                                object[std::string(row.key)] = nullptr;
                            }
                        } else {
                            object[std::string(row.key)] = TrustedUnifiedCoding<Member>::encode(member);
                        }
                    }(),
                    ...);
            },
            T::unifiedFields());
        return object;
    }

    static T decode(const JsonView& view) {
        unified_coding_detail::requireObject(view);
        return std::apply(
            [&](const auto&... row) { return T{unified_coding_detail::decodeMember(view, row)...}; },
            T::unifiedFields());
    }
};

}  // namespace orvel::trusted_core_service
