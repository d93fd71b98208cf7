#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core::testing {

// "ok", the rendered view-store error (`corruptStore("short read")`), or the
// symbolic POSIX error ("ENOENT").
inline std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const TrustedViewStoreError& error) {
        return error.rendered();
    } catch (const platform::files::PosixError& error) {
        return platform::files::PosixError::name(error.code());
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// How many descriptors this process has open.
inline std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace orvel::trusted_core::testing
