#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/Files/UniqueFd.hpp"

namespace orvel::sync_model {

// Opens `path` one component at a time from `root` with openat, never
// following a link (the last component included). `root` must be "/" or a
// canonical activation path, and `path` a canonical activation path under it;
// both are written paths, resolved below `systemRoot`. With
// `validateAncestors`, the root, every directory on the way and a final
// directory (when `expectDirectory`) pass the ancestor rule for `ownerUID`.
// Every descriptor opened on the way is closed, on failure too; the caller
// owns the one returned. Throws poisoned or commandFailed.
platform::files::UniqueFd openDescriptorRelative(std::string_view path, std::string_view root, bool expectDirectory,
                                                 std::uint32_t ownerUID, bool validateAncestors,
                                                 std::string_view systemRoot = "/");

}  // namespace orvel::sync_model
