#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/XPC/XpcDictionary.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

namespace orvel::platform::xpc {

// Cuts a byte stream into messages: each a u32 big-endian length followed by
// that many bytes of an encoded dictionary. A length above the maximum is
// refused as soon as its four bytes are in, before anything is reserved for
// it; after a refusal the reader stays refused (a stream cannot be
// resynchronised).
class XpcMessageReader {
public:
    static constexpr std::size_t defaultMaximumMessageBytes = std::size_t{1} << 20;

    explicit XpcMessageReader(std::size_t maximumMessageBytes = defaultMaximumMessageBytes,
                              XpcDecodeLimits limits = {});

    // Appends received bytes. Throws XpcError(overLimit) when a complete
    // length prefix announces more than the maximum.
    void append(ByteView bytes);

    // The next complete message's encoded dictionary (without its length
    // prefix), or nothing while more bytes are needed. The view stays valid
    // until the next call of any member. Throws XpcError(overLimit) for an
    // over-long announced length.
    std::optional<ByteView> nextEncoded();

    // The next complete message decoded with the reader's limits; throws the
    // decoder's XpcError for a malformed one.
    std::optional<XpcDictionary> next();

    // Bytes held that do not yet form a whole message.
    std::size_t bufferedBytes() const noexcept;
    std::size_t maximumMessageBytes() const noexcept { return maximumMessageBytes_; }
    // Space to read straight into: at least `minimum` bytes (more when the
    // message being received needs more), to be committed with `commit` after
    // the read. Throws XpcError(overLimit) once the reader is refused.
    std::uint8_t* prepare(std::size_t minimum);
    // The room behind the pointer the last `prepare` returned.
    std::size_t preparedBytes() const noexcept;
    // Takes `count` bytes read into the prepared space (at most
    // `preparedBytes()`). Throws XpcError(overLimit), like `append`, when a
    // complete length prefix announces more than the maximum.
    void commit(std::size_t count);
    // Whether an over-long length was seen; a refused reader takes nothing more.
    bool isRefused() const noexcept { return refused_; }

private:
    // Refuses (for good) the complete length prefix at the front when it is over the maximum.
    void checkPrefix();

    std::size_t maximumMessageBytes_;
    XpcDecodeLimits limits_;
    Bytes buffer_;
    std::size_t start_ = 0;  // first unconsumed byte
    std::size_t end_ = 0;    // one past the last received byte
    bool refused_ = false;
};

}  // namespace orvel::platform::xpc
