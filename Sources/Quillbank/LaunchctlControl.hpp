#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/System/Clock.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LaunchctlRunner.hpp"

// The process layer over the service-manager tool: one command and its exit
// status, the output of a probe, waiting until a job has left, facts read out
// of probe output, and loading one agent with a bounded retry that never
// starts a load while an unload of the same job is pending.
namespace orvel::quillbank::DaemonService {

// What the operations run on: the tool, the clock whose monotonic time
// measures their waits and whose sleeps pause them, and where they log.
// None of them keeps state between calls or takes a lock.
struct LaunchctlContext {
    LaunchctlRunner& runner;
    platform::system::Clock& clock;
    DiagnosticSink& diagnostics;
};

inline constexpr std::chrono::milliseconds unloadWait{15'000};
inline constexpr std::chrono::milliseconds unloadPollInterval{100};
inline constexpr std::chrono::milliseconds loadRetryPause{250};
inline constexpr std::chrono::milliseconds kickstartSettle{150};
inline constexpr int loadAttempts = 3;

// Runs one command and returns its exit status; -1 (logged as
// "launchctl <verb> failed to spawn: <description>") when the tool cannot be
// started. A tool stopped at its deadline did start: its non-zero status is
// returned and logged as "launchctl <verb> timed out: <description>". Its
// output is dropped.
std::int32_t runLaunchctl(const LaunchctlContext& context, const std::vector<std::string>& arguments);

// The standard output of a run that exits with 0 and is valid UTF-8; nullopt
// otherwise. A tool that cannot be started is logged as
// "launchctl <verb> output probe failed: <description>", one stopped at its
// deadline as "launchctl <verb> output probe timed out: <description>".
std::optional<std::string> launchctlOutput(const LaunchctlContext& context, const std::vector<std::string>& arguments);

// True as soon as a probe of the target fails; false when it still succeeds
// after `timeout`, measured on the monotonic clock (a step of the wall clock
// neither lengthens nor shortens the wait). Polls every 0.1 s.
bool waitUntilUnloaded(const LaunchctlContext& context, const std::string& target,
                       std::chrono::milliseconds timeout = unloadWait);

// Whether a probe of the target succeeds with a line "state = running".
bool jobIsRunning(const LaunchctlContext& context, const std::string& target);

// Facts of probe output. Lines are split at line feeds, empty ones dropped,
// each trimmed of spaces and tabs.
// A line equal to "state = running".
bool printShowsRunning(const std::optional<std::string>& output);
// The value of the first line beginning with key + " =>" (trimmed); nullopt
// when that value is empty or no line has the prefix.
std::optional<std::string> launchctlValue(std::string_view key, const std::optional<std::string>& output);
// The same for the prefix "program =".
std::optional<std::string> launchctlProgram(const std::optional<std::string>& output);

// Loads the agent `label` from its property list into `domain`, first
// unloading a loaded copy and waiting until it is gone, with at most three
// load attempts 0.25 s apart. True when the final probe finds it loaded.
// Logs its progress and failures; never throws.
bool bootstrapAgent(const LaunchctlContext& context, const std::string& domain, const std::string& label,
                    const std::filesystem::path& plist);

}  // namespace orvel::quillbank::DaemonService
