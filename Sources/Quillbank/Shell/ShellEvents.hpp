#pragma once

#include <string_view>

#include "Platform/System/Environment.hpp"

namespace orvel::quillbank {

// Milestones of the shell, one line each, appended to the file named by
// QUILLBANK_SHELL_EVENTS when it is set (tests and the start-up benchmark
// watch it): "tray-shown pid=<pid>", "activated", "url-received",
// "url-handled". Never a URL or any other content. Writes nothing when the
// variable is unset.
class ShellEvents {
public:
    static constexpr const char* variable = "QUILLBANK_SHELL_EVENTS";

    explicit ShellEvents(const platform::system::Environment& environment);
    ~ShellEvents();
    ShellEvents(const ShellEvents&) = delete;
    ShellEvents& operator=(const ShellEvents&) = delete;

    void write(std::string_view line) const;

private:
    int fd_ = -1;
};

}  // namespace orvel::quillbank
