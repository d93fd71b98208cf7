/*
 * Answers launchctl command lines from in-memory tables, so agent code can be tested without
 * touching the real launchd. Tests first script the loaded jobs, the jobs that a plist brings in
 * and the failures; run() then logs each call and lets answer() look up or change the tables. One
 * mutex guards both tables and log, so calls may come from several threads.
 */
#include "FakeLaunchd.hpp"

#include <filesystem>

namespace orvel::quillbank::agent_testing {

void FakeLaunchd::loadJob(const std::string& label, Job job) {
    std::lock_guard guard(mutex_);
    loaded_[label] = std::move(job);
}

// Loads nothing yet: the job becomes loaded when a bootstrap call names this exact plist path.
void FakeLaunchd::onBootstrap(const std::string& plist, const std::string& label, Job job) {
    std::lock_guard guard(mutex_);
    bootstrapJobs_[plist] = {label, std::move(job)};
}

void FakeLaunchd::setDisableStatus(const std::string& label, std::int32_t status) {
    std::lock_guard guard(mutex_);
    disableStatus_[label] = status;
}

// Bootout of this label still reports success but the job stays loaded, which lets a test exercise
// code that waits for it to go.
void FakeLaunchd::keepLoadedOnBootout(const std::string& label) {
    std::lock_guard guard(mutex_);
    stuck_.insert(label);
}

LaunchctlRun FakeLaunchd::run(const std::vector<std::string>& arguments) {
    std::lock_guard guard(mutex_);
    // Logged before it is answered, so refused and malformed calls show up in calls() too.
    calls_.push_back(arguments);
    auto [status, text] = answer(arguments);
    return LaunchctlRun::exited(status, std::move(text));
}

// Expects the caller to hold the mutex. Bootstrap is handled first because its last argument is a
// plist path, which the label parsing below would refuse.
std::pair<std::int32_t, std::string> FakeLaunchd::answer(const std::vector<std::string>& arguments) {
    const auto labelOf = [this](const std::string& target) -> std::optional<std::string> {
        // The target must be the domain, a slash and at least one more character, so an empty
        // label is refused.
        if (target.size() <= domain_.size() + 1 || target.compare(0, domain_.size() + 1, domain_ + "/") != 0) {
            return std::nullopt;
        }
        return target.substr(domain_.size() + 1);
    };
    if (arguments.empty()) return {64, ""};
    const auto& verb = arguments[0];
    if (verb == "bootstrap" && arguments.size() == 3 && arguments[1] == domain_) {
        auto found = bootstrapJobs_.find(arguments[2]);
        if (found == bootstrapJobs_.end()) return {5, ""};
        // Copied, so a later kickstart changes only the loaded job and the same plist can be
        // bootstrapped again.
        loaded_[found->second.first] = found->second.second;
        return {0, ""};
    }
    if (arguments.size() < 2) return {64, ""};
    // Taken from the last argument, so options may stand between verb and target, as in a
    // kickstart with flags.
    const auto label = labelOf(arguments.back());
    if (!label) return {64, ""};
    if (verb == "print" && arguments.size() == 2) {
        auto job = loaded_.find(*label);
        if (job == loaded_.end()) return {113, ""};
        std::string text = arguments[1] +
                           " = {\n\tactive count = 1\n\tstate = " + (job->second.running ? "running" : "not running") +
                           "\n\tprogram = " + job->second.program + "\n\tenvironment = {\n";
        for (const auto& [key, value] : job->second.environment) text += "\t\t" + key + " => " + value + "\n";
        text += "\t}\n}\n";
        return {0, text};
    }
    if (verb == "disable" || verb == "enable") {
        if (verb == "disable") {
            auto status = disableStatus_.find(*label);
            // A scripted status applies to disable alone; enable succeeds for any label in the
            // domain.
            if (status != disableStatus_.end()) return {status->second, ""};
        }
        return {0, ""};
    }
    if (verb == "bootout") {
        if (!loaded_.count(*label)) return {3, ""};
        if (!stuck_.count(*label)) loaded_.erase(*label);
        return {0, ""};
    }
    if (verb == "kickstart") {
        auto job = loaded_.find(*label);
        if (job == loaded_.end()) return {113, ""};
        job->second.running = true;
        return {0, ""};
    }
    return {64, ""};
}

bool FakeLaunchd::isLoaded(const std::string& label) const {
    std::lock_guard guard(mutex_);
    return loaded_.count(label) != 0;
}

std::vector<std::vector<std::string>> FakeLaunchd::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::vector<std::string> FakeLaunchd::changes() const {
    std::vector<std::string> out;
    // calls() locks and returns a copy, so the mutex is not held here. Print calls are left out as
    // they change nothing, and the last argument is cut after its final slash: "bootout" with
    // "domain/a" becomes "bootout a".
    for (const auto& call : calls()) {
        if (call.empty() || call[0] == "print") continue;
        std::string last = call.back();
        const auto slash = last.rfind('/');
        if (slash != std::string::npos) last = last.substr(slash + 1);
        out.push_back(call[0] + " " + last);
    }
    return out;
}

void FakeLaunchd::clearCalls() {
    std::lock_guard guard(mutex_);
    // Clears the log only; loaded jobs and scripted answers stay.
    calls_.clear();
}

}  // namespace orvel::quillbank::agent_testing
