#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// The error of the lifecycle lease acquisitions
// (FileProviderLifecycleLease::LeaseError). Its text is the case name, with
// the errno for lockFailed: "lockFailed(errno: 13)".
class FileProviderLifecycleLeaseError : public std::runtime_error {
public:
    enum class Case {
        lockFailed,           // opening, changing the mode of or locking the file failed: errnoValue()
        appGroupUnavailable,  // no control container
        migrationPending,     // held elsewhere in a conflicting mode (non-waiting), or the control
                              // state does not admit the caller's runtime identity
    };

    static FileProviderLifecycleLeaseError lockFailed(int errnoValue) {
        return FileProviderLifecycleLeaseError(Case::lockFailed, errnoValue);
    }
    static FileProviderLifecycleLeaseError appGroupUnavailable() {
        return FileProviderLifecycleLeaseError(Case::appGroupUnavailable, 0);
    }
    static FileProviderLifecycleLeaseError migrationPending() {
        return FileProviderLifecycleLeaseError(Case::migrationPending, 0);
    }

    Case errorCase() const noexcept { return case_; }
    // The POSIX error number of lockFailed; 0 for the other cases.
    int errnoValue() const noexcept { return errno_; }
    static std::string text(Case c, int errnoValue);

    friend bool operator==(const FileProviderLifecycleLeaseError& a, const FileProviderLifecycleLeaseError& b) noexcept {
        return a.case_ == b.case_ && a.errno_ == b.errno_;
    }

private:
    FileProviderLifecycleLeaseError(Case c, int errnoValue);
    Case case_;
    int errno_;
};

}  // namespace orvel::sync_model
