#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// A held lock file of the control container. The lock is held exactly as
// long as any reference to the object exists.
using DomainLease = std::shared_ptr<const void>;

// Why a lock file of the control container could not be taken.
class DomainLeaseError : public std::runtime_error {
public:
    enum class Case { appGroupUnavailable, lockFailed };

    static DomainLeaseError appGroupUnavailable() { return DomainLeaseError(Case::appGroupUnavailable, 0); }
    static DomainLeaseError lockFailed(int error) { return DomainLeaseError(Case::lockFailed, error); }

    Case errorCase() const noexcept { return case_; }
    // lockFailed: the errno of opening, changing the mode of, or locking the file.
    int systemError() const noexcept { return error_; }

    friend bool operator==(const DomainLeaseError& a, const DomainLeaseError& b) {
        return a.case_ == b.case_ && a.error_ == b.error_;
    }

private:
    DomainLeaseError(Case c, int error);
    Case case_;
    int error_;
};

// The two exclusive lock files a domain change takes, both waiting without a
// time limit (they block the calling thread): the transition lock, which
// keeps a second domain change of any process out, and the lifecycle lock,
// which waits for running extension callbacks (shared holders) and keeps new
// ones out. Each lock file lies directly in the control container, is
// created empty with mode 0600 (set again at every acquisition), opened
// without following links and never deleted. A missing container is
// appGroupUnavailable; a failing open, chmod or flock is lockFailed.
//
// This is the registrar's own minimal lock-file code; the lifecycle lease
// type of the extension side (FileProviderLifecycleLease) takes the same
// files with the same lock modes and replaces it once it is available.
struct DomainLeases {
    DomainLeases() = delete;

    static constexpr std::string_view transitionLockFileName = ".quillbank-file-provider-transition.lock";
    static constexpr std::string_view lifecycleLockFileName = ".quillbank-file-provider-lifecycle.lock";

    static DomainLease acquireTransitionExclusive(const std::optional<std::filesystem::path>& containerURL);
    static DomainLease acquireExclusive(const std::optional<std::filesystem::path>& containerURL);
};

}  // namespace orvel::sync_model
