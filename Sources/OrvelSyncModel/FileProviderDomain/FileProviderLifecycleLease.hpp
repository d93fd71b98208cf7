#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/ControlLockFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLeaseError.hpp"

namespace orvel::sync_model {

// A held lock on the life of the drive domain, or on the application's
// transition or single-instance lock, in the control container. Every
// extension callback holds the lifecycle lock shared (never waiting, and only
// while the control state admits its runtime identity); the application holds
// it exclusive while it removes or replaces the domain, after it has
// deactivated the control state, and waits for running callbacks to end.
//
// The lease holds its lock for exactly its own lifetime: destroying it
// releases the lock and closes the descriptor. Lock order: the transition
// lock is taken before the lifecycle lock, never the other way round. Two
// leases of one process on the same file conflict with each other: a thread
// holding a shared lease must not ask for the exclusive one. Waiting
// acquisitions block the calling thread without a time limit; keep them off
// the main thread.
class FileProviderLifecycleLease {
public:
    using LeaseError = FileProviderLifecycleLeaseError;
    using ContainerURL = std::optional<std::filesystem::path>;

    static constexpr std::string_view lifecycleLockName = ".quillbank-file-provider-lifecycle.lock";
    static constexpr std::string_view transitionLockName = ".quillbank-file-provider-transition.lock";
    static constexpr std::string_view hostProcessLockName = ".quillbank-file-provider-host-process.lock";

    // Shared, never waits: migrationPending when a domain transition holds
    // the lock, or when the control state is not active for exactly
    // `expectedRuntimeIdentity` (the lease just taken is released first).
    static FileProviderLifecycleLease acquireShared(std::string_view expectedRuntimeIdentity,
                                                    const ContainerURL& containerURL);
    // Exclusive, waits until every shared holder and any other exclusive
    // holder is gone.
    static FileProviderLifecycleLease acquireExclusive(const ContainerURL& containerURL);
    // The domain transition lock, exclusive, waiting.
    static FileProviderLifecycleLease acquireTransitionExclusive(const ContainerURL& containerURL);
    // The application's single-instance lock, exclusive, never waits:
    // migrationPending while another application process holds it.
    static FileProviderLifecycleLease acquireHostProcessExclusive(const ContainerURL& containerURL);

    FileProviderLifecycleLease(FileProviderLifecycleLease&&) noexcept = default;
    FileProviderLifecycleLease& operator=(FileProviderLifecycleLease&&) = delete;
    FileProviderLifecycleLease(const FileProviderLifecycleLease&) = delete;
    FileProviderLifecycleLease& operator=(const FileProviderLifecycleLease&) = delete;
    ~FileProviderLifecycleLease() = default;

    // The descriptor of the open lock file; -1 once released (moved from).
    int descriptor() const noexcept { return lock_ ? lock_->descriptor() : -1; }

private:
    explicit FileProviderLifecycleLease(ControlLockFile lock) : lock_(std::move(lock)) {}
    static FileProviderLifecycleLease acquire(const ContainerURL& containerURL, std::string_view name,
                                              ControlLockFile::Mode mode, ControlLockFile::Wait wait);

    std::optional<ControlLockFile> lock_;
};

}  // namespace orvel::sync_model
