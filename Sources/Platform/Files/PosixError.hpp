#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::files {

// A failing file-system call or check, carrying a symbolic errno value
// (ENOENT, EIO, ...). Two errors are equal when their codes are equal.
class PosixError : public std::runtime_error {
public:
    explicit PosixError(int code);

    int code() const noexcept { return code_; }

    // The current errno, or EIO when errno is 0 or not a known code.
    static PosixError fromErrno();
    // `code` itself when it is a known errno value, EIO otherwise.
    static int knownOrEio(int code) noexcept;
    // The symbolic name of a code ("ENOENT"), or "E<number>".
    static std::string name(int code);

    friend bool operator==(const PosixError& a, const PosixError& b) noexcept { return a.code_ == b.code_; }

private:
    int code_;
};

}  // namespace orvel::platform::files
