#pragma once

// A service connection that sends nothing anywhere: it keeps every request
// and lets the test answer each one (in any order) with a reply dictionary or
// with the reason none will come. Cancelling answers every waiting request
// with `invalidated`, and every later send at once on the sending thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

namespace orvel::test_support {

class ScriptedXpcConnection final : public platform::xpc::XpcConnection {
public:
    struct Sent {
        platform::xpc::XpcDictionary message;
        ReplyHandler handler;
    };

    void sendWithReply(const platform::xpc::XpcDictionary& message, ReplyHandler handler) override {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                waiting_.push_back(Sent{message, std::move(handler)});
                ++sentCount_;
                return;
            }
        }
        handler(platform::xpc::XpcConnectionEvent::invalidated);
    }
    void sendEncodedWithReply(platform::crypto::ByteView encoded, ReplyHandler handler) override {
        sendWithReply(platform::xpc::XpcMessageCodec::decode(encoded), std::move(handler));
    }
    void cancel() override {
        std::deque<Sent> waiting;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            waiting.swap(waiting_);
        }
        for (auto& sent : waiting) sent.handler(platform::xpc::XpcConnectionEvent::invalidated);
    }
    bool isCancelled() const override {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    bool holdsDescriptor() const override { return false; }
    std::shared_ptr<const platform::xpc::XpcPeerProcess> peer() const override { return nullptr; }

    // Requests sent and not answered yet, oldest first.
    std::size_t waitingCount() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    std::size_t sentCount() const {
        std::lock_guard lock(mutex_);
        return sentCount_;
    }
    // The oldest waiting request, taken out; its handler is the caller's to call.
    std::optional<Sent> take() {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return std::nullopt;
        Sent sent = std::move(waiting_.front());
        waiting_.pop_front();
        return sent;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Sent> waiting_;
    std::size_t sentCount_ = 0;
    bool cancelled_ = false;
};

}  // namespace orvel::test_support
