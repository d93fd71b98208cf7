#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace orvel::platform::xpc {

class XpcReplyAwait;

// What a service connection leaves with an await whose offer one of its
// sends took: the duty of reading that connection's socket until the reply
// has come.
class XpcReplyReading {
public:
    virtual ~XpcReplyReading() = default;
    // Reads the socket on the calling thread and runs the handlers of the
    // replies that arrive, until `await` is complete or the link breaks; then
    // hands the reading back to the connection.
    virtual void readUntil(XpcReplyAwait& await) = 0;
    // Hands the reading back without reading.
    virtual void giveBack() = 0;
    // Wakes the waiting thread, on the socket or while it waits for the
    // reading to be handed over, so that it looks again whether its await is
    // complete.
    virtual void wakeReader() = 0;
};

// One reply a thread blocks for. While an `Offer` of it is installed on a
// thread, the first send that thread makes on an idle service connection
// takes the offer: the connection's receive thread then leaves the socket to
// the waiting thread, which reads its reply itself in `wait` instead of being
// woken by the receive thread once that has read it. A reply thus costs one
// wake-up, as a plain blocking read does. Handlers of other replies that
// arrive while the waiting thread reads run on it, one at a time as always.
//
// An await that no send took sleeps until `complete` (a futex on its own
// state word: completing wakes it with one system call, or none when it is
// not asleep yet).
class XpcReplyAwait {
public:
    // Installs `await` as the offer of the calling thread while it lives.
    class Offer {
    public:
        explicit Offer(XpcReplyAwait& await) noexcept;
        ~Offer();
        Offer(const Offer&) = delete;
        Offer& operator=(const Offer&) = delete;

    private:
        XpcReplyAwait* outer_;
    };

    XpcReplyAwait() = default;
    XpcReplyAwait(const XpcReplyAwait&) = delete;
    XpcReplyAwait& operator=(const XpcReplyAwait&) = delete;

    // Marks the reply as come and wakes the waiting thread (on its socket
    // too, when it is reading). From any thread, once. The waiting thread
    // may return from `wait` before this returns, so the await must outlive
    // the call (a blocking call shares it with its completion).
    void complete();
    bool isComplete() const noexcept { return state_.load() == completeState; }
    // Blocks until `complete`: reading the socket when a send took the offer.
    void wait();
    // Nobody will wait: a send that took the offer gets its reading back.
    void withdraw();

    // For a connection's send: the offer installed on this thread and not
    // taken yet, or null.
    static XpcReplyAwait* offered() noexcept;
    // By the send that takes the offer, before its message goes out.
    void take(std::shared_ptr<XpcReplyReading> reading);

private:
    static constexpr std::uint32_t pendingState = 0;
    static constexpr std::uint32_t completeState = 1;
    static constexpr std::uint32_t sleepingState = 2;  // pending, and the waiter sleeps on the word

    void sleepUntilComplete();

    std::atomic<std::uint32_t> state_{pendingState};
    std::atomic<bool> waiterReading_{false};
    std::atomic<std::thread::id> waiter_{};
    std::mutex mutex_;  // guards reading_ and taken_
    std::shared_ptr<XpcReplyReading> reading_;
    bool taken_ = false;
};

}  // namespace orvel::platform::xpc
