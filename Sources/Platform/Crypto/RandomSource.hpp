#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto {

// Where random bytes come from. Production code receives one by injection.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    Bytes bytes(std::size_t count);
};

// getrandom(2); throws CryptoError(randomUnavailable) if the kernel refuses.
class SystemRandomSource final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

// Deterministic bytes from a seed (SHA-256 in counter mode), for tests.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed);
    void fill(std::span<std::uint8_t> out) override;

private:
    std::mutex mutex_;
    std::uint64_t seed_;
    std::uint64_t counter_ = 0;
};

}  // namespace orvel::platform::crypto
