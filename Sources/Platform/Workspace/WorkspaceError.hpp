#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::workspace {

// The running-application registry could not be used as asked.
class WorkspaceError : public std::runtime_error {
public:
    enum class Case {
        // The bundle identifier cannot name a folder (empty, ".", "..", or
        // holding "/", a NUL byte or a control character).
        invalidBundleIdentifier,
        // A folder of the registry is a link, not a folder, or belongs to
        // another user; nothing is created in it.
        unsafeFolder,
        // The socket path does not fit a Unix socket address.
        pathTooLong,
        // A system call failed; the detail names it and its error.
        systemCallFailed,
    };

    WorkspaceError(Case c, const std::string& detail) : std::runtime_error(text(c) + ": " + detail), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    static std::string text(Case c);

private:
    Case case_;
};

}  // namespace orvel::platform::workspace
