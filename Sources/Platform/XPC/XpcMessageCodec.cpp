#include "Platform/XPC/XpcMessageCodec.hpp"

#include <string>
#include <unordered_set>

namespace orvel::platform::xpc {

namespace {

void putBE(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    std::uint64_t readBE(std::size_t width) {
        need(width);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes_[offset_ + i];
        offset_ += width;
        return v;
    }
    ByteView take(std::size_t count) {
        need(count);
        ByteView view = bytes_.subspan(offset_, count);
        offset_ += count;
        return view;
    }
    bool atEnd() const { return offset_ == bytes_.size(); }

private:
    void need(std::size_t count) const {
        if (bytes_.size() - offset_ < count) throw XpcError(XpcError::Case::truncated, "");
    }
    ByteView bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

Bytes XpcMessageCodec::encode(const XpcDictionary& dictionary) {
    Bytes out;
    putBE(out, dictionary.count(), 4);
    dictionary.visit([&](std::string_view key, const XpcValue& value) {
        putBE(out, key.size(), 2);
        out.insert(out.end(), key.begin(), key.end());
        if (const auto* n = std::get_if<std::uint64_t>(&value)) {
            out.push_back(static_cast<std::uint8_t>(XpcType::uint64));
            putBE(out, *n, 8);
        } else {
            const Bytes& data = std::get<Bytes>(value);
            if (data.size() > 0xffffffffULL) throw XpcError(XpcError::Case::overLimit, "data value");
            out.push_back(static_cast<std::uint8_t>(XpcType::data));
            putBE(out, data.size(), 4);
            out.insert(out.end(), data.begin(), data.end());
        }
        return true;
    });
    return out;
}

XpcDictionary XpcMessageCodec::decode(ByteView bytes, const XpcDecodeLimits& limits) {
    if (bytes.size() > limits.maximumBytes) throw XpcError(XpcError::Case::overLimit, "message bytes");
    Reader reader(bytes);
    const std::uint64_t count = reader.readBE(4);
    if (count > limits.maximumEntries) throw XpcError(XpcError::Case::overLimit, "entry count");
    XpcDictionary dictionary;
    std::unordered_set<std::string> seen;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t keyLength = reader.readBE(2);
        ByteView keyBytes = reader.take(keyLength);
        std::string key(keyBytes.begin(), keyBytes.end());
        if (!seen.insert(key).second) throw XpcError(XpcError::Case::duplicateKey, key);
        const auto tag = reader.readBE(1);
        if (tag == static_cast<std::uint8_t>(XpcType::uint64)) {
            dictionary.setUInt64(key, reader.readBE(8));
        } else if (tag == static_cast<std::uint8_t>(XpcType::data)) {
            const std::size_t length = reader.readBE(4);
            dictionary.setData(key, reader.take(length));
        } else {
            throw XpcError(XpcError::Case::unknownType, key);
        }
    }
    if (!reader.atEnd()) throw XpcError(XpcError::Case::trailingBytes, "");
    return dictionary;
}

Bytes XpcMessageCodec::frameMessage(const XpcDictionary& dictionary) {
    Bytes body = encode(dictionary);
    if (body.size() > 0xffffffffULL) throw XpcError(XpcError::Case::overLimit, "message bytes");
    Bytes out;
    out.reserve(body.size() + 4);
    putBE(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::uint32_t XpcMessageCodec::messageLength(ByteView header) {
    if (header.size() < 4) throw XpcError(XpcError::Case::truncated, "length prefix");
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
           std::uint32_t{header[3]};
}

}  // namespace orvel::platform::xpc
