#pragma once

#include <cerrno>
#include <string_view>

#include "Platform/Files/PosixError.hpp"

// Small helpers shared by the durable file primitives.
namespace orvel::trusted_durability {

using platform::files::PosixError;

// Fails with the current errno (EIO when it is 0 or unknown).
[[noreturn]] inline void failWithErrno() { throw PosixError::fromErrno(); }
[[noreturn]] inline void failWith(int code) { throw PosixError(PosixError::knownOrEio(code)); }

// One path component: non-empty, not "." or "..", free of "/" and NUL.
inline bool isPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace orvel::trusted_durability
