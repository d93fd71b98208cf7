/*
 * Declares an in-memory workspace that is filled at construction and keeps logs of what was asked
 * of it.
 */
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Workspace/Workspace.hpp"

namespace orvel::platform::workspace {

// A workspace the test fills; it records every activation asked of it.
class FakeWorkspace final : public Workspace {
public:
    explicit FakeWorkspace(std::vector<RunningApplication> running = {}) : running_(std::move(running)) {}

    std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) override;
    bool activate(const RunningApplication& application, ActivationOptions options) override;

    // The identifiers passed to runningApplications(), in call order with repeats kept.
    std::vector<std::string> listedBundles() const;
    std::vector<std::pair<RunningApplication, ActivationOptions>> activations() const;

private:
    // Mutable so that the const log readers can lock it.
    mutable std::mutex mutex_;
    // Filled by the constructor and not changed afterwards: activate() leaves it as it is.
    std::vector<RunningApplication> running_;
    std::vector<std::string> listed_;
    std::vector<std::pair<RunningApplication, ActivationOptions>> activations_;
};

}  // namespace orvel::platform::workspace
