#pragma once

// Internal helpers of the store-disk operations.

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

}  // namespace orvel::trusted_core::store_disk
