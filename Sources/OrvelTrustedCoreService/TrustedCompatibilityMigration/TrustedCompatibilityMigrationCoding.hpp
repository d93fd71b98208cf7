#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

// The JSON coding and the equality of the migration records, both driven by
// one field table per record, so that a key is spelled once for writing and
// reading and no field is forgotten by either side or by `==`.
//
// A record is an aggregate with a static `compatibilityFields()`: a tuple of
// rows, one per member in declaration order, each the member's JSON key and
// the member. Every member is always written (migration records have no
// optional field): texts as strings, integers as exact numbers, byte strings
// as standard padded Base64, enumerations as their raw texts, lists as arrays
// and nested records as objects; the canonical writer orders the keys.
//
// Reading checks shape only: every key present with a value of its type (a
// null is the wrong type), integers within their field's range and without a
// fraction, Base64 strict, enumeration texts exact. Unknown keys are ignored.
// Every refusal is a platform::json::JsonError naming the offending value.
//
// Equality compares every member; texts by canonical equivalence
// (TrustedCompatibilityTextEquivalence), byte strings by content.
namespace orvel::trusted_core_service {

using CompatibilityJson = nlohmann::json;
using CompatibilityJsonView = platform::json::JsonView;

template <typename Record, typename Member>
struct TrustedCompatibilityField {
    std::string_view key;
    Member Record::*member;
};

template <typename Record, typename Member>
constexpr TrustedCompatibilityField<Record, Member> compatibilityField(std::string_view key, Member Record::*member) {
    return {key, member};
}

// One specialisation per coded type: `static CompatibilityJson encode(const T&)`,
// `static T decode(const CompatibilityJsonView&)`, `static bool equal(const T&, const T&)`.
template <typename T>
struct TrustedCompatibilityCoding;

// The raw texts of an enumeration, indexed by case: `static constexpr
// std::array<std::string_view, N> texts`.
template <typename E>
struct TrustedCompatibilityEnumTexts;

template <typename T>
concept TrustedCompatibilityRecord = requires { T::compatibilityFields(); };

template <typename E>
concept TrustedCompatibilityEnumeration = std::is_enum_v<E> && requires { TrustedCompatibilityEnumTexts<E>::texts; };

// The raw text of a case, and the case whose raw text is exactly `raw` (byte
// for byte, letter case included), or nothing.
template <TrustedCompatibilityEnumeration E>
std::string_view rawValue(E value) {
    return TrustedCompatibilityEnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

template <TrustedCompatibilityEnumeration E>
std::optional<E> fromRawValue(std::string_view raw) {
    const auto& texts = TrustedCompatibilityEnumTexts<E>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Every case in declaration order.
template <TrustedCompatibilityEnumeration E>
const auto& allCases() {
    static const auto cases = [] {
        std::array<E, TrustedCompatibilityEnumTexts<E>::texts.size()> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<E>(i);
        return all;
    }();
    return cases;
}

template <typename T>
bool compatibilityEqual(const T& a, const T& b) {
    return TrustedCompatibilityCoding<T>::equal(a, b);
}

namespace compatibility_coding_detail {

inline void requireObject(const CompatibilityJsonView& view) {
    if (!view.isObject()) view.fail(platform::json::JsonError::Case::wrongType, "expected an object");
}

inline bool textsEqual(const std::string& a, const std::string& b) {
    return TrustedCompatibilityTextEquivalence::equal(a, b);
}

inline bool optionalTextsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || textsEqual(*a, *b));
}

}  // namespace compatibility_coding_detail

template <>
struct TrustedCompatibilityCoding<std::string> {
    static CompatibilityJson encode(const std::string& value) { return value; }
    static std::string decode(const CompatibilityJsonView& view) { return view.asString(); }
    static bool equal(const std::string& a, const std::string& b) {
        return compatibility_coding_detail::textsEqual(a, b);
    }
};

// A text borrowed for writing only: records that are written and never read
// (the timestamp-fidelity elements) hold their texts this way.
template <>
struct TrustedCompatibilityCoding<std::string_view> {
    static CompatibilityJson encode(std::string_view value) { return value; }
    static bool equal(std::string_view a, std::string_view b) { return TrustedCompatibilityTextEquivalence::equal(a, b); }
};

template <>
struct TrustedCompatibilityCoding<std::int64_t> {
    static CompatibilityJson encode(std::int64_t value) { return value; }
    static std::int64_t decode(const CompatibilityJsonView& view) { return view.asInt64(); }
    static bool equal(std::int64_t a, std::int64_t b) { return a == b; }
};

template <>
struct TrustedCompatibilityCoding<std::uint64_t> {
    static CompatibilityJson encode(std::uint64_t value) { return value; }
    static std::uint64_t decode(const CompatibilityJsonView& view) { return view.asUInt64(); }
    static bool equal(std::uint64_t a, std::uint64_t b) { return a == b; }
};

template <>
struct TrustedCompatibilityCoding<std::uint32_t> {
    static CompatibilityJson encode(std::uint32_t value) { return static_cast<std::uint64_t>(value); }
    static std::uint32_t decode(const CompatibilityJsonView& view) {
        return static_cast<std::uint32_t>(view.asUInt64(UINT32_MAX));
    }
    static bool equal(std::uint32_t a, std::uint32_t b) { return a == b; }
};

template <>
struct TrustedCompatibilityCoding<platform::crypto::Bytes> {
    static CompatibilityJson encode(const platform::crypto::Bytes& value);
    // Strict standard padded Base64; anything else is refused as wrongType.
    static platform::crypto::Bytes decode(const CompatibilityJsonView& view);
    static bool equal(const platform::crypto::Bytes& a, const platform::crypto::Bytes& b) { return a == b; }
};

template <TrustedCompatibilityEnumeration E>
struct TrustedCompatibilityCoding<E> {
    static CompatibilityJson encode(E value) { return std::string(rawValue(value)); }
    static E decode(const CompatibilityJsonView& view) {
        const auto value = fromRawValue<E>(view.asString());
        if (!value) view.fail(platform::json::JsonError::Case::wrongType, "not one of the enumeration's texts");
        return *value;
    }
    static bool equal(E a, E b) { return a == b; }
};

template <typename Element>
struct TrustedCompatibilityCoding<std::vector<Element>> {
    static CompatibilityJson encode(const std::vector<Element>& values) {
        CompatibilityJson array = CompatibilityJson::array();
        for (const auto& value : values) array.push_back(TrustedCompatibilityCoding<Element>::encode(value));
        return array;
    }
    static std::vector<Element> decode(const CompatibilityJsonView& view) {
        if (!view.isArray()) view.fail(platform::json::JsonError::Case::wrongType, "expected an array");
        std::vector<Element> values;
        values.reserve(view.size());
        for (const auto& element : view.elements()) {
            values.push_back(TrustedCompatibilityCoding<Element>::decode(element));
        }
        return values;
    }
    static bool equal(const std::vector<Element>& a, const std::vector<Element>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!TrustedCompatibilityCoding<Element>::equal(a[i], b[i])) return false;
        }
        return true;
    }
};

// The records of the view store that migration records embed: coded as their
// own subsystem codes them, compared field by field with texts compared as
// texts.
template <>
struct TrustedCompatibilityCoding<trusted_core::TrustedSupportedNamespaceRecord> {
    using Value = trusted_core::TrustedSupportedNamespaceRecord;
    static CompatibilityJson encode(const Value& value) { return value.toJson(); }
    static Value decode(const CompatibilityJsonView& view) {
        compatibility_coding_detail::requireObject(view);
        return Value::fromJson(view);
    }
    static bool equal(const Value& a, const Value& b) {
        using compatibility_coding_detail::textsEqual;
        return a.version == b.version && textsEqual(a.path, b.path) && textsEqual(a.logicalID, b.logicalID) &&
               textsEqual(a.parentLogicalID, b.parentLogicalID) && a.kind == b.kind && a.byteCount == b.byteCount &&
               compatibility_coding_detail::optionalTextsEqual(a.contentSHA256, b.contentSHA256);
    }
};

template <typename Tag>
struct TrustedCompatibilityCoding<trusted_core::namespace_inventory_detail::Summary<Tag>> {
    using Value = trusted_core::namespace_inventory_detail::Summary<Tag>;
    static CompatibilityJson encode(const Value& value) { return value.toJson(); }
    static Value decode(const CompatibilityJsonView& view) {
        compatibility_coding_detail::requireObject(view);
        return Value::fromJson(view);
    }
    static bool equal(const Value& a, const Value& b) {
        return a.version == b.version && a.count == b.count &&
               compatibility_coding_detail::textsEqual(a.digest, b.digest);
    }
};

template <>
struct TrustedCompatibilityCoding<trusted_core::TrustedProjectionViewCoordinate> {
    using Value = trusted_core::TrustedProjectionViewCoordinate;
    static CompatibilityJson encode(const Value& value) { return value.toJson(); }
    static Value decode(const CompatibilityJsonView& view) {
        compatibility_coding_detail::requireObject(view);
        return Value::fromJson(view);
    }
    static bool equal(const Value& a, const Value& b) {
        using compatibility_coding_detail::textsEqual;
        return textsEqual(a.viewHash, b.viewHash) && textsEqual(a.generationID, b.generationID) &&
               textsEqual(a.routeHash, b.routeHash);
    }
};

template <TrustedCompatibilityRecord T>
struct TrustedCompatibilityCoding<T> {
    static CompatibilityJson encode(const T& value) {
        CompatibilityJson object = CompatibilityJson::object();
        std::apply(
            [&](const auto&... row) {
                ((object[row.key] =
                      TrustedCompatibilityCoding<std::remove_cvref_t<decltype(value.*(row.member))>>::encode(
                          value.*(row.member))),
                 ...);
            },
            T::compatibilityFields());
        return object;
    }

    static T decode(const CompatibilityJsonView& view) {
        compatibility_coding_detail::requireObject(view);
        return std::apply(
            [&](const auto&... row) {
                return T{TrustedCompatibilityCoding<std::remove_cvref_t<decltype(std::declval<T>().*(row.member))>>::
                             decode(view.at(row.key))...};
            },
            T::compatibilityFields());
    }

    static bool equal(const T& a, const T& b) {
        return std::apply(
            [&](const auto&... row) {
                return (TrustedCompatibilityCoding<std::remove_cvref_t<decltype(a.*(row.member))>>::equal(
                            a.*(row.member), b.*(row.member)) &&
                        ...);
            },
            T::compatibilityFields());
    }
};

}  // namespace orvel::trusted_core_service
