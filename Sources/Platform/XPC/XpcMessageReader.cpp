#include "Platform/XPC/XpcMessageReader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvel::platform::xpc {

namespace {

constexpr std::size_t prefixBytes = 4;

}  // namespace

XpcMessageReader::XpcMessageReader(std::size_t maximumMessageBytes, XpcDecodeLimits limits)
    : maximumMessageBytes_(maximumMessageBytes), limits_(limits) {}

std::size_t XpcMessageReader::bufferedBytes() const noexcept { return end_ - start_; }

std::size_t XpcMessageReader::preparedBytes() const noexcept { return buffer_.size() - end_; }

void XpcMessageReader::checkPrefix() {
    if (refused_) throw XpcError(XpcError::Case::overLimit, "message stream refused");
    if (end_ - start_ < prefixBytes) return;
    const std::uint32_t length = XpcMessageCodec::messageLength(ByteView(buffer_.data() + start_, prefixBytes));
    if (length > maximumMessageBytes_) {
        refused_ = true;
        throw XpcError(XpcError::Case::overLimit,
                       "message of " + std::to_string(length) + " bytes, at most " +
                           std::to_string(maximumMessageBytes_) + " allowed");
    }
}

std::uint8_t* XpcMessageReader::prepare(std::size_t minimum) {
    checkPrefix();
    if (start_ == end_) start_ = end_ = 0;
    std::size_t wanted = std::max<std::size_t>(minimum, 1);
    const std::size_t held = end_ - start_;
    if (held >= prefixBytes) {
        // The rest of a message whose length has been checked: room for all
        // of it, so a large message arrives in as few reads as possible.
        const std::size_t whole =
            prefixBytes + XpcMessageCodec::messageLength(ByteView(buffer_.data() + start_, prefixBytes));
        if (whole > held) wanted = std::max(wanted, whole - held);
    }
    if (buffer_.size() - end_ < wanted) {
        if (start_ > 0) {
            // Move the partial message to the front instead of growing.
            std::memmove(buffer_.data(), buffer_.data() + start_, held);
            start_ = 0;
            end_ = held;
        }
        if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
    }
    return buffer_.data() + end_;
}

void XpcMessageReader::commit(std::size_t count) {
    if (refused_) throw XpcError(XpcError::Case::overLimit, "message stream refused");
    end_ += std::min(count, buffer_.size() - end_);
    checkPrefix();
}

void XpcMessageReader::append(ByteView bytes) {
    if (bytes.empty()) {
        checkPrefix();
        return;
    }
    std::uint8_t* space = prepare(bytes.size());
    std::memcpy(space, bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<ByteView> XpcMessageReader::nextEncoded() {
    checkPrefix();
    const std::size_t held = end_ - start_;
    if (held < prefixBytes) return std::nullopt;
    const std::size_t length = XpcMessageCodec::messageLength(ByteView(buffer_.data() + start_, prefixBytes));
    if (held - prefixBytes < length) return std::nullopt;
    const ByteView message(buffer_.data() + start_ + prefixBytes, length);
    start_ += prefixBytes + length;
    // The bytes stay where they are until the next call, so the view lives on.
    if (start_ == end_) start_ = end_ = 0;
    return message;
}

std::optional<XpcDictionary> XpcMessageReader::next() {
    const auto encoded = nextEncoded();
    if (!encoded) return std::nullopt;
    return XpcMessageCodec::decode(*encoded, limits_);
}

}  // namespace orvel::platform::xpc
