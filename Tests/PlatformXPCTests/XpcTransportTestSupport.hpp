/*
 * Turns the asynchronous reply interface into something a test can block on. A ReplyBox handler
 * fulfils a promise on whichever thread runs it, and the test waits on the matching future;
 * roundTrip does this for a single send. The remaining helpers build payloads with predictable
 * contents, poll for a state, or put bytes on a socket directly.
 */
#pragma once

// What the transport tests share: small messages, an echoing service, a box
// for one reply, and raw socket writes.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"

namespace orvel::platform::xpc::xpc_test {

// The fill byte is n * 7 cut to eight bits, so n = 40 gives 280, stored as 24.
inline XpcDictionary numbered(std::uint64_t n, std::size_t dataBytes = 8) {
    XpcDictionary d;
    d.setUInt64("n", n);
    d.setData("data", Bytes(dataBytes, static_cast<std::uint8_t>(n * 7)));
    return d;
}

// Answers every message with itself.
inline XpcConnectionHandler echo() {
    return [](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
        return XpcMessageHandler([](XpcServerConnection&, ByteView message) -> std::optional<Bytes> {
            return Bytes(message.begin(), message.end());
        });
    };
}

// Takes the one result a handler gets.
class ReplyBox {
public:
    // The handler captures this, so the box must stay alive until the handler has run.
    XpcConnection::ReplyHandler handler() {
        return [this](XpcReplyResult result) {
            EXPECT_FALSE(delivered_.exchange(true)) << "handler called twice";
            promise_.set_value(std::move(result));
        };
    }
    // Call this once: the future gives up its result and is no longer valid afterwards. A timeout
    // records a failure, so the invalidated returned then cannot pass for a real event.
    XpcReplyResult get() {
        if (future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no result";
            return XpcConnectionEvent::invalidated;
        }
        return future_.get();
    }
    bool ready() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::promise<XpcReplyResult> promise_;
    // Must stay below promise_, since members are initialised in declaration order.
    std::future<XpcReplyResult> future_ = promise_.get_future();
    std::atomic<bool> delivered_{false};
};

inline XpcReplyResult roundTrip(XpcConnection& connection, const XpcDictionary& message) {
    ReplyBox box;
    connection.sendWithReply(message, box.handler());
    return box.get();
}

// Polls a condition that another thread makes true (never a timing assertion).
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

inline bool isEvent(const XpcReplyResult& result, XpcConnectionEvent event) {
    const auto* e = std::get_if<XpcConnectionEvent>(&result);
    return e != nullptr && *e == event;
}

// Most significant byte first: a length of 258 becomes 0, 0, 1, 2.
inline Bytes connectionLengthPrefix(std::uint32_t length) {
    return Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A short send counts as a failure and is not continued. The assertion leaves only this helper, so
// the calling test runs on.
inline void writeAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

}  // namespace orvel::platform::xpc::xpc_test
