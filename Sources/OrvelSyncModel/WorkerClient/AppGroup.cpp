/*
 * Works out which app groups apply to this process, where their containers lie and at which path
 * the worker's socket is reached. Group identifiers come from the bundle or the entitlements
 * through one shared rule, told apart by their suffix, and containers are then looked up by
 * identifier. The main group's socket questions are passed on to the worker socket rules, which
 * use the control group's container. A group that cannot be resolved gives an empty optional in
 * the lookups built on it.
 */
#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"

#include <unistd.h>

#include "OrvelSyncModel/TextTrimming.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {
namespace {


// Bundle value first (normalised, with the right suffix), then the first
// matching entitlement entry.
std::optional<std::string> resolveGroup(const AppGroupSources& sources, std::string_view key,
                                        std::string_view suffix) {
    if (auto configured = sources.bundle.string(key)) {
        // A bundle value that is blank, still holds "$(" or has the wrong suffix is passed over
        // rather than reported, so the entitlements still get their turn.
        if (auto value = normalizedConfiguredText(*configured); value && std::string_view(*value).ends_with(suffix)) return value;
    }
    const auto* groups = sources.entitlements.value(platform::bundle::Entitlements::applicationGroupsKey);
    if (groups == nullptr) return std::nullopt;
    if (groups->is_string()) {
        auto single = groups->get<std::string>();
        if (std::string_view(single).ends_with(suffix)) return single;
        return std::nullopt;
    }
    if (!groups->is_array()) return std::nullopt;
    // The whole list is checked before a match is taken: a matching string followed by a number
    // yields nothing, not the match.
    for (const auto& entry : *groups) {
        if (!entry.is_string()) return std::nullopt;  // not an array of strings
    }
    for (const auto& entry : *groups) {
        auto text = entry.get<std::string>();
        if (std::string_view(text).ends_with(suffix)) return text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> normalizedConfiguredText(std::string_view text) {
    std::string_view trimmed = trimWhitespaceAndNewlines(text);
    // "$(TEAM).com.vorne.orvel" has to be refused here, because it would pass the suffix test in
    // resolveGroup.
    if (trimmed.empty() || trimmed.find("$(") != std::string_view::npos) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> AppGroup::id(const AppGroupSources& sources) {
    return resolveGroup(sources, infoKey, suffix);
}

std::optional<std::string> AppGroup::teamID(const AppGroupSources& sources) {
    auto group = id(sources);
    return group ? teamID(*group) : std::nullopt;
}

std::optional<std::string> AppGroup::teamID(std::string_view group) {
    // Without this test "group.com.vorne.orvel" would give "group" as its team.
    if (group.starts_with("group.")) return std::nullopt;
    // "T1.com.vorne.orvel" gives "T1"; the suffix alone gives nothing, so a returned team is never
    // empty.
    if (!std::string_view(group).ends_with(suffix) || group.size() <= suffix.size()) return std::nullopt;
    return std::string(group.substr(0, group.size() - suffix.size()));
}

std::optional<std::filesystem::path> AppGroup::containerURL(const AppGroupSources& sources) {
    auto group = id(sources);
    return group ? sources.containers.containerURL(*group) : std::nullopt;
}

std::optional<std::filesystem::path> AppGroup::socketURL(const AppGroupSources& sources) {
    return DaemonIPCGroup::socketURL(sources);
}

std::optional<std::string> AppGroup::socketPath(const AppGroupSources& sources) {
    return DaemonIPCGroup::socketPath(sources);
}

const std::vector<std::string>& FileProviderControlGroup::retiredBundleStems() {
    static const std::vector<std::string> stems{"com.vorne.orvel.control", "com.vorne.orvel.control2"};
    return stems;
}

std::optional<std::string> FileProviderControlGroup::id(const AppGroupSources& sources) {
    return resolveGroup(sources, infoKey, suffix);
}

std::optional<std::filesystem::path> FileProviderControlGroup::containerURL(const AppGroupSources& sources) {
    auto group = id(sources);
    return group ? sources.containers.containerURL(*group) : std::nullopt;
}

std::vector<std::string> FileProviderControlGroup::retiredIDs(std::string_view currentID) {
    // "T1.com.vorne.orvel.control3" gives "T1.com.vorne.orvel.control" and
    // "T1.com.vorne.orvel.control2". An identifier without the current suffix, or with nothing
    // before it, gives an empty list.
    if (!std::string_view(currentID).ends_with(suffix)) return {};
    std::string_view prefix = currentID.substr(0, currentID.size() - suffix.size());
    if (prefix.empty()) return {};
    std::vector<std::string> out;
    for (const auto& stem : retiredBundleStems()) out.push_back(std::string(prefix) + "." + stem);
    return out;
}

std::optional<std::filesystem::path> DaemonIPCGroup::socketURL(const AppGroupSources& sources) {
    const auto explicitPath = sources.environment.get(environmentKey);
    auto url = resolveSocketURL(explicitPath, std::nullopt, containerURL(sources));
    // An explicit path is returned unchanged, even when it is longer than a socket address holds;
    // only the container's path goes through the shortening. An environment value that is set but
    // empty counts as not set.
    if (!url || (explicitPath && !explicitPath->empty())) return url;
    return std::filesystem::path(reachableSocketPath(url->string(), sources.environment));
}

static_assert(DaemonIPCGroup::maxSocketPathBytes == UnixLineSocket::maxPathBytes,
              "a path the client cannot connect to must be given a short one");

std::string DaemonIPCGroup::reachableSocketPath(std::string path, const platform::system::Environment& environment) {
    // A path of 103 bytes is kept, one of 104 is replaced.
    if (path.size() <= maxSocketPathBytes) return path;
    std::string folder;
    // A relative or empty runtime folder is ignored. Trailing slashes are dropped below, so
    // "/run/user/1000/" and "/run/user/1000" lead to the same socket path.
    if (const auto runtime = environment.get(runtimeFolderKey); runtime && runtime->starts_with('/')) {
        folder = *runtime;
    } else {
        folder = "/run/user/" + std::to_string(::geteuid());
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The digest covers the exact text of the long path, so parties meet only if they spell it
    // identically. With the folder "/run/user/1000" the result is 46 bytes long.
    const std::string digest = platform::crypto::Sha256::hex(std::string_view(path)).substr(0, 16);
    return folder + "/" + std::string(shortSocketPrefix) + digest + std::string(shortSocketSuffix);
}

std::optional<std::string> DaemonIPCGroup::socketPath(const AppGroupSources& sources) {
    auto url = socketURL(sources);
    return url ? std::optional<std::string>(url->string()) : std::nullopt;
}

std::optional<std::filesystem::path> DaemonIPCGroup::containerURL(const AppGroupSources& sources) {
    return FileProviderControlGroup::containerURL(sources);
}

std::optional<std::filesystem::path> DaemonIPCGroup::resolveSocketURL(
    const std::optional<std::string>& explicitPath, const std::optional<std::filesystem::path>&,
    const std::optional<std::filesystem::path>& controlContainerURL) {
    // The explicit path wins over the container; the unnamed document container is accepted but
    // has no influence.
    if (explicitPath && !explicitPath->empty()) return std::filesystem::path(*explicitPath);
    if (controlContainerURL) return *controlContainerURL / std::string(socketName);
    return std::nullopt;
}

}  // namespace orvel::sync_model
