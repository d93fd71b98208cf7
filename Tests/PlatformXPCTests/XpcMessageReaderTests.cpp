/*
 * Feeds framed messages to XpcMessageReader in many cuts and checks what comes out, what stays
 * buffered and which error ends the stream. Messages are built by message() and framed by the
 * codec as a four-byte length followed by the body. Bytes go in by append(), or by prepare() and
 * then commit(), and whole messages are taken out with next() or nextEncoded() until nothing is
 * returned. Two limits are exercised: the reader's own bound on the announced length, and the
 * decoder's limits on the body.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/XPC/XpcMessageReader.hpp"

namespace orvel::platform::xpc {
namespace {

// Both the fill byte and the size depend on the arguments, so messages that were swapped, merged
// or cut wrongly do not compare equal.
XpcDictionary message(std::uint64_t n, std::size_t dataBytes) {
    XpcDictionary d;
    d.setUInt64("n", n);
    d.setData("data", Bytes(dataBytes, static_cast<std::uint8_t>(n)));
    return d;
}

// Big-endian, as the reader expects it: 1001 becomes 0, 0, 3, 233. Writing the prefix by hand lets
// a test announce a length with no body behind it.
Bytes readerLengthPrefix(std::uint32_t length) {
    return Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Only XpcError is caught; an exception of another type leaves this function and fails the test by
// itself.
XpcError::Case caseOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const XpcError& error) {
        return error.errorCase();
    }
    // ADD_FAILURE rather than FAIL, because FAIL returns without a value and cannot be used here.
    // The case returned next only satisfies the signature; the test has already failed.
    ADD_FAILURE() << "no error";
    return XpcError::Case::invalidKey;
}

TEST(XpcMessageReader, CutsAStreamIntoMessagesWhateverTheChunkSize) {
    std::vector<XpcDictionary> sent;
    Bytes stream;
    for (std::uint64_t i = 0; i < 5; ++i) {
        // Data sizes are 0, 37, 74, 111 and 148 bytes, so the stream also holds a message with
        // empty data.
        sent.push_back(message(i, i * 37));
        const Bytes framed = XpcMessageCodec::frameMessage(sent.back());
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // Chunks of 1 and 3 split the length prefix itself, 4 matches it exactly, and the last size
    // delivers all five messages in one append, so the inner loop has to drain more than one.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{64},
                              stream.size()}) {
        SCOPED_TRACE(chunk);
        XpcMessageReader reader;
        std::vector<XpcDictionary> received;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            reader.append(ByteView(stream).subspan(offset, std::min(chunk, stream.size() - offset)));
            while (auto next = reader.next()) received.push_back(std::move(*next));
        }
        EXPECT_EQ(received, sent);
        EXPECT_EQ(reader.bufferedBytes(), 0u);
        EXPECT_FALSE(reader.next());
    }
}

TEST(XpcMessageReader, ReportsHeldBytesOfAnIncompleteMessage) {
    const Bytes framed = XpcMessageCodec::frameMessage(message(1, 10));
    XpcMessageReader reader;
    reader.append(ByteView(framed).first(3));
    EXPECT_FALSE(reader.nextEncoded());
    EXPECT_EQ(reader.bufferedBytes(), 3u);
    // Three bytes are held and size - 4 are added, which leaves the message exactly one byte
    // short.
    reader.append(ByteView(framed).subspan(3, framed.size() - 4));
    EXPECT_FALSE(reader.nextEncoded());
    reader.append(ByteView(framed).last(1));
    const auto encoded = reader.nextEncoded();
    ASSERT_TRUE(encoded);
    // The encoded form is the body alone, without its four-byte prefix.
    EXPECT_EQ(Bytes(encoded->begin(), encoded->end()), Bytes(framed.begin() + 4, framed.end()));
    EXPECT_EQ(reader.bufferedBytes(), 0u);
}

TEST(XpcMessageReader, RefusesAnOverLongLengthForGoodBeforeReservingAnything) {
    struct Case {
        std::string label;
        std::function<void(XpcMessageReader&, const Bytes&)> feed;
    };
    const std::vector<Case> feeds = {
        {"append", [](XpcMessageReader& r, const Bytes& b) { r.append(b); }},
        {"prepare and commit",
         [](XpcMessageReader& r, const Bytes& b) {
             std::memcpy(r.prepare(b.size()), b.data(), b.size());
             r.commit(b.size());
         }},
        {"byte by byte",
         [](XpcMessageReader& r, const Bytes& b) {
             for (std::uint8_t byte : b) r.append(Bytes{byte});
         }},
    };
    for (const auto& feed : feeds) {
        SCOPED_TRACE(feed.label);
        XpcMessageReader reader(1000);
        // A whole message first, then one announcing 1001 bytes.
        Bytes stream = XpcMessageCodec::frameMessage(message(1, 3));
        const Bytes over = readerLengthPrefix(1001);
        stream.insert(stream.end(), over.begin(), over.end());
        // Feeding and reading share one body because the refusal may surface in either: when the
        // bytes arrive, or once the first message has been taken and the next prefix is looked at.
        XpcError::Case error = caseOf([&] {
            feed.feed(reader, stream);
            while (reader.next()) {
            }
        });
        EXPECT_EQ(error, XpcError::Case::overLimit);
        EXPECT_TRUE(reader.isRefused());
        // Held and prepared bytes together stay below the announced 1001, so no room was made for
        // the refused body.
        EXPECT_LT(reader.bufferedBytes() + reader.preparedBytes(), 1001u);
        // Refused for good, whatever comes next.
        EXPECT_EQ(caseOf([&] { reader.append(Bytes(2000, 0)); }), XpcError::Case::overLimit);
        EXPECT_EQ(caseOf([&] { reader.prepare(1); }), XpcError::Case::overLimit);
        EXPECT_EQ(caseOf([&] { reader.nextEncoded(); }), XpcError::Case::overLimit);
        EXPECT_LT(reader.bufferedBytes() + reader.preparedBytes(), 1001u);
    }
}

TEST(XpcMessageReader, TheLargestAnnouncedLengthIsAllowed) {
    XpcMessageReader reader(64);
    XpcDictionary d;
    // The subtracted sizes are the entry count (4), key length (2), key (1), type (1) and data
    // length (4). That leaves 52 data bytes, a body of exactly 64 and a frame of 68: the limit
    // counts the body, not the prefix.
    d.setData("k", Bytes(64 - 4 - 2 - 1 - 1 - 4, 9));
    const Bytes framed = XpcMessageCodec::frameMessage(d);
    ASSERT_EQ(framed.size(), 68u);
    reader.append(framed);
    EXPECT_EQ(reader.next(), d);
    EXPECT_FALSE(reader.isRefused());
}

TEST(XpcMessageReader, PrepareMakesRoomForTheRestOfACheckedMessage) {
    XpcMessageReader reader;
    const Bytes framed = XpcMessageCodec::frameMessage(message(7, 200000));
    reader.append(ByteView(framed).first(10));
    // Only 16 bytes are asked for, but the first ten bytes already held the prefix, so the reader
    // knows the full length and has to offer room for the whole remainder.
    std::uint8_t* space = reader.prepare(16);
    ASSERT_GE(reader.preparedBytes(), framed.size() - 10);
    std::memcpy(space, framed.data() + 10, framed.size() - 10);
    reader.commit(framed.size() - 10);
    EXPECT_EQ(reader.next(), message(7, 200000));
}

TEST(XpcMessageReader, ReadsStraightFromASocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    files::UniqueFd a(fds[0]), b(fds[1]);
    Bytes stream;
    for (std::uint64_t i = 0; i < 3; ++i) {
        const Bytes framed = XpcMessageCodec::frameMessage(message(i, 5000));
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // Nobody reads yet, so this single write has to fit in the socket buffer; three messages come
    // to a little over 15000 bytes.
    ASSERT_EQ(::write(b.get(), stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // Closing the writing end is what makes read() return 0 after the last byte and ends the loop
    // below.
    b.reset();
    XpcMessageReader reader;
    std::vector<XpcDictionary> received;
    while (true) {
        std::uint8_t* space = reader.prepare(4096);
        // The read may fill all the prepared space, which can exceed the 4096 asked for; commit()
        // then takes only the count that really arrived.
        const ssize_t n = ::read(a.get(), space, reader.preparedBytes());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        reader.commit(static_cast<std::size_t>(n));
        while (auto next = reader.next()) received.push_back(std::move(*next));
    }
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2], message(2, 5000));
}

TEST(XpcMessageReader, MalformedBodiesFailWithTheDecoderError) {
    struct Case {
        std::string label;
        Bytes body;
        XpcDecodeLimits limits;
        XpcError::Case error;
    };
    // The frames are complete, so the errors come from decoding. An empty body lacks even its
    // four-byte count. The last case announces two entries where one is allowed and carries
    // neither, yet reports overLimit and not truncated: the count is checked before the entries
    // are read.
    const std::vector<Case> cases = {
        {"empty body", {}, {}, XpcError::Case::truncated},
        {"unknown type", {0, 0, 0, 1, 0, 1, 'k', 9}, {}, XpcError::Case::unknownType},
        {"trailing bytes", {0, 0, 0, 0, 1}, {}, XpcError::Case::trailingBytes},
        {"too many entries", {0, 0, 0, 2}, {1, 1 << 20}, XpcError::Case::overLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        XpcMessageReader reader(1024, c.limits);
        reader.append(readerLengthPrefix(static_cast<std::uint32_t>(c.body.size())));
        reader.append(c.body);
        EXPECT_EQ(caseOf([&] { reader.next(); }), c.error);
    }
}

}  // namespace
}  // namespace orvel::platform::xpc
