#pragma once

// The test worker's one way to write a whole buffer to a descriptor.

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace orvel::sync_model::testing {

// Writes every byte of `bytes` to `fd`, again after an interruption; throws
// std::system_error with `what` when the descriptor refuses the rest.
inline void writeAll(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::system_error(errno, std::generic_category(), what);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace orvel::sync_model::testing
