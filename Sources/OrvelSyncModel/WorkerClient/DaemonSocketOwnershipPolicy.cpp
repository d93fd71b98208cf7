/*
 * Decides which worker helper may own the socket and turns configured socket paths into one
 * comparable form. The ownership checks depend only on the facts passed in. Path resolution takes
 * an explicit path or an app group location, cleans it as text, then follows symbolic links unless
 * the path is listed as retired. The watchdog part pairs a fixed list of poll windows with a
 * mutex-guarded counter: rearm() hands out a number, and performIfCurrent() runs work only while
 * that number is the newest.
 */
#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"

#include <stdexcept>
#include <system_error>

#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {
namespace {

// Works on the text alone, so the path need not exist. "/a/./b//../c" gives "/a/c" and "/" stays
// "/", while a relative path or a ".." above the root gives nullopt.
std::optional<std::string> normalizeLexically(std::string_view candidate) {
    if (!candidate.starts_with("/")) return std::nullopt;
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    while (pos <= candidate.size()) {
        std::size_t slash = candidate.find('/', pos);
        if (slash == std::string_view::npos) slash = candidate.size();
        std::string_view part = candidate.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (auto part : kept) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

// Resolves the symbolic links along `path`; a missing tail is kept as written.
std::string resolveSymlinks(const std::string& path) {
    // With an error code passed in, a failed lookup is reported here instead of thrown, and the
    // path then comes back unchanged.
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
    if (error) return path;
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

DaemonSocketOwnershipPolicy::LegacyRetirementPlan DaemonSocketOwnershipPolicy::legacyRetirementPlan(
    bool persistentConfigurationExists, bool loadedJobExists) {
    // The values fill the plan by position, so their order must match the field order in the
    // header; swapped booleans would still compile.
    return {persistentConfigurationExists, loadedJobExists};
}

bool DaemonSocketOwnershipPolicy::mayAdoptLoadedHelper(const std::optional<std::string>& loadedProgramPath,
                                                       const std::optional<std::string>& loadedSocketPath,
                                                       std::string_view expectedProgramPath,
                                                       std::string_view expectedSocketPath) {
    // An absent path never matches, and the comparison is on exact text: "/a//b" differs from
    // "/a/b".
    return loadedProgramPath && *loadedProgramPath == expectedProgramPath && loadedSocketPath &&
           *loadedSocketPath == expectedSocketPath;
}

bool DaemonSocketOwnershipPolicy::mayStartEmbeddedHelper(bool persistentConfigurationCollides,
                                                         bool persistentDisableSucceeded, bool loadedJobCollides,
                                                         bool loadedRetirementSucceeded) {
    // A success flag counts only when its collision flag is set; with no collision the answer is
    // true whatever the other two say.
    return (!persistentConfigurationCollides || persistentDisableSucceeded) &&
           (!loadedJobCollides || loadedRetirementSucceeded);
}

std::optional<std::string> DaemonSocketOwnerResolver::resolve(const std::optional<std::string>& explicitSocketPath,
                                                              const std::optional<std::string>& appGroup,
                                                              const std::filesystem::path& homeDirectory,
                                                              const std::set<std::string>& retiredSocketPaths) {
    std::string home = homeDirectory.string();
    std::string candidate;
    std::string_view explicitPath =
        explicitSocketPath ? trimWhitespaceAndNewlines(*explicitSocketPath) : std::string_view();
    // A blank explicit path counts as absent and falls back to the app group, but a non-blank one
    // that is neither absolute nor under "~/" gives no result at all.
    if (!explicitPath.empty()) {
        if (explicitPath.starts_with("~/")) {
            candidate = home + "/" + std::string(explicitPath.substr(2));
        } else if (explicitPath.starts_with("/")) {
            candidate = std::string(explicitPath);
        } else {
            return std::nullopt;
        }
    } else {
        std::string_view group = appGroup ? trimWhitespaceAndNewlines(*appGroup) : std::string_view();
        if (group.empty()) return std::nullopt;
        candidate = home + "/Library/Group Containers/" + std::string(group) + "/d.sock";
    }
    auto normalized = normalizeLexically(candidate);
    if (!normalized) return std::nullopt;
    // Tested before links are followed, so a retired path is returned as it was listed and the
    // caller can still recognise it, even if a link now stands there.
    if (retiredSocketPaths.contains(*normalized)) return normalized;
    return resolveSymlinks(*normalized);
}

bool DaemonSocketOwnerResolver::pathsReferToSameSocket(const std::optional<std::string>& reported,
                                                       std::string_view expected,
                                                       const std::filesystem::path& homeDirectory) {
    auto a = resolve(reported, std::nullopt, homeDirectory, {});
    auto b = resolve(std::string(expected), std::nullopt, homeDirectory, {});
    // Two paths that both fail to resolve are not the same socket; a missing or blank reported
    // path therefore gives false.
    return a && b && *a == *b;
}

DaemonWatchdogPolicy::DaemonWatchdogPolicy(std::vector<int> pollCounts) : pollCounts_(std::move(pollCounts)) {
    if (pollCounts_.empty()) throw std::invalid_argument("watchdog policy needs at least one window");
    for (int count : pollCounts_) {
        if (count < 1) throw std::invalid_argument("watchdog window needs at least one poll");
    }
}

bool DaemonWatchdogPolicy::shouldKick(int afterWindowAt) const {
    // The last window never kicks. With three windows, indexes 0 and 1 give true and 2 gives
    // false, which matches a retryCount() of 2.
    return afterWindowAt >= 0 && afterWindowAt < static_cast<int>(pollCounts_.size()) - 1;
}

std::uint64_t DaemonWatchdogGeneration::rearm() {
    std::lock_guard guard(lock_);
    // The first call returns 1, and every number handed out earlier stops being current at once.
    return ++current_;
}

bool DaemonWatchdogGeneration::isCurrent(std::uint64_t generation) const {
    // The answer can be outdated as soon as the lock is released; work that depends on it belongs
    // in performIfCurrent().
    std::lock_guard guard(lock_);
    return generation == current_;
}

bool DaemonWatchdogGeneration::performIfCurrent(std::uint64_t generation, const std::function<void()>& body) {
    std::lock_guard guard(lock_);
    if (generation != current_) return false;
    // Running under the lock makes a concurrent rearm() wait, so once rearm() returns, no body of
    // an older generation is still running.
    body();
    return true;
}

}  // namespace orvel::sync_model
