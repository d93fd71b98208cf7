#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/System/Environment.hpp"

namespace orvel::platform::system {

// The two roots every system path is resolved against: the user's home folder
// (default $HOME) and the system root (default "/"). Paths keep their written
// form: "Library/Application Support/Quillbank/daemon-worker.sock" under home,
// "/Library/Application Support/Quillbank/Trusted" under the system root.
class SystemRoots {
public:
    SystemRoots(std::filesystem::path home, std::filesystem::path systemRoot);

    // Home from HOME (throws std::invalid_argument when unset or empty),
    // system root "/".
    static SystemRoots fromEnvironment(const Environment& environment);

    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& systemRoot() const { return systemRoot_; }

    // `relative` below the home folder; a leading "/" or "~/" is ignored.
    std::filesystem::path inHome(std::string_view relative) const;
    // An absolute system path ("/Library/...") below the system root.
    std::filesystem::path inSystem(std::string_view absolute) const;

private:
    std::filesystem::path home_;
    std::filesystem::path systemRoot_;
};

}  // namespace orvel::platform::system
