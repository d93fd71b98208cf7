#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Quillbank/Shell/ShellEvents.hpp"

namespace orvel::quillbank {

// The entry's sign-in callback handling in the running application: notes
// "url-received" in the shell's events (never the URL) and hands the URL to
// the callback handling, then notes "url-handled" once the handling has
// returned. It runs as a task that may outlive the shell, so it holds the
// events weakly: a callback that starts once the shell is gone does nothing
// at all. Without a handling (none could be made) it only notes the
// callback.
class EnrollCallbackRelay {
public:
    EnrollCallbackRelay(std::weak_ptr<const ShellEvents> events, std::function<void(const std::string& url)> handle)
        : events_(std::move(events)), handle_(std::move(handle)) {}

    void operator()(const std::string& url) const;

private:
    std::weak_ptr<const ShellEvents> events_;
    std::function<void(const std::string& url)> handle_;
};

}  // namespace orvel::quillbank
