#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace orvel::trusted_ipc {

// The raw texts of an enumeration whose cases carry fixed texts: specialise
// with `static constexpr std::array<std::pair<E, std::string_view>, N> cases`
// listing every case in declaration order.
template <typename E>
struct TrustedRawTextCases;

template <typename E>
concept TrustedRawTextEnumeration = requires { TrustedRawTextCases<E>::cases; };

// The case's raw text.
template <TrustedRawTextEnumeration E>
constexpr std::string_view rawValue(E value) noexcept {
    for (const auto& [c, raw] : TrustedRawTextCases<E>::cases) {
        if (c == value) return raw;
    }
    return {};
}

// The case named by a raw text; nothing for an unrecognised text.
template <TrustedRawTextEnumeration E>
constexpr std::optional<E> fromRawValue(std::string_view text) noexcept {
    for (const auto& [c, raw] : TrustedRawTextCases<E>::cases) {
        if (raw == text) return c;
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <TrustedRawTextEnumeration E>
constexpr auto allCases() noexcept {
    constexpr auto& cases = TrustedRawTextCases<E>::cases;
    std::array<E, cases.size()> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = cases[i].first;
    return all;
}

}  // namespace orvel::trusted_ipc
