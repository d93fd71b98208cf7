#include "Quillbank/LaunchctlRunner.hpp"

#include <limits>

namespace orvel::quillbank {

namespace {

std::optional<std::uint32_t> decimalUid(std::string_view text) {
    // Ten digits is the length of 4294967295, the largest 32-bit value; the cap also keeps the
    // 64-bit sum below from overflowing.
    if (text.empty() || text.size() > 10) return std::nullopt;
    // Refuses leading zeros so that each id has one spelling: "0" passes, "0501" does not.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967296 gets this far and is refused here.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

bool LaunchctlCommand::isLabel(std::string_view label) {
    if (label.empty() || label.size() > 200 || label.front() == '.') return false;
    // Explicit ASCII ranges keep the result independent of the locale. "/" is not among them,
    // which the service target parser relies on.
    for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::uint32_t> LaunchctlCommand::parseDomainTarget(const std::string& target) {
    constexpr std::string_view prefix = "gui/";
    if (!std::string_view(target).starts_with(prefix)) return std::nullopt;
    return decimalUid(std::string_view(target).substr(prefix.size()));
}

std::optional<LaunchctlCommand::ServiceTarget> LaunchctlCommand::parseServiceTarget(const std::string& target) {
    // Starts after the four characters of "gui/" to find the slash behind the user id. In
    // "gui/501/a.b" it is at index 7, giving the domain "gui/501" and the label "a.b"; any further
    // slash lands in the label and fails isLabel.
    const auto slash = target.find('/', 4);
    if (slash == std::string::npos) return std::nullopt;
    const auto uid = parseDomainTarget(target.substr(0, slash));
    const std::string label = target.substr(slash + 1);
    if (!uid || !isLabel(label)) return std::nullopt;
    return ServiceTarget{*uid, label};
}

// The inverse of parse: for a command that parse returned, this gives back the same vector.
std::vector<std::string> LaunchctlCommand::arguments() const {
    switch (verb) {
        case Verb::probe: return {"print", target};
        case Verb::load: return {"bootstrap", target, plistPath};
        case Verb::unload: return {"bootout", target};
        case Verb::enable: return {"enable", target};
        case Verb::disable: return {"disable", target};
        case Verb::start: return {"kickstart", target};
        case Verb::forcedRestart: return {"kickstart", "-k", target};
    }
    return {};
}

std::optional<LaunchctlCommand> LaunchctlCommand::parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    const std::string& word = arguments[0];
    LaunchctlCommand command;
    if (word == "bootstrap") {
        if (arguments.size() != 3 || !parseDomainTarget(arguments[1])) return std::nullopt;
        if (arguments[2].empty() || arguments[2].front() != '/') return std::nullopt;
        command.verb = Verb::load;
        command.target = arguments[1];
        command.plistPath = arguments[2];
        return command;
    }
    // Only the three-word form is handled here; a two-word kickstart falls through to the shared
    // check below and becomes a plain start.
    if (word == "kickstart" && arguments.size() == 3) {
        if (arguments[1] != "-k" || !parseServiceTarget(arguments[2])) return std::nullopt;
        command.verb = Verb::forcedRestart;
        command.target = arguments[2];
        return command;
    }
    if (arguments.size() != 2 || !parseServiceTarget(arguments[1])) return std::nullopt;
    if (word == "print") {
        command.verb = Verb::probe;
    } else if (word == "bootout") {
        command.verb = Verb::unload;
    } else if (word == "enable") {
        command.verb = Verb::enable;
    } else if (word == "disable") {
        command.verb = Verb::disable;
    } else if (word == "kickstart") {
        command.verb = Verb::start;
    } else {
        return std::nullopt;
    }
    command.target = arguments[1];
    return command;
}

LaunchctlRun LaunchctlRun::exited(std::int32_t status, std::string standardOutput) {
    LaunchctlRun run;
    run.status = status;
    run.standardOutput = std::move(standardOutput);
    return run;
}

LaunchctlRun LaunchctlRun::failedToStart(std::string description) {
    LaunchctlRun run;
    run.startFailure = std::move(description);
    // The same value that runLaunchctl returns for a tool that did not start.
    run.status = -1;
    return run;
}

// Leaves `startFailure` unset, so runLaunchctl logs the time-out and passes `status` on.
LaunchctlRun LaunchctlRun::stoppedAtDeadline(std::int32_t status, std::string description) {
    LaunchctlRun run;
    run.status = status;
    run.timeOut = std::move(description);
    return run;
}

void ScriptedLaunchctlRunner::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

LaunchctlRun ScriptedLaunchctlRunner::run(const std::vector<std::string>& arguments) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a handler that asks for the calls finds its own
        // among them.
        calls_.push_back(arguments);
        // The copy lets the handler run unlocked: it may call back into this runner without
        // deadlocking on the non-recursive mutex, and a concurrent setHandler cannot destroy it
        // mid-call.
        handler = handler_;
    }
    // Status 1 makes a probe read as not loaded when no handler is set.
    if (!handler) return LaunchctlRun::exited(1);
    return handler(arguments);
}

std::vector<std::vector<std::string>> ScriptedLaunchctlRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedLaunchctlRunner::count(const std::string& verb) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) {
        if (!call.empty() && call[0] == verb) ++n;
    }
    return n;
}

void ScriptedLaunchctlRunner::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace orvel::quillbank
