#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// The error of the mutation lease (FileProviderMutationLease::LeaseError).
// Its text is the case name, with the errno for lockFailed:
// "lockFailed(errno: 13)".
class FileProviderMutationLeaseError : public std::runtime_error {
public:
    enum class Case {
        lockFailed,              // opening, changing the mode of or locking the file failed: errnoValue()
        appGroupUnavailable,     // no control container
        reprojectionPending,     // the lock is held exclusive, or a preparing or active marker exists
        exclusiveLeaseRequired,  // a reprojection operation on a shared lease
    };

    static FileProviderMutationLeaseError lockFailed(int errnoValue) {
        return FileProviderMutationLeaseError(Case::lockFailed, errnoValue);
    }
    static FileProviderMutationLeaseError appGroupUnavailable() {
        return FileProviderMutationLeaseError(Case::appGroupUnavailable, 0);
    }
    static FileProviderMutationLeaseError reprojectionPending() {
        return FileProviderMutationLeaseError(Case::reprojectionPending, 0);
    }
    static FileProviderMutationLeaseError exclusiveLeaseRequired() {
        return FileProviderMutationLeaseError(Case::exclusiveLeaseRequired, 0);
    }

    Case errorCase() const noexcept { return case_; }
    // The POSIX error number of lockFailed; 0 for the other cases.
    int errnoValue() const noexcept { return errno_; }
    static std::string text(Case c, int errnoValue);

    friend bool operator==(const FileProviderMutationLeaseError& a, const FileProviderMutationLeaseError& b) noexcept {
        return a.case_ == b.case_ && a.errno_ == b.errno_;
    }

private:
    FileProviderMutationLeaseError(Case c, int errnoValue);
    Case case_;
    int errno_;
};

}  // namespace orvel::sync_model
