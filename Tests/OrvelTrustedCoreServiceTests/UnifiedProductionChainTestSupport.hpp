#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "TestSupport/TemporaryRoots.hpp"

// A fake system root holding the production store chain, for the suites that
// walk it: the chain's exact owners, modes and flags below a temporary folder,
// walked from inside a child process chrooted there. Needs root.
namespace orvel::trusted_core_service::unified_production_chain_test_support {

inline const std::vector<std::string>& productionComponents() {
    static const std::vector<std::string> components{"Library", "Application Support", "Quillbank", "Trusted", "v2"};
    return components;
}

inline std::vector<trusted_core::TrustedProductionDirectoryPolicy> productionPolicies() {
    return *trusted_core::TrustedProductionHierarchy::policies(productionComponents());
}

class FakeProductionSystem {
public:
    std::filesystem::path system() const { return roots_.folder() / "system"; }

    // The system root and the first `count` production directories, each
    // with its policy's owner, group and mode.
    void build(std::size_t count) const {
        namespace fs = std::filesystem;
        fs::remove_all(system());
        makeDirectory(system(), fs::perms(0755));
        ASSERT_EQ(::chown(system().c_str(), 0, 0), 0);
        const auto policies = productionPolicies();
        fs::path path = system();
        for (std::size_t i = 0; i < count; ++i) {
            path /= productionComponents()[i];
            makeDirectory(path, fs::perms(policies[i].permissions));
            ASSERT_EQ(::chown(path.c_str(), policies[i].owner, policies[i].group), 0);
        }
    }

    // The path outside the chroot of the first `count` production components.
    std::filesystem::path component(std::size_t count) const {
        std::filesystem::path path = system();
        for (std::size_t i = 0; i < count; ++i) path /= productionComponents()[i];
        return path;
    }

    // The text `body` answers when run in a child chrooted to the fake system
    // root; "chroot failed" or "child status N" when it cannot run there.
    std::string inside(const std::function<std::string()>& body) const {
        const std::filesystem::path root = system();
        const auto [status, text] = test_support::runInCrashingChildAnswering([&]() -> std::string {
            if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) return "chroot failed";
            return body();
        });
        if (status != 0) return "child status " + std::to_string(status);
        return text;
    }

private:
    static void makeDirectory(const std::filesystem::path& path, std::filesystem::perms mode) {
        std::filesystem::create_directory(path);
        std::filesystem::permissions(path, mode);
    }

    test_support::TemporaryRoots roots_{"orvel-unified-production"};
};

}  // namespace orvel::trusted_core_service::unified_production_chain_test_support
