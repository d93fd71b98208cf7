/*
 * Sets up a store location inside a temporary tree, together with the markers, files and locks
 * that a store can meet there. StoreTree maps logical paths such as "/stores/v1" below its own
 * root and hands out configurations that carry this root, which the marker builders and
 * HeldBootstrapLock then take. HeldBootstrapLock holds the bootstrap lock from within the test
 * process, while ForeignLockHolder holds a lock on a chosen path from a forked child. Both give up
 * their lock in the destructor, so their scope decides how long it is held.
 */
#pragma once

// Fixtures of the first-generation lifecycle store suites: a private system
// root with the store's parent directory, configurations rooted in it, and
// builders of bootstrap markers.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core::protected_core_testing {

namespace fs = std::filesystem;
using lifecycle_testing::lifecycleOutcome;
using trusted_durability::TrustedDurabilityBarrier;

inline const TrustedDurabilityBarrier& barrier() { return TrustedDurabilityBarrier::system(); }

inline std::uint32_t owner() { return static_cast<std::uint32_t>(::geteuid()); }

// A private system root holding "/stores" (0700, the test's owner) as the
// parent of the store root "/stores/v1".
class StoreTree {
public:
    // The modes are set by chmod after creation because the mode of a newly created directory
    // depends on the umask. "/stores/v1" itself is not created here.
    StoreTree() {
        ::chmod(tree_.root().c_str(), 0755);
        fs::create_directory(tree_.root() / "stores");
        ::chmod((tree_.root() / "stores").c_str(), 0700);
    }

    const fs::path& systemRoot() const { return tree_.root(); }
    // The physical path of a logical one.
    fs::path physical(const std::string& logical) const { return tree_.root() / fs::path(logical).relative_path(); }
    // physical() strips the leading slash before joining, since joining an absolute path would
    // replace the tree's root instead of extending it.
    fs::path parent() const { return physical("/stores"); }
    fs::path root() const { return physical("/stores/v1"); }

    // The logical root stays as given and the tree's location goes into systemRoot only, so the
    // two must be joined to reach the real directory.
    TrustedProtectedStoreConfiguration configuration(const std::string& logicalRoot = "/stores/v1") const {
        TrustedProtectedStoreConfiguration configuration =
            TrustedProtectedStoreConfiguration::injected(logicalRoot, owner());
        configuration.systemRoot = tree_.root();
        return configuration;
    }

    // A directory of mode 0700 below the system root.
    void makeDirectory(const std::string& logical, mode_t mode = 0700) const {
        // Missing parents are created too, but only the last directory gets `mode`; the parents
        // keep what the umask leaves them.
        fs::create_directories(physical(logical));
        ::chmod(physical(logical).c_str(), mode);
    }

private:
    test_support::TempTree tree_;
};

inline TrustedProtectedInitialization sampleInitialization() {
    return {std::string(64, 'a'), 1'700'000'000'000, "build-1"};
}

// A marker without an adoption binding, led by 1; adoptionMarker leads with 2, is completed and
// carries a binding.
inline BootstrapRecoveryMarker intentMarker(const TrustedProtectedStoreConfiguration& configuration,
                                            BootstrapRecoveryPhase phase = BootstrapRecoveryPhase::intent) {
    return {1, phase, BootstrapConfigurationBinding::of(configuration), sampleInitialization(), std::nullopt};
}

inline TrustedProtectedJournalHead sampleHead(std::int64_t sequence = 3) {
    return {1, 2, sequence, std::string(64, 'c')};
}

// The format floor and root inventory come from LegacyAdoptionBinding itself, so they follow its
// requirements. The 3 in the last pair equals the default sequence of sampleHead.
inline LegacyAdoptionBinding sampleAdoption() {
    return {std::string(LegacyAdoptionBinding::requiredFormatFloor),
            1,
            false,
            LegacyAdoptionBinding::requiredRootInventory(),
            lifecycle_testing::lifecycleEnrollment(),
            sampleHead(),
            {3, std::string(64, 'd')}};
}

inline BootstrapRecoveryMarker adoptionMarker(const TrustedProtectedStoreConfiguration& configuration) {
    return {2, BootstrapRecoveryPhase::completed, BootstrapConfigurationBinding::of(configuration),
            sampleInitialization(), sampleAdoption()};
}

inline std::string text(const platform::crypto::Bytes& bytes) { return platform::crypto::toString(bytes); }

// A held bootstrap lock, released on scope exit.
class HeldBootstrapLock {
public:
    explicit HeldBootstrapLock(const TrustedProtectedStoreConfiguration& configuration)
        : lock_(TrustedProtectedFilesystem::openBootstrapLock(configuration, barrier())) {}
    ~HeldBootstrapLock() { TrustedProtectedFilesystem::releaseBootstrapLock(lock_); }
    // A copy would release the same lock a second time.
    HeldBootstrapLock(const HeldBootstrapLock&) = delete;
    HeldBootstrapLock& operator=(const HeldBootstrapLock&) = delete;
    BootstrapLock& get() { return lock_; }

private:
    BootstrapLock lock_;
};

// A file holding `content` with `mode`, created afresh.
inline void plantFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    test_support::writeFile(path, content, mode);
}

// Gives `path` an extended access ACL (a named entry for user 65534) whose
// mask equals the group bits, so the mode bits stay exactly as they were and
// only the ACL check can see it.
inline int addAclKeepingMode(const fs::path& path) {
    // For a file of mode 0640 the entries give the owner 6, the named user 0, and both the group
    // and the mask 4, others 0. The mode shows the mask in its group bits once an ACL is present,
    // so it still reads 0640.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return -1;
    const std::uint16_t user = (status.st_mode >> 6) & 7;
    const std::uint16_t group = (status.st_mode >> 3) & 7;
    const std::uint16_t other = status.st_mode & 7;
    // The fields take 2, 2 and 4 bytes without padding, so the array can be copied as raw bytes: a
    // 4-byte header and five 8-byte entries make 44 bytes.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    const std::uint32_t header = 2;
    const Entry entries[] = {
        {0x01, user, 0xFFFFFFFFu}, {0x02, 0, 65534}, {0x04, group, 0xFFFFFFFFu},
        {0x10, group, 0xFFFFFFFFu}, {0x20, other, 0xFFFFFFFFu},
    };
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::lsetxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0);
}

// Another process holding an exclusive advisory lock on `path` until the
// value is destroyed.
class ForeignLockHolder {
public:
    // The child reports one status byte through `ready` and then waits on `release`. The
    // constructor returns only after that report, so the lock is already taken or refused by then.
    explicit ForeignLockHolder(const fs::path& path) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            throw std::runtime_error("pipe failed");
        }
        child_ = ::fork();
        // The child has to close its copy of the write end of `release`; otherwise its own copy
        // would keep the pipe open and its read would never see the end.
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            // LOCK_NB makes a contended lock come back as 'n' at once, instead of blocking the
            // child and with it the parent's read.
            const char status = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            [[maybe_unused]] const auto wrote = ::write(ready[1], &status, 1);
            char ignored;
            [[maybe_unused]] const auto got = ::read(release[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd_ = release[1];
        // Stays 'n' when the child ends without reporting, because the read then returns no byte.
        char status = 'n';
        [[maybe_unused]] const auto got = ::read(ready[0], &status, 1);
        ::close(ready[0]);
        held_ = status == 'y';
    }
    // Closing the pipe ends the child's read, and its exit drops the lock. The close must come
    // before waitpid, which would otherwise wait forever; once it returns, the lock is gone.
    ~ForeignLockHolder() {
        ::close(releaseFd_);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;
    // False when the child could not open the path or the lock was already taken, so check it
    // before relying on the contention.
    bool held() const { return held_; }

private:
    pid_t child_ = -1;
    int releaseFd_ = -1;
    bool held_ = false;
};

}  // namespace orvel::trusted_core::protected_core_testing
