#pragma once

// Internal helpers of the store-disk operations.

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core::store_disk {

using platform::files::PosixError;

[[noreturn]] inline void failWithErrno() { throw PosixError::fromErrno(); }
[[noreturn]] inline void corrupt(const std::string& reason) { throw TrustedViewStoreError::corruptStore(reason); }


bool isValidUtf8(std::string_view text);

// The components of an absolute path after "/", a single trailing "/" ignored.
// Empty when the path is "/". Sets `ok` false for a relative path or an
// empty component.
std::vector<std::string> absoluteComponents(const std::string& path, bool& ok);

// The effective user id of one store call: read once when the call enters
// its lock, and the user every ownership check of that call compares with,
// on this thread, until the call ends. Outside a call each check reads it
// afresh; a call made inside another one reads its own.
class CallEffectiveUser {
public:
    CallEffectiveUser();
    ~CallEffectiveUser();
    CallEffectiveUser(const CallEffectiveUser&) = delete;
    CallEffectiveUser& operator=(const CallEffectiveUser&) = delete;

    uid_t user() const { return user_; }
    // The innermost running call's user on this thread, or geteuid().
    static uid_t current();

private:
    uid_t user_;
    const CallEffectiveUser* enclosing_;
};

}  // namespace orvel::trusted_core::store_disk
