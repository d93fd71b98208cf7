#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/System/SystemRoots.hpp"

namespace orvel::platform::bundle {

// Where the shared container of an app group lives.
class GroupContainers {
public:
    virtual ~GroupContainers() = default;
    // The container of `groupID`, or nullopt when the system gives none.
    virtual std::optional<std::filesystem::path> containerURL(std::string_view groupID) const = 0;
};

// Containers under "Library/Group Containers/<id>" in the home folder. Like
// the system it stands for, the container it names always exists: asking
// for it creates the folder, and the missing folders above it below the
// home, each with mode 0700. An empty identifier, ".", ".." or one holding
// "/" or a NUL byte gets none; so does a container that cannot be created,
// that is a symbolic link, or that is not a folder owned by `uid` (the
// process's effective user unless given).
class HomeGroupContainers final : public GroupContainers {
public:
    explicit HomeGroupContainers(system::SystemRoots roots);
    HomeGroupContainers(system::SystemRoots roots, uid_t uid) : roots_(std::move(roots)), uid_(uid) {}
    std::optional<std::filesystem::path> containerURL(std::string_view groupID) const override;

private:
    system::SystemRoots roots_;
    uid_t uid_;
};

// A system that gives no container at all.
class UnavailableGroupContainers final : public GroupContainers {
public:
    std::optional<std::filesystem::path> containerURL(std::string_view) const override { return std::nullopt; }
};

}  // namespace orvel::platform::bundle
