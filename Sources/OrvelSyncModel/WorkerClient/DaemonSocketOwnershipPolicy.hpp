#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// Whether legacy agents are retired, a loaded helper adopted, and the own
// helper started.
struct DaemonSocketOwnershipPolicy {
    struct LegacyRetirementPlan {
        bool disablePersistentConfiguration = false;
        bool unloadRunningJob = false;
        friend bool operator==(const LegacyRetirementPlan&, const LegacyRetirementPlan&) = default;
    };

    static LegacyRetirementPlan legacyRetirementPlan(bool persistentConfigurationExists, bool loadedJobExists);
    static bool mayAdoptLoadedHelper(const std::optional<std::string>& loadedProgramPath,
                                     const std::optional<std::string>& loadedSocketPath,
                                     std::string_view expectedProgramPath, std::string_view expectedSocketPath);
    static bool mayStartEmbeddedHelper(bool persistentConfigurationCollides, bool persistentDisableSucceeded,
                                       bool loadedJobCollides, bool loadedRetirementSucceeded);
};

// The socket path a helper's configuration designates, in a canonical form.
struct DaemonSocketOwnerResolver {
    static std::optional<std::string> resolve(const std::optional<std::string>& explicitSocketPath,
                                              const std::optional<std::string>& appGroup,
                                              const std::filesystem::path& homeDirectory,
                                              const std::set<std::string>& retiredSocketPaths);
    static bool pathsReferToSameSocket(const std::optional<std::string>& reported, std::string_view expected,
                                       const std::filesystem::path& homeDirectory);
};

// How many poll windows the worker watchdog waits through, and after which it
// restarts the worker.
class DaemonWatchdogPolicy {
public:
    // Throws std::invalid_argument for an empty list or a count below 1.
    explicit DaemonWatchdogPolicy(std::vector<int> pollCounts);

    const std::vector<int>& pollCounts() const { return pollCounts_; }
    int retryCount() const { return static_cast<int>(pollCounts_.size()) - 1; }
    bool shouldKick(int afterWindowAt) const;

    friend bool operator==(const DaemonWatchdogPolicy&, const DaemonWatchdogPolicy&) = default;

private:
    std::vector<int> pollCounts_;
};

// A generation counter that makes a superseded watchdog harmless.
class DaemonWatchdogGeneration {
public:
    std::uint64_t rearm();
    bool isCurrent(std::uint64_t generation) const;
    // Runs `body` with the lock held when `generation` is current; `body`
    // must be short and must not call back into this object.
    bool performIfCurrent(std::uint64_t generation, const std::function<void()>& body);

private:
    mutable std::mutex lock_;
    std::uint64_t current_ = 0;
};

}  // namespace orvel::sync_model
