#include "Platform/Crypto/RandomSource.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::platform::crypto {

Bytes RandomSource::bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

void SystemRandomSource::fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            throw CryptoError(CryptoError::Case::randomUnavailable, std::string("getrandom: ") + std::strerror(error));
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

SeededRandomSource::SeededRandomSource(std::uint64_t seed) : seed_(seed) {}

// Block n of the stream is SHA-256(seed || n), both as 8 big-endian bytes.
// Every call starts on a fresh block, so the output depends on the seed and
// on the sizes of the calls made so far, nothing else.
void SeededRandomSource::fill(std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    std::array<std::uint8_t, 16> input{};
    for (int i = 0; i < 8; ++i) {
        input[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed_ >> (56 - 8 * i));
    }
    while (!out.empty()) {
        for (int i = 0; i < 8; ++i) {
            input[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
        }
        ++counter_;
        Sha256Digest block = Sha256::hash(ByteView(input));
        std::size_t take = std::min(out.size(), block.bytes.size());
        std::copy_n(block.bytes.begin(), take, out.begin());
        out = out.subspan(take);
    }
}

}  // namespace orvel::platform::crypto
