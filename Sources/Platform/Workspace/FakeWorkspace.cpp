/*
 * Answers application queries from a fixed list and logs each query and activation, all under one
 * mutex. The log readers return copies, so a test can inspect them while other threads go on
 * calling.
 */
#include "Platform/Workspace/FakeWorkspace.hpp"

namespace orvel::platform::workspace {

std::vector<RunningApplication> FakeWorkspace::runningApplications(std::string_view bundleIdentifier) {
    std::lock_guard lock(mutex_);
    // Logged before the search, so a query that matches nothing is recorded too.
    listed_.emplace_back(bundleIdentifier);
    std::vector<RunningApplication> result;
    for (const auto& application : running_) {
        if (application.bundleIdentifier == bundleIdentifier) {
            result.push_back(application);
        }
    }
    return result;
}

bool FakeWorkspace::activate(const RunningApplication& application, ActivationOptions options) {
    std::lock_guard lock(mutex_);
    activations_.emplace_back(application, options);
    // Succeeds even for an application that is not in running_.
    return true;
}

std::vector<std::string> FakeWorkspace::listedBundles() const {
    std::lock_guard lock(mutex_);
    return listed_;
}

std::vector<std::pair<RunningApplication, ActivationOptions>> FakeWorkspace::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

}  // namespace orvel::platform::workspace
