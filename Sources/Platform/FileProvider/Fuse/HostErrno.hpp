#pragma once

#include "Platform/FileProvider/ExtensionError.hpp"

namespace orvel::platform::file_provider::fuse {

// The one table turning an extension's error into the errno the kernel gets:
//   -1005 (no such item)                      ENOENT
//   -2005 refusing an excluded or reserved name EPERM
//   -1004 (server unreachable), -2005, others  EIO
// An error of another domain is EIO. Errors the host finds itself (a name
// that is not UTF-8: EINVAL; an item without the writing capability: EROFS)
// never reach the extension and are not in this table.
int hostErrno(const ExtensionError& error) noexcept;

// The starts of the extension's texts that refuse a name: an excluded
// (code or repository) name, and content beneath a reserved container.
inline constexpr const char* excludedNameRefusal = "Refused: '";
inline constexpr const char* reservedContainerRefusal =
    "Refused to create or move synced content beneath File Provider's reserved container '";
// The start of the extension's text reporting a change the worker refused
// as a conflict.
inline constexpr const char* conflictRefusal = "Orvel sync conflict: ";

}  // namespace orvel::platform::file_provider::fuse
