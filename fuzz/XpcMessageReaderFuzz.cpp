// Feeds an arbitrary byte stream to the message reader of the service
// connections, in chunk sizes taken from the input, alternating between
// appending and reading into prepared space. A plain walk over the same
// stream says which messages must come out and where an over-long length must
// stop the reader for good. Every message the decoder accepts must encode to
// its very bytes and decode back to an equal dictionary, and the quick
// well-formedness check must agree with the decoder. The reader's buffer may
// never grow past one whole allowed message and one chunk.
//
// Input: [maximum][4 chunk sizes][entry limit][stream...]

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/XPC/XpcMessageCodec.hpp"
#include "Platform/XPC/XpcMessageReader.hpp"

namespace {

using namespace orvel::platform::xpc;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_xpc_message_reader: %s\n", what);
    std::abort();
}

constexpr std::size_t headerBytes = 6;

struct Expected {
    std::vector<Bytes> messages;
    bool refused = false;
};

// The messages of `stream` by a direct walk, stopping at an over-long length
// or at the first incomplete message.
Expected walk(ByteView stream, std::size_t maximum) {
    Expected expected;
    std::size_t offset = 0;
    while (stream.size() - offset >= 4) {
        const std::uint32_t length = XpcMessageCodec::messageLength(stream.subspan(offset, 4));
        if (length > maximum) {
            expected.refused = true;
            break;
        }
        if (stream.size() - offset - 4 < length) break;
        expected.messages.emplace_back(stream.begin() + offset + 4, stream.begin() + offset + 4 + length);
        offset += 4 + length;
    }
    return expected;
}

void checkMessage(ByteView encoded, const XpcDecodeLimits& limits) {
    std::optional<XpcDictionary> decoded;
    try {
        decoded = XpcMessageCodec::decode(encoded, limits);
    } catch (const XpcError&) {
    }
    if (XpcMessageCodec::isWellFormed(encoded, limits) != decoded.has_value()) {
        finding("the well-formedness check and the decoder disagree");
    }
    if (!decoded) return;
    const Bytes again = XpcMessageCodec::encode(*decoded);
    if (again.size() != encoded.size() || !std::equal(again.begin(), again.end(), encoded.begin())) {
        finding("an accepted message does not encode to its own bytes");
    }
    if (!(XpcMessageCodec::decode(again, limits) == *decoded)) finding("decode(encode(x)) differs from x");
    const Bytes framed = XpcMessageCodec::frameMessage(*decoded);
    if (XpcMessageCodec::messageLength(framed) != encoded.size()) finding("the frame announces another length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < headerBytes) return 0;
    const std::size_t maximum = 8 + std::size_t{data[0]} * 4;  // 8 to 1028 bytes
    std::size_t chunks[4];
    for (int i = 0; i < 4; ++i) chunks[i] = std::size_t{data[1 + i]} + 1;  // 1 to 256 bytes
    XpcDecodeLimits limits;
    limits.maximumEntries = (data[5] % 65);
    limits.maximumBytes = maximum;
    const ByteView stream(data + headerBytes, size - headerBytes);

    const Expected expected = walk(stream, maximum);
    XpcMessageReader reader(maximum, limits);
    std::vector<Bytes> received;
    bool refused = false;
    std::size_t offset = 0;
    std::size_t turn = 0;
    try {
        while (offset < stream.size()) {
            const std::size_t chunk = std::min(chunks[turn % 4], stream.size() - offset);
            const ByteView piece = stream.subspan(offset, chunk);
            if (chunks[turn % 4] % 2 == 0) {
                reader.append(piece);
            } else {
                std::uint8_t* space = reader.prepare(chunk);
                if (reader.preparedBytes() < chunk) finding("prepare gave less room than asked for");
                std::memcpy(space, piece.data(), chunk);
                reader.commit(chunk);
            }
            offset += chunk;
            ++turn;
            if (reader.bufferedBytes() + reader.preparedBytes() > 4 + maximum + 256) {
                finding("the buffer grew past one allowed message and one chunk");
            }
            while (const auto encoded = reader.nextEncoded()) {
                received.emplace_back(encoded->begin(), encoded->end());
                checkMessage(*encoded, limits);
            }
        }
    } catch (const XpcError& error) {
        if (error.errorCase() != XpcError::Case::overLimit) finding("the reader failed other than over-limit");
        refused = true;
    }
    if (refused != expected.refused || refused != reader.isRefused()) finding("refusal differs from the walk");
    if (received != expected.messages) finding("messages differ from the walk");
    if (refused) {
        // Refused for good.
        try {
            reader.append(ByteView(data, 1));
            finding("a refused reader took more bytes");
        } catch (const XpcError&) {
        }
    }
    return 0;
}
