#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::trusted_core_service {

// The one canonical JSON encoder of the migration records: object keys sorted
// at every depth in the platform encoder's sorted-keys order, "/" written as
// it is, no white space and no trailing newline; integers in decimal, byte
// strings as standard padded Base64. Made once per process and never changed.
class TrustedCompatibilityMigrationEncoder final {
public:
    TrustedCompatibilityMigrationEncoder(const TrustedCompatibilityMigrationEncoder&) = delete;
    TrustedCompatibilityMigrationEncoder& operator=(const TrustedCompatibilityMigrationEncoder&) = delete;

    // The UTF-8 bytes of `value`; throws platform::json::JsonError when the
    // writer refuses a value (nothing partial is returned).
    std::string encode(const CompatibilityJson& value) const;
    const platform::json::CanonicalJsonOptions& options() const noexcept { return options_; }

private:
    friend struct TrustedCompatibilityMigrationCanonical;
    TrustedCompatibilityMigrationEncoder();

    platform::json::CanonicalJsonOptions options_;
};

struct TrustedCompatibilityMigrationCanonical {
    TrustedCompatibilityMigrationCanonical() = delete;

    // The process's encoder, made on first use under a once-guard.
    static const TrustedCompatibilityMigrationEncoder& encoder();

    // The canonical bytes of a record (or any coded value); the encoder's
    // error passes through unchanged.
    template <typename T>
    static std::string data(const T& value) {
        return encoder().encode(TrustedCompatibilityCoding<T>::encode(value));
    }

    // Reads one JSON text strictly (no repeated key, one value) and decodes it
    // by shape; throws platform::json::JsonError.
    template <typename T>
    static T decode(std::string_view bytes) {
        const CompatibilityJson value = platform::json::parseStrict(bytes);
        return TrustedCompatibilityCoding<T>::decode(CompatibilityJsonView(value));
    }

    // SHA-256 of the bytes as 64 lowercase hexadecimal characters, without
    // any domain prefix.
    static std::string digest(std::string_view bytes);

    // Appends the canonical bytes of a flat record (every member a text, an
    // integer or an enumeration) to `out` without building a JSON value: the
    // same bytes as `data`, written with the encoder's own key order and
    // string quoting. For records written many times in a row.
    template <typename T>
    static void appendFlat(const T& value, std::string& out);

private:
    static void appendText(std::string_view text, std::string& out);
    // The indices of `keys` in the encoder's key order.
    template <std::size_t N>
    static std::array<std::size_t, N> sortedKeyOrder(const std::array<std::string_view, N>& keys);
};

namespace compatibility_canonical_detail {

template <typename T>
inline constexpr bool isFlatMember =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> || TrustedCompatibilityEnumeration<T>;

}  // namespace compatibility_canonical_detail

template <std::size_t N>
std::array<std::size_t, N> TrustedCompatibilityMigrationCanonical::sortedKeyOrder(
    const std::array<std::string_view, N>& keys) {
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    const auto keyOrder = encoder().options().keyOrder;
    for (std::size_t i = 1; i < N; ++i) {
        for (std::size_t j = i; j > 0 && platform::json::keyLess(keys[order[j]], keys[order[j - 1]], keyOrder); --j) {
            std::swap(order[j], order[j - 1]);
        }
    }
    return order;
}

template <typename T>
void TrustedCompatibilityMigrationCanonical::appendFlat(const T& value, std::string& out) {
    constexpr auto fields = T::compatibilityFields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    static const auto order = std::apply(
        [](const auto&... row) { return sortedKeyOrder(std::array<std::string_view, count>{row.key...}); }, fields);
    static const auto quotedKeys = std::apply(
        [](const auto&... row) {
            return std::array<std::string, count>{platform::json::quoteString(row.key, encoder().options())...};
        },
        fields);
    out.push_back('{');
    for (std::size_t position = 0; position < count; ++position) {
        if (position > 0) out.push_back(',');
        const std::size_t wanted = order[position];
        out.append(quotedKeys[wanted]);
        out.push_back(':');
        std::size_t index = 0;
        std::apply(
            [&](const auto&... row) {
                (
                    [&] {
                        if (index++ != wanted) return;
                        const auto& member = value.*(row.member);
                        using Member = std::remove_cvref_t<decltype(member)>;
                        static_assert(compatibility_canonical_detail::isFlatMember<Member>,
                                      "appendFlat writes texts, integers and enumerations only");
                        if constexpr (std::is_same_v<Member, std::string> || std::is_same_v<Member, std::string_view>) {
                            appendText(member, out);
                        } else if constexpr (TrustedCompatibilityEnumeration<Member>) {
                            appendText(rawValue(member), out);
                        } else {
                            char digits[24];
                            const auto result = std::to_chars(digits, digits + sizeof digits, member);
                            out.append(digits, result.ptr);
                        }
                    }(),
                    ...);
            },
            fields);
    }
    out.push_back('}');
}

}  // namespace orvel::trusted_core_service
