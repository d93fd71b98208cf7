#include "Platform/ServiceRegistration/SystemctlServiceRegistrar.hpp"

#include <algorithm>
#include <utility>

#include "Platform/ServiceManagement/ServiceManagement.hpp"

namespace orvel::platform::service_registration {

namespace {

using Raw = service_management::LoginItemStatusRawValue;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isUnitNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '@' || c == '-';
}

std::vector<std::string> argumentsFor(const ServiceUnit& unit, std::initializer_list<const char*> verb) {
    std::vector<std::string> arguments;
    if (unit.domain == ServiceDomain::user) arguments.emplace_back("--user");
    for (const char* word : verb) arguments.emplace_back(word);
    arguments.push_back(unit.name);
    return arguments;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The first line of standard error, for the refusal's description.
std::string firstLine(const std::vector<std::uint8_t>& bytes) {
    auto line = text(bytes);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && isBlank(line.back())) line.pop_back();
    return line;
}

std::string describe(const process::CommandTermination& termination) {
    using Kind = process::CommandTermination::Kind;
    switch (termination.kind) {
        case Kind::exited: return "exit status " + std::to_string(termination.value);
        case Kind::signalled: return "signal " + std::to_string(termination.value);
        case Kind::timedOut: return "timed out";
        case Kind::outputLimitExceeded: return "output limit exceeded";
    }
    return "failed";
}

}  // namespace

bool isServiceUnitName(std::string_view name) noexcept {
    constexpr std::string_view suffix = ".service";
    if (name.size() <= suffix.size() || name.size() > 255 || name.front() == '-' || !name.ends_with(suffix))
        return false;
    return std::all_of(name.begin(), name.end(), isUnitNameCharacter);
}

process::CommandRunLimits SystemctlServiceRegistrar::defaultLimits() {
    process::CommandRunLimits limits;
    limits.outputLimit = 64 * 1024;
    limits.deadline = std::chrono::seconds(30);
    return limits;
}

SystemctlServiceRegistrar::SystemctlServiceRegistrar(std::shared_ptr<process::CommandRunner> runner,
                                                     ShowApproval showApproval, std::string program,
                                                     process::CommandRunLimits limits, Log log)
    : runner_(std::move(runner)),
      showApproval_(std::move(showApproval)),
      program_(std::move(program)),
      limits_(limits),
      log_(std::move(log)) {
    if (!runner_) throw std::invalid_argument("service registrar needs a process runner");
}

SystemctlServiceRegistrar::~SystemctlServiceRegistrar() {
    std::vector<Unregistration> threads;
    {
        const std::lock_guard guard(threadsLock_);
        threads.swap(threads_);
    }
    for (auto& running : threads) running.thread.join();
}

std::int64_t SystemctlServiceRegistrar::statusFromIsEnabled(std::string_view standardOutput) {
    auto word = standardOutput.substr(0, standardOutput.find('\n'));
    while (!word.empty() && isBlank(word.front())) word.remove_prefix(1);
    while (!word.empty() && isBlank(word.back())) word.remove_suffix(1);
    if (word == "enabled" || word == "enabled-runtime") return Raw::enabled;
    if (word == "disabled") return Raw::notRegistered;
    if (word == "masked") return Raw::requiresApproval;
    return Raw::notFound;
}

std::int64_t SystemctlServiceRegistrar::status(const ServiceUnit& unit) {
    if (!isServiceUnitName(unit.name)) return Raw::notFound;
    try {
        // is-enabled exits non-zero for disabled and masked units: the answer
        // is the word it prints, whatever its status.
        const auto outcome = runner_->run(program_, argumentsFor(unit, {"is-enabled"}), limits_);
        if (outcome.termination.kind != process::CommandTermination::Kind::exited) return Raw::notFound;
        return statusFromIsEnabled(text(outcome.standardOutput));
    } catch (const std::exception&) {
        return Raw::notFound;
    }
}

void SystemctlServiceRegistrar::change(const ServiceUnit& unit, const char* verb) {
    using Error = ServiceRegistrationError;
    // The command as run, for every description: "systemctl [--user] <verb> --now <unit>".
    const auto arguments = argumentsFor(unit, {verb, "--now"});
    std::string command = "systemctl";
    for (const auto& argument : arguments) command += " " + argument;
    if (!isServiceUnitName(unit.name)) throw Error(Error::Case::invalidUnit, command + ": not a service unit name");
    process::CommandOutcome outcome;
    try {
        outcome = runner_->run(program_, arguments, limits_);
    } catch (const std::exception& error) {
        throw Error(Error::Case::unavailable, command + ": " + error.what());
    }
    const auto& termination = outcome.termination;
    if (termination.kind == process::CommandTermination::Kind::exited && termination.value == 0) return;
    const auto reason = firstLine(outcome.standardError);
    const auto c =
        termination.kind == process::CommandTermination::Kind::exited ? Error::Case::refused : Error::Case::unavailable;
    throw Error(c, command + ": " + describe(termination) + (reason.empty() ? "" : ": " + reason));
}

void SystemctlServiceRegistrar::registerUnit(const ServiceUnit& unit) { change(unit, "enable"); }

void SystemctlServiceRegistrar::unregisterUnit(const ServiceUnit& unit, UnregisterCompletion completion) {
    std::vector<std::thread> done;
    {
        const std::lock_guard guard(threadsLock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(it->thread));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([this, unit, completion = std::move(completion), finished] {
                                std::exception_ptr error;
                                try {
                                    change(unit, "disable");
                                } catch (...) {
                                    error = std::current_exception();
                                }
                                if (completion) completion(error);
                                finished->store(true);
                            }),
                            finished});
    }
    for (auto& thread : done) thread.join();
}

void SystemctlServiceRegistrar::openApprovalSettings(const ServiceUnit& unit) noexcept {
    // Showing how to approve is the shell's; whatever it throws stops here.
    try {
        if (showApproval_) showApproval_(unit);
    } catch (const std::exception& error) {
        reportApprovalFailure(unit, error.what());
    } catch (...) {
        reportApprovalFailure(unit, nullptr);
    }
}

void SystemctlServiceRegistrar::reportApprovalFailure(const ServiceUnit& unit, const char* reason) noexcept {
    try {
        if (!log_) return;
        auto line = "showing the approval of " + unit.name + " failed";
        if (reason != nullptr) line += std::string(": ") + reason;
        log_(line);
    } catch (...) {
        // A log that cannot take the line loses it.
    }
}

}  // namespace orvel::platform::service_registration
