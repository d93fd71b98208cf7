#pragma once

#include <filesystem>
#include <memory>

#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model::testing {

// A machine for the identity control plane inside one temporary directory:
// "control" (control container), "group" (main app-group container) and the
// support directory below "home", with a seeded random source, a manual
// clock and a boot session the test sets.
struct IdentityMigrationFixture {
    TempDirectory temp;
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    std::shared_ptr<platform::system::FixedBootSessionSource> boot =
        std::make_shared<platform::system::FixedBootSessionSource>("6F3A1C2E-90AB-4CDE-8F01-23456789ABCD");
    std::filesystem::path control = temp / "control";
    std::filesystem::path group = temp / "group";
    std::filesystem::path support = temp / "home/Library/Application Support/Quillbank";
    IdentityMigrationEnvironment environment{
        std::make_shared<platform::crypto::SeededRandomSource>(15), clock, boot, support, group, DurableFileManager()};

    IdentityMigrationFixture() {
        std::filesystem::create_directories(control);
        std::filesystem::create_directories(group);
    }
};

}  // namespace orvel::sync_model::testing
