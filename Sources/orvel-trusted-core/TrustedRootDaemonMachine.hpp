#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace orvel::orvel_trusted_core {

// What the daemon's start-up checks ask of the machine: the directory the
// production paths' "/" stands for, and the effective user of the process.
struct TrustedRootDaemonMachine {
    std::filesystem::path systemRoot = "/";
    std::function<std::uint32_t()> effectiveUserID;  // empty: geteuid

    std::uint32_t effectiveUser() const;
};

}  // namespace orvel::orvel_trusted_core
