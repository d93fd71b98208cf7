#pragma once

#include <cstddef>
#include <functional>
#include <ranges>

namespace orvel::trusted_ipc {

// The hash of a grant value from its fields in declaration order: each field
// by its own std::hash, or element by element for a set or list of values.
// Equal values give equal hashes; the order of the fields counts.
struct TrustedValueHash {
    TrustedValueHash() = delete;

    template <typename... Fields>
    static std::size_t of(const Fields&... fields) noexcept {
        std::size_t seed = 0;
        (mix(seed, one(fields)), ...);
        return seed;
    }

private:
    static void mix(std::size_t& seed, std::size_t value) noexcept {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }

    template <typename T>
    static std::size_t one(const T& value) noexcept {
        if constexpr (requires { std::hash<T>{}(value); }) {
            return std::hash<T>{}(value);
        } else {
            static_assert(std::ranges::range<T>, "a field needs std::hash or must be a range of hashable values");
            std::size_t seed = 0;
            for (const auto& element : value) mix(seed, one(element));
            return seed;
        }
    }
};

}  // namespace orvel::trusted_ipc
