#pragma once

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
// the system it stands for, it answers for any well-formed identifier whether
// or not the folder exists yet; an empty identifier, ".", ".." or one holding
// "/" or a NUL byte gets none.
class HomeGroupContainers final : public GroupContainers {
public:
    explicit HomeGroupContainers(system::SystemRoots roots) : roots_(std::move(roots)) {}
    std::optional<std::filesystem::path> containerURL(std::string_view groupID) const override;

private:
    system::SystemRoots roots_;
};

// A system that gives no container at all.
class UnavailableGroupContainers final : public GroupContainers {
public:
    std::optional<std::filesystem::path> containerURL(std::string_view) const override { return std::nullopt; }
};

}  // namespace orvel::platform::bundle
