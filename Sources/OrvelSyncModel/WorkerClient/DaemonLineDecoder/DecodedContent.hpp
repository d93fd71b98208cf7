#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// A file's bytes as they are decoded, in an anonymous mapping that grows in
// place, so that growing never copies the bytes nor holds them twice, as a
// vector's growth does. They are handed over as a vector a slice at a time,
// each slice's memory given back as soon as it is copied, so a file is held
// about once throughout.
class DecodedContent {
public:
    DecodedContent() = default;
    ~DecodedContent();
    DecodedContent(const DecodedContent&) = delete;
    DecodedContent& operator=(const DecodedContent&) = delete;

    // Throws std::bad_alloc when the mapping cannot grow.
    void append(platform::crypto::ByteView bytes);
    platform::crypto::ByteView view() const { return {data_, size_}; }
    // The bytes as a vector; nothing is held here afterwards.
    platform::crypto::Bytes release();
    // Lets the bytes go.
    void clear();

private:

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace orvel::sync_model
