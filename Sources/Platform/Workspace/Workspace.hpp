#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform::workspace {

// How an application is brought forward.
enum class ActivationOptions : std::uint32_t {
    none = 0,
    // Every window of the application, not only its key window.
    activateAllWindows = 1,
};

// One running instance of an application, as the workspace lists it.
struct RunningApplication {
    pid_t processIdentifier = 0;
    std::string bundleIdentifier;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// The user's running applications: which instances of a bundle run, and
// bringing one of them forward.
class Workspace {
public:
    virtual ~Workspace() = default;
    // The live instances of `bundleIdentifier`, in ascending process
    // identifier order. Never throws: an unusable registry lists nothing.
    virtual std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) = 0;
    // Asks the instance to come forward; true when it acknowledged. Never throws.
    virtual bool activate(const RunningApplication& application, ActivationOptions options) = 0;
};

}  // namespace orvel::platform::workspace
