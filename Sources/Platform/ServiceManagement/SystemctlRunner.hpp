#pragma once

#include <string>
#include <vector>

namespace orvel::platform::service_management {

// What one run of systemctl gave.
struct SystemctlResult {
    // False when the program could not be started (or was stopped at its
    // deadline); the other fields are then empty or zero, `timedOut` aside.
    bool completed = false;
    // The exit status of a program that exited; -1 when a signal ended it.
    int exitStatus = 0;
    std::string standardOutput;
    std::string standardError;
    // True when the program started but was still running at its deadline
    // and was killed (`completed` is false): unlike a program that could not
    // be started, it may have done part of its work.
    bool timedOut = false;
    // The signal that ended a program that did not exit (exitStatus -1).
    int terminatingSignal = 0;

    friend bool operator==(const SystemctlResult&, const SystemctlResult&) = default;
};

// Runs systemctl with the given arguments (not through a shell).
class SystemctlRunner {
public:
    virtual ~SystemctlRunner() = default;
    virtual SystemctlResult run(const std::vector<std::string>& arguments) = 0;
};

}  // namespace orvel::platform::service_management
