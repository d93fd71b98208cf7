/*
 * Appends each event as one line to the file whose path the environment gives, and does nothing
 * when there is no path or the file cannot be opened, as fd_ then stays negative.
 */
#include "Quillbank/Shell/ShellEvents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace orvel::quillbank {

ShellEvents::ShellEvents(const platform::system::Environment& environment) {
    if (const auto path = environment.nonEmpty(variable)) {
        // A newly created file is readable and writable by its owner only.
        fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
}

ShellEvents::~ShellEvents() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ShellEvents::write(std::string_view line) const {
    if (fd_ < 0) {
        return;
    }
    const std::string bytes = std::string(line) + "\n";
    // One write per line with O_APPEND: lines of several processes never interleave.
    [[maybe_unused]] const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
}

}  // namespace orvel::quillbank
