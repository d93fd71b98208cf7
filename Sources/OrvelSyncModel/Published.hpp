#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::sync_model {

// Keeps a change handler connected while held; dropping it disconnects.
using ChangeConnection = std::shared_ptr<void>;

// One observable field of a view model: its current value and a change
// signal that announces every write with the new value. The owning model
// writes it on the main thread only; observers read and subscribe there.
template <class T>
class Published {
public:
    using Handler = std::function<void(const T&)>;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const noexcept { return value_; }

    // Calls `handler` with the new value after each write, until the
    // returned connection is dropped. Handlers run in the order connected; a
    // handler connected during a write's announcement first hears the next.
    [[nodiscard]] ChangeConnection subscribe(Handler handler) const {
        auto connection = std::make_shared<Handler>(std::move(handler));
        handlers_.push_back(connection);
        return connection;
    }

    // Stores the value and announces it.
    void set(T value) {
        value_ = std::move(value);
        announce();
    }
    // Changes the value in place and announces it.
    template <class Change>
    void modify(Change&& change) {
        std::forward<Change>(change)(value_);
        announce();
    }

private:
    void announce() {
        std::erase_if(handlers_, [](const std::weak_ptr<Handler>& h) { return h.expired(); });
        const auto current = handlers_;
        for (const auto& weak : current) {
            if (const auto handler = weak.lock()) (*handler)(value_);
        }
    }

    T value_;
    mutable std::vector<std::weak_ptr<Handler>> handlers_;
};

}  // namespace orvel::sync_model
