#pragma once

#include <mutex>
#include <string>

namespace orvel::file_provider {

// An enumerator's cached current sync anchor, shared by its concurrent
// requests. The value is read and written only under the box's own mutex,
// which is never held across a call out of the box. The empty text means no
// anchor is cached: the next current-anchor request asks the worker.
class AnchorBox {
public:
    explicit AnchorBox(std::string initial = {}) : value_(std::move(initial)) {}
    AnchorBox(const AnchorBox&) = delete;
    AnchorBox& operator=(const AnchorBox&) = delete;

    std::string value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

}  // namespace orvel::file_provider
