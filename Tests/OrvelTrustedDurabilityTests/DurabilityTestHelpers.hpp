#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_durability::testing {

// The errno code a call fails with, 0 when it succeeds, -1 for another error.
inline int posixCodeOf(const std::function<void()>& call) {
    try {
        call();
        return 0;
    } catch (const platform::files::PosixError& error) {
        return error.code();
    } catch (...) {
        return -1;
    }
}

// A umask for the scope of one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace orvel::trusted_durability::testing
