#include "Platform/XPC/XpcMessageCodec.hpp"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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
    encode(dictionary, out);
    return out;
}

void XpcMessageCodec::encode(const XpcDictionary& dictionary, Bytes& out) {
    out.clear();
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
}

void XpcMessageCodec::decode(ByteView bytes, XpcDictionary& into, const XpcDecodeLimits& limits) {
    if (!isWellFormed(bytes, limits)) {
        // Throws the refusal `decode` names; `into` is not touched.
        into = decode(bytes, limits);
        return;
    }
    decodeWellFormed(bytes, into, limits);
}

void XpcMessageCodec::decode(ByteView bytes, XpcDictionary& into, const XpcDecodeLimits& limits,
                             const XpcDecodeLimits& checked) {
    // Well formed under limits no looser than these is well formed under these.
    if (checked.maximumEntries <= limits.maximumEntries && checked.maximumBytes <= limits.maximumBytes) {
        decodeWellFormed(bytes, into, limits);
        return;
    }
    decode(bytes, into, limits);
}

void XpcMessageCodec::decodeWellFormed(ByteView bytes, XpcDictionary& into, const XpcDecodeLimits& limits) {
    auto& entries = into.entries_;
    // Well formed, so nothing below can fail. First: does the layout match?
    bool sameLayout = true;
    {
        Reader reader(bytes);
        const std::uint64_t count = reader.readBE(4);
        sameLayout = count == entries.size();
        for (std::uint64_t i = 0; sameLayout && i < count; ++i) {
            const ByteView key = reader.take(reader.readBE(2));
            const auto tag = static_cast<std::uint8_t>(reader.readBE(1));
            auto& entry = entries[i];
            sameLayout = std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) == entry.first &&
                         tag == static_cast<std::uint8_t>(typeOf(entry.second));
            if (tag == static_cast<std::uint8_t>(XpcType::uint64)) {
                reader.take(8);
            } else {
                reader.take(reader.readBE(4));
            }
        }
    }
    if (!sameLayout) {
        into = decode(bytes, limits);
        return;
    }
    Reader reader(bytes);
    const std::uint64_t count = reader.readBE(4);
    for (std::uint64_t i = 0; i < count; ++i) {
        reader.take(reader.readBE(2));
        const auto tag = reader.readBE(1);
        auto& value = entries[i].second;
        if (tag == static_cast<std::uint8_t>(XpcType::uint64)) {
            value = reader.readBE(8);
        } else {
            const ByteView data = reader.take(reader.readBE(4));
            std::get<Bytes>(value).assign(data.begin(), data.end());
        }
    }
}

XpcDictionary XpcMessageCodec::decode(ByteView bytes, const XpcDecodeLimits& limits) {
    if (isWellFormed(bytes, limits)) {
        // Nothing below can fail: the entries are built straight from the
        // bytes, without looking keys up again.
        XpcDictionary dictionary;
        auto& entries = dictionary.entries_;
        Reader reader(bytes);
        const std::uint64_t count = reader.readBE(4);
        entries.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            const ByteView key = reader.take(reader.readBE(2));
            std::string name(reinterpret_cast<const char*>(key.data()), key.size());
            if (reader.readBE(1) == static_cast<std::uint8_t>(XpcType::uint64)) {
                entries.emplace_back(std::move(name), XpcValue(reader.readBE(8)));
            } else {
                const ByteView data = reader.take(reader.readBE(4));
                entries.emplace_back(std::move(name), XpcValue(Bytes(data.begin(), data.end())));
            }
        }
        return dictionary;
    }
    // Refused: the checks below name the reason.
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

namespace {

// A key already checked, for the duplicate test: its length, its first
// eight bytes as one word and where it lies, so that two keys are compared
// byte by byte only when length and first word agree.
struct SeenKey {
    std::uint64_t head;
    std::size_t offset;
    std::size_t length;
};

// The first eight bytes of `key` as one word, and whether the key holds a
// NUL byte: the bytes of the word are looked at once for both.
std::uint64_t keyHead(const std::uint8_t* key, std::size_t length, bool& holdsNul) noexcept {
    std::uint64_t head = 0;
    bool nul = false;
    const std::size_t first = length < 8 ? length : 8;
    for (std::size_t i = 0; i < first; ++i) {
        nul |= key[i] == 0;
        head = (head << 8) | key[i];
    }
    if (!nul && length > 8) nul = std::memchr(key + 8, 0, length - 8) != nullptr;
    holdsNul = nul;
    return head;
}

// Keys of one message are checked for duplicates against this many without
// an allocation; a message with more spills to the heap.
constexpr std::size_t inlineSeenKeys = 64;

}  // namespace

bool XpcMessageCodec::isWellFormed(ByteView bytes, const XpcDecodeLimits& limits) noexcept {
    if (bytes.size() > limits.maximumBytes) return false;
    std::size_t offset = 0;
    const auto readBE = [&](std::size_t width, std::uint64_t& value) {
        if (bytes.size() - offset < width) return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
        offset += width;
        return true;
    };
    std::uint64_t count = 0;
    if (!readBE(4, count) || count > limits.maximumEntries) return false;
    // An entry takes at least a key length, a one-byte key, a tag and a
    // value length: a count the bytes cannot hold is refused here, before
    // anything is sized by it, as the walk below would refuse it.
    constexpr std::size_t leastEntryBytes = 2 + 1 + 1 + 4;
    if (count > (bytes.size() - offset) / leastEntryBytes) return false;
    std::array<SeenKey, inlineSeenKeys> inlineSeen;
    std::vector<SeenKey> spilled;
    SeenKey* seen = inlineSeen.data();
    if (count > inlineSeenKeys) {
        try {
            spilled.resize(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc&) {
            return false;
        }
        seen = spilled.data();
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t keyLength = 0;
        if (!readBE(2, keyLength) || bytes.size() - offset < keyLength) return false;
        const std::uint8_t* keyBytes = bytes.data() + offset;
        const std::string_view key(reinterpret_cast<const char*>(keyBytes), keyLength);
        offset += keyLength;
        if (key.empty() || key.size() > XpcDictionary::maximumKeyBytes) return false;
        bool holdsNul = false;
        const std::uint64_t head = keyHead(keyBytes, key.size(), holdsNul);
        if (holdsNul) return false;
        // Duplicates: against every key already checked.
        const SeenKey current{head, static_cast<std::size_t>(keyBytes - bytes.data()), key.size()};
        for (std::uint64_t j = 0; j < i; ++j) {
            const SeenKey& earlier = seen[j];
            // Length and first word compared together, without a branch
            // between them: most pairs differ in one or the other.
            const bool sameStart = ((earlier.length ^ current.length) | (earlier.head ^ current.head)) == 0;
            if (sameStart && (current.length <= 8 || std::memcmp(bytes.data() + earlier.offset + 8, keyBytes + 8,
                                                                 current.length - 8) == 0)) {
                return false;
            }
        }
        seen[i] = current;
        std::uint64_t tag = 0;
        if (!readBE(1, tag)) return false;
        if (tag == static_cast<std::uint8_t>(XpcType::uint64)) {
            std::uint64_t ignored = 0;
            if (!readBE(8, ignored)) return false;
        } else if (tag == static_cast<std::uint8_t>(XpcType::data)) {
            std::uint64_t length = 0;
            if (!readBE(4, length) || bytes.size() - offset < length) return false;
            offset += length;
        } else {
            return false;
        }
    }
    return offset == bytes.size();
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
