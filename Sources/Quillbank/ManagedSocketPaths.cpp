#include "Quillbank/ManagedSocketPaths.hpp"

#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

// The home folder's path without a trailing separator, as the agents'
// files are written with it, so a composed path is already in normal form.
std::string homePath(const std::filesystem::path& home) {
    std::string text = home.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string groupSocketPath(const std::filesystem::path& home, const std::string& group, const char* socketName) {
    return homePath(home) + "/Library/Group Containers/" + group + "/" + socketName;
}

}  // namespace

std::optional<ManagedSocketPaths> managedSocketPaths(const std::filesystem::path& home,
                                                     const sync_model::AppGroupSources& groups) {
    using sync_model::DaemonSocketOwnerResolver;
    const auto controlGroup = sync_model::FileProviderControlGroup::id(groups);
    if (!controlGroup) return std::nullopt;

    ManagedSocketPaths paths;
    auto add = [&](const std::string& literal) {
        paths.literalSocketPaths.insert(literal);
        return DaemonSocketOwnerResolver::resolve(literal, std::nullopt, home, paths.literalSocketPaths);
    };

    // Where the bridge listens and every client connects: the container's
    // socket, or its short path when that is too long for a socket address.
    const auto control =
        add(sync_model::DaemonIPCGroup::reachableSocketPath(groupSocketPath(home, *controlGroup, "s"), groups.environment));
    if (!control) return std::nullopt;
    paths.controlSocketPath = *control;
    paths.resolvedSocketPaths.insert(*control);

    for (const auto& retired : sync_model::FileProviderControlGroup::retiredIDs(*controlGroup)) {
        if (auto resolved = add(groupSocketPath(home, retired, "s"))) paths.resolvedSocketPaths.insert(*resolved);
    }
    if (const auto mainGroup = sync_model::AppGroup::id(groups)) {
        if (auto resolved = add(groupSocketPath(home, *mainGroup, "d.sock")))
            paths.resolvedSocketPaths.insert(*resolved);
    }
    return paths;
}

}  // namespace orvel::quillbank::DaemonService
