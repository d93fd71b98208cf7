#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::sync_model {

// Keeps a change handler connected while held; dropping it disconnects.
using ChangeConnection = std::shared_ptr<void>;

// A signal without a value: "something of this object is about to change".
// Handlers run on the thread that sends, in the order connected.
class ChangeSignal {
public:
    using Handler = std::function<void()>;

    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // Calls `handler` at every send until the returned connection is dropped.
    [[nodiscard]] ChangeConnection subscribe(Handler handler) const {
        auto connection = std::make_shared<Handler>(std::move(handler));
        handlers_.push_back(connection);
        return connection;
    }

    void send() const {
        std::erase_if(handlers_, [](const std::weak_ptr<Handler>& h) { return h.expired(); });
        const auto current = handlers_;
        for (const auto& weak : current) {
            if (const auto handler = weak.lock()) (*handler)();
        }
    }

private:
    mutable std::vector<std::weak_ptr<Handler>> handlers_;
};

// One observable field of a view model: its current value and two change
// signals. Every write is announced, also one of an equal value: first, before
// the value is stored, to the owner's object-wide signal (when the field has
// one) and to the will-change handlers with the incoming value (the field
// still reads the old one); then, after it is stored, to the change handlers
// with the new value. The owning model writes it on the main thread only;
// observers read and subscribe there.
template <class T>
class Published {
public:
    using Handler = std::function<void(const T&)>;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    // A field of an object whose `objectWillChange` announces every write of
    // each of its fields; the signal must outlive the field.
    Published(T initial, const ChangeSignal& objectWillChange)
        : value_(std::move(initial)), objectWillChange_(&objectWillChange) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }

    // Calls `handler` with the new value after each write, until the
    // returned connection is dropped. Handlers run in the order connected; a
    // handler connected during a write's announcement first hears the next.
    [[nodiscard]] ChangeConnection subscribe(Handler handler) const {
        auto connection = std::make_shared<Handler>(std::move(handler));
        handlers_.push_back(connection);
        return connection;
    }
    // Calls `handler` with the incoming value before each write is stored.
    [[nodiscard]] ChangeConnection subscribeWillChange(Handler handler) const {
        auto connection = std::make_shared<Handler>(std::move(handler));
        willChangeHandlers_.push_back(connection);
        return connection;
    }

    // Stores the value and announces it.
    void set(T value) {
        announceWillChange(value);
        value_ = std::move(value);
        announce(handlers_);
    }
    // Changes the value and announces it. With will-change observers the
    // change is made on a copy, which they see before it is stored.
    template <class Change>
    void modify(Change&& change) {
        if (objectWillChange_ == nullptr && willChangeHandlers_.empty()) {
            std::forward<Change>(change)(value_);
            announce(handlers_);
            return;
        }
        T changed = value_;
        std::forward<Change>(change)(changed);
        set(std::move(changed));
    }

private:
    void announceWillChange(const T& incoming) {
        if (objectWillChange_ != nullptr) objectWillChange_->send();
        if (!willChangeHandlers_.empty()) notify(willChangeHandlers_, incoming);
    }
    void announce(std::vector<std::weak_ptr<Handler>>& handlers) { notify(handlers, value_); }
    static void notify(std::vector<std::weak_ptr<Handler>>& handlers, const T& value) {
        std::erase_if(handlers, [](const std::weak_ptr<Handler>& h) { return h.expired(); });
        const auto current = handlers;
        for (const auto& weak : current) {
            if (const auto handler = weak.lock()) (*handler)(value);
        }
    }

    T value_;
    const ChangeSignal* objectWillChange_ = nullptr;
    mutable std::vector<std::weak_ptr<Handler>> handlers_;
    mutable std::vector<std::weak_ptr<Handler>> willChangeHandlers_;
};

}  // namespace orvel::sync_model
