#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "Platform/ServiceManagement/SystemctlRunner.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::service_management {

// Runs the program (by default /usr/bin/systemctl) as a child process with
// standard input from /dev/null and no other descriptor of this process
// (everything above standard error is closed), collecting standard output
// and error up to `outputLimit` bytes each (the rest is read and dropped). A child
// still running at the deadline (`timeout` after the start, on `clock`'s
// monotonic time) is killed and the run reported as timed out, not completed.
// The program is run by its path, never looked up on PATH: the environment
// the application was started with does not choose which binary runs.
class ProcessSystemctlRunner final : public SystemctlRunner {
public:
    static constexpr std::size_t defaultOutputLimit = 64 * 1024;
    static constexpr const char* defaultProgram = "/usr/bin/systemctl";

    ProcessSystemctlRunner(system::Clock& clock, std::chrono::milliseconds timeout, std::string program = defaultProgram,
                           std::size_t outputLimit = defaultOutputLimit);

    SystemctlResult run(const std::vector<std::string>& arguments) override;

private:
    system::Clock& clock_;
    std::chrono::milliseconds timeout_;
    std::string program_;
    std::size_t outputLimit_;
};

}  // namespace orvel::platform::service_management
