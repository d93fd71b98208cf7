#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::platform::crypto {

// A 128-bit UUID. `random` makes a version 4, variant 1 UUID.
class Uuid {
public:
    static Uuid random(RandomSource& source);
    // Accepts the 8-4-4-4-12 hexadecimal form in either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);
    static Uuid fromBytes(const std::array<std::uint8_t, 16>& bytes) { return Uuid(bytes); }

    std::string lowercase() const;  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
    std::string uppercase() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, 16> bytes_;
};

}  // namespace orvel::platform::crypto
