#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/System/SystemRoots.hpp"

namespace orvel::test_support {

// Removes a temporary folder with everything below it, giving back first
// the permissions a test took away from its folders (without which a user
// other than root could not empty them).
inline void removeTemporaryFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
        if (ignored) break;
    }
    std::filesystem::remove_all(folder, ignored);
}

// A temporary folder holding a home folder ("home") and a system root
// ("root") for one test, removed with everything below it (permissions
// taken away by the test are given back first).
class TemporaryRoots {
public:
    explicit TemporaryRoots(std::string_view prefix = "orvel-roots") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(systemRoot());
    }
    ~TemporaryRoots() { removeTemporaryFolder(folder_); }
    TemporaryRoots(const TemporaryRoots&) = delete;
    TemporaryRoots& operator=(const TemporaryRoots&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path home() const { return folder_ / "home"; }
    std::filesystem::path systemRoot() const { return folder_ / "root"; }
    platform::system::SystemRoots roots() const { return platform::system::SystemRoots(home(), systemRoot()); }

    // Writes `text` to `file`, making its folders.
    static void write(const std::filesystem::path& file, std::string_view text = "x") {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

private:
    std::filesystem::path folder_;
};

}  // namespace orvel::test_support
