#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Quillbank/LaunchctlRunner.hpp"

namespace orvel::quillbank::agent_testing {

// launchd for one user domain, held in memory: jobs are loaded by
// "bootstrap" of a property list whose job the test announced, unloaded by
// "bootout" (unless told to stay), and described by "print" the way launchd
// prints them. Every command is recorded. Thread-safe.
class FakeLaunchd final : public LaunchctlRunner {
public:
    struct Job {
        std::string program;
        std::vector<std::pair<std::string, std::string>> environment;
        bool running = true;
    };

    explicit FakeLaunchd(std::string domain) : domain_(std::move(domain)) {}

    const std::string& domain() const { return domain_; }
    std::string target(const std::string& label) const { return domain_ + "/" + label; }

    // Setting up.
    void loadJob(const std::string& label, Job job);
    // The job a "bootstrap" of the property list at `plist` loads; a plist
    // with none announced fails to load (status 5, nothing loaded).
    void onBootstrap(const std::string& plist, const std::string& label, Job job);
    // Status of "disable" of a label (0 unless set).
    void setDisableStatus(const std::string& label, std::int32_t status);
    // The label stays loaded after "bootout" (which still answers 0).
    void keepLoadedOnBootout(const std::string& label);

    LaunchctlRun run(const std::vector<std::string>& arguments) override;

    bool isLoaded(const std::string& label) const;
    std::vector<std::vector<std::string>> calls() const;
    // The commands that change launchd, each as the verb and its last
    // argument with the domain prefix and folders left out:
    // "bootstrap com.vorne.orvel.daemon.plist", "bootout com.orvel.daemon".
    std::vector<std::string> changes() const;
    void clearCalls();

private:
    std::pair<std::int32_t, std::string> answer(const std::vector<std::string>& arguments);

    std::string domain_;
    mutable std::mutex mutex_;
    std::map<std::string, Job> loaded_;
    std::map<std::string, std::pair<std::string, Job>> bootstrapJobs_;
    std::map<std::string, std::int32_t> disableStatus_;
    std::set<std::string> stuck_;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace orvel::quillbank::agent_testing
