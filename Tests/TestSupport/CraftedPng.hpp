#pragma once

// PNG files written byte by byte, for tests, seeds and benchmarks that need
// an image whose header says something its pixels do not: a file of under a
// hundred bytes that asks whoever decodes it for far more memory than it
// holds. Header-only and free of test frameworks, so fuzz seed writers and
// benchmarks include it too.

#include <cstdint>
#include <string>

namespace orvel::test_support {

inline std::string pngBigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The CRC-32 of PNG chunks (ISO 3309, reflected, initial and final all-ones).
inline std::uint32_t pngCrc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One chunk: length, type, data and the CRC of type and data.
inline std::string pngChunk(const std::string& type, const std::string& data) {
    return pngBigEndian(static_cast<std::uint32_t>(data.size())) + type + data + pngBigEndian(pngCrc32(type + data));
}

// A well-formed PNG whose header announces width x height RGBA pixels of 8
// bits, followed by one small compressed block and the end.
inline std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    const std::string header = pngBigEndian(width) + pngBigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string deflated("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", deflated) +
           pngChunk("IEND", "");
}

}  // namespace orvel::test_support
