#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto {

struct Sha256Digest {
    static constexpr std::size_t size = 32;
    std::array<std::uint8_t, size> bytes{};

    std::string hex() const;  // 64 lowercase hexadecimal characters
    ByteView view() const { return {bytes.data(), bytes.size()}; }
    friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;
};

// Incremental SHA-256. Not copyable (`copy` makes a second hasher at the same
// point); `finalize` may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // A hasher that has been fed what this one has, to go on from there
    // without feeding it again; not after `finalize`.
    Sha256 copy() const;

    Sha256& update(ByteView bytes);
    Sha256& update(std::string_view text) { return update(bytesOf(text)); }
    Sha256Digest finalize();

    static Sha256Digest hash(ByteView bytes);
    static Sha256Digest hash(std::string_view text) { return hash(bytesOf(text)); }
    static std::string hex(ByteView bytes) { return hash(bytes).hex(); }
    static std::string hex(std::string_view text) { return hash(text).hex(); }
    // The digest of `parts` one after another, as a hasher fed each in turn
    // would give; cheaper than a hasher when many small inputs are hashed in a
    // row, since it reuses one digest context per thread.
    static Sha256Digest hashParts(std::initializer_list<ByteView> parts);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvel::platform::crypto
