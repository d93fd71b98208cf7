#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::quillbank {

// The only commands the application gives the service manager, each with
// exactly these arguments:
//   probe          "print", service target
//   load           "bootstrap", domain target, absolute property list path
//   unload         "bootout", service target
//   enable         "enable", service target
//   disable        "disable", service target
//   start          "kickstart", service target
//   forcedRestart  "kickstart", "-k", service target
// A domain target is "gui/" + a decimal user id; a service target is a
// domain target, "/" and a label.
struct LaunchctlCommand {
    enum class Verb { probe, load, unload, enable, disable, start, forcedRestart };

    Verb verb = Verb::probe;
    // The service target, or for load the domain target.
    std::string target;
    // load only: the property list's absolute path.
    std::string plistPath;

    std::vector<std::string> arguments() const;
    // The command of an argument vector; nullopt for any other vector.
    static std::optional<LaunchctlCommand> parse(const std::vector<std::string>& arguments);

    // The user id and label of a service target, the user id of a domain
    // target; nullopt when the text has another shape.
    struct ServiceTarget {
        std::uint32_t uid = 0;
        std::string label;
    };
    static std::optional<ServiceTarget> parseServiceTarget(const std::string& target);
    static std::optional<std::uint32_t> parseDomainTarget(const std::string& target);
    // A label as agents have them: 1 to 200 letters, digits, ".", "-" and
    // "_", not starting with "." (so it is safe as a unit and file name).
    static bool isLabel(std::string_view label);

    friend bool operator==(const LaunchctlCommand&, const LaunchctlCommand&) = default;
};

// What one run of the tool gave.
struct LaunchctlRun {
    // Set when the tool could not be started at all: the error's description.
    std::optional<std::string> startFailure;
    // The termination status; meaningful only when the tool started.
    std::int32_t status = 0;
    std::string standardOutput;
    // Set when the tool started but was stopped at its deadline: what was
    // stopped. `status` is then that of the stopped tool (never 0 or -1).
    std::optional<std::string> timeOut;

    static LaunchctlRun exited(std::int32_t status, std::string standardOutput = {});
    static LaunchctlRun failedToStart(std::string description);
    static LaunchctlRun stoppedAtDeadline(std::int32_t status, std::string description);

    friend bool operator==(const LaunchctlRun&, const LaunchctlRun&) = default;
};

// Runs the service-manager tool with one argument vector and waits for it.
// Its standard error is discarded.
class LaunchctlRunner {
public:
    virtual ~LaunchctlRunner() = default;
    virtual LaunchctlRun run(const std::vector<std::string>& arguments) = 0;
};

// A tool that is never run: every call is recorded and answered by the
// handler (by default: exit status 1, no output). Thread-safe; the handler
// runs without the recorder's lock held.
class ScriptedLaunchctlRunner final : public LaunchctlRunner {
public:
    using Handler = std::function<LaunchctlRun(const std::vector<std::string>&)>;

    ScriptedLaunchctlRunner() = default;
    explicit ScriptedLaunchctlRunner(Handler handler) : handler_(std::move(handler)) {}

    void setHandler(Handler handler);
    LaunchctlRun run(const std::vector<std::string>& arguments) override;

    std::vector<std::vector<std::string>> calls() const;
    // How many calls had `verb` as their first argument.
    std::size_t count(const std::string& verb) const;
    void clearCalls();

private:
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace orvel::quillbank
