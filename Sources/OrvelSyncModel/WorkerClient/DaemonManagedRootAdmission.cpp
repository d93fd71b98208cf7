/*
 * Decides whether the worker's repository list is acceptable, and words the refusal if it is not.
 * The checks run from the count to the state to the folder, and the first that fails supplies the
 * text. Both folders go through the same normalisation before they are compared as strings.
 */
#include "OrvelSyncModel/WorkerClient/DaemonManagedRootAdmission.hpp"

#include <system_error>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

// Absolute, "." and ".." removed, symbolic links resolved (a missing tail is
// kept as written), no trailing slash, NFC.
std::string canonicalPath(const std::filesystem::path& path) {
    std::error_code error;
    // Neither filesystem step throws: on an error the path continues in its last usable form, so a
    // folder that cannot be resolved is still compared by its text.
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute.lexically_normal(), error);
    if (error) resolved = absolute.lexically_normal();
    // The size test keeps the root "/" from being stripped to nothing.
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    try {
        // Without this, an "é" stored as one code point and one stored as "e" plus an accent would
        // count as different folders.
        return platform::unicode::toNFC(text);
    } catch (const platform::unicode::UnicodeError&) {
        return text;  // not UTF-8: compare the bytes
    }
}

std::string stateWord(const RepoSyncState& state) {
    switch (state.stateCase()) {
        case RepoSyncState::Case::behind: return "behind";
        case RepoSyncState::Case::conflict: return "conflict";
        case RepoSyncState::Case::live: return "live";
        case RepoSyncState::Case::syncing: return "syncing";
        case RepoSyncState::Case::localOnly: return "local";
        case RepoSyncState::Case::offline: return "offline";
    }
    return "unknown";
}

}  // namespace

std::optional<std::string> DaemonManagedRootAdmission::failure(const std::vector<RepoStatus>& repos,
                                                               const std::filesystem::path& expectedRoot,
                                                               bool requireLive) {
    if (repos.empty()) return "no managed repositories";
    if (repos.size() > 1) return "expected one managed repository, found " + std::to_string(repos.size());
    const RepoStatus& repo = repos.front();
    // When live is not required, a repository in any state goes on to the folder check.
    if (requireLive && repo.state.stateCase() != RepoSyncState::Case::live) {
        return "managed repository " + repo.repoID + " is " + stateWord(repo.state);
    }
    if (canonicalPath(expectedRoot) == canonicalPath(repo.localPath)) return std::nullopt;
    return "managed repository root does not match the packaged Quillbank Drive";
}

}  // namespace orvel::sync_model
