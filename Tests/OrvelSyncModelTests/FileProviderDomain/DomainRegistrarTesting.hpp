#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModelTests/FileProviderDomain/IdentityMigrationTesting.hpp"
#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::sync_model::testing {

// The registrar over a fake drive host and a temporary machine: control
// container, main app-group container and support directory from
// IdentityMigrationFixture, captured unified log and standard error, and
// short waits: a listing deadline of one second (long enough for a loaded
// machine to deliver a listing the fake answers at once) and pauses on the
// manual clock.
struct DomainRegistrarFixture : IdentityMigrationFixture {
    std::shared_ptr<platform::file_provider::FakeFileProviderSystem> host =
        std::make_shared<platform::file_provider::FakeFileProviderSystem>();
    std::shared_ptr<platform::log::CapturingSink> log = std::make_shared<platform::log::CapturingSink>();
    std::shared_ptr<platform::log::CapturingSink> standardError = std::make_shared<platform::log::CapturingSink>();

    static DomainRegistrarTiming quickTiming() {
        DomainRegistrarTiming timing;
        timing.listingDeadlineSeconds = 1.0;
        return timing;
    }

    DomainRegistrarEnvironment registrarEnvironment(DomainRegistrarTiming timing = quickTiming()) {
        return DomainRegistrarEnvironment{host, control, environment, log, standardError, timing, nullptr};
    }

    std::unique_ptr<DomainRegistrar> registrar = std::make_unique<DomainRegistrar>(registrarEnvironment());

    std::filesystem::path transitionLock() const { return control / FileProviderLifecycleLease::transitionLockName; }
    std::filesystem::path lifecycleLock() const { return control / FileProviderLifecycleLease::lifecycleLockName; }

    ~DomainRegistrarFixture() {
        // Lets a listing the fake holds end before the fake goes away.
        host->abandonHeldListings();
    }
};

// Whether another holder has an exclusive or shared flock on `file` (an
// open file description of this process counts as another holder).
inline bool isLocked(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

}  // namespace orvel::sync_model::testing
