#include "Platform/Bundle/GroupContainers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvel::platform::bundle {

namespace {

constexpr const char* containersFolder = "Library/Group Containers";

// Creates `folder` with mode 0700 unless something is already there; false
// when it could not be made.
bool makeFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The creation mask may have taken bits the owner needs.
        return ::chmod(folder.c_str(), 0700) == 0;
    }
    return errno == EEXIST;
}

}  // namespace

HomeGroupContainers::HomeGroupContainers(system::SystemRoots roots) : roots_(std::move(roots)), uid_(::geteuid()) {}

std::optional<std::filesystem::path> HomeGroupContainers::containerURL(std::string_view groupID) const {
    if (groupID.empty() || groupID == "." || groupID == "..") return std::nullopt;
    if (groupID.find('/') != std::string_view::npos || groupID.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::filesystem::path home = roots_.home();
    std::filesystem::path folder = home;
    for (const auto& part : std::filesystem::path(containersFolder)) {
        folder /= part;
        if (!makeFolder(folder)) return std::nullopt;
    }
    const std::filesystem::path container = folder / std::string(groupID);
    if (!makeFolder(container)) return std::nullopt;
    struct stat status {};
    if (::lstat(container.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid_) {
        return std::nullopt;
    }
    return container;
}

}  // namespace orvel::platform::bundle
