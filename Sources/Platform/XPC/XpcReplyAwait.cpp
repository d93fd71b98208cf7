/*
 * Blocks a thread for one reply, either by reading the connection's socket itself or by sleeping
 * on a futex. A send finds the offer installed on its thread and leaves a reading with the await;
 * waiting runs that reading first, then sleeps if the reply is still due. The mutex guards the
 * hand-over, the atomic state word decides completion.
 */
#include "Platform/XPC/XpcReplyAwait.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace orvel::platform::xpc {

namespace {

thread_local XpcReplyAwait* installedOffer = nullptr;

std::uint32_t* word(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

}  // namespace

// Offers nest: the outer one is remembered and comes back when this one ends, so they must end in
// reverse order.
XpcReplyAwait::Offer::Offer(XpcReplyAwait& await) noexcept : outer_(installedOffer) { installedOffer = &await; }

XpcReplyAwait::Offer::~Offer() { installedOffer = outer_; }

XpcReplyAwait* XpcReplyAwait::offered() noexcept {
    XpcReplyAwait* offer = installedOffer;
    if (offer == nullptr) return nullptr;
    std::lock_guard lock(offer->mutex_);
    return offer->taken_ ? nullptr : offer;
}

void XpcReplyAwait::take(std::shared_ptr<XpcReplyReading> reading) {
    std::lock_guard lock(mutex_);
    taken_ = true;
    reading_ = std::move(reading);
}

void XpcReplyAwait::complete() {
    if (state_.exchange(completeState) == sleepingState) {
        ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    // A waiter reading its socket on another thread is woken there; on its
    // own thread (its reply's handler) it sees the state when it looks next.
    if (waiterReading_.load() && waiter_.load() != std::this_thread::get_id()) {
        std::shared_ptr<XpcReplyReading> reading;
        {
            std::lock_guard lock(mutex_);
            reading = reading_;
        }
        if (reading) reading->wakeReader();
    }
}

void XpcReplyAwait::sleepUntilComplete() {
    std::uint32_t state = state_.load();
    while (state != completeState) {
        // A failed exchange reloads the state, so a completion that came first ends the loop. One
        // that comes later changes the word, and the futex wait returns at once.
        if (state == pendingState && !state_.compare_exchange_weak(state, sleepingState)) continue;
        ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, sleepingState, nullptr, nullptr, 0);
        state = state_.load();
    }
}

void XpcReplyAwait::wait() {
    std::shared_ptr<XpcReplyReading> reading;
    {
        std::lock_guard lock(mutex_);
        reading = reading_;
    }
    if (reading) {
        // The id is stored before the flag, so a completion that sees the flag also knows which
        // thread reads.
        waiter_.store(std::this_thread::get_id());
        waiterReading_.store(true);
        reading->readUntil(*this);
        waiterReading_.store(false);
    }
    // Completed, or the link broke and its receive thread reports the reply.
    sleepUntilComplete();
}

void XpcReplyAwait::withdraw() {
    std::shared_ptr<XpcReplyReading> reading;
    {
        std::lock_guard lock(mutex_);
        reading = std::move(reading_);
    }
    if (reading) reading->giveBack();
}

}  // namespace orvel::platform::xpc
