#pragma once

#include <cstdint>

namespace orvel::sync_model {

// Whether an open object carries a POSIX access or default ACL, read from its
// "system.posix_acl_access" and "system.posix_acl_default" attributes: ENODATA
// or ENOTSUP means none. Any other failure throws poisoned "activation
// descriptor ACL inspection failed".
bool activationDescriptorCarriesACL(int descriptor);

// The check every examined directory of an activation path passes: an ACL-free
// directory owned by `ownerUID` with neither group- nor other-write permission.
// Btrfs and overlayfs report one link for a directory, so on Linux being a
// directory stands in for "at least two links". Throws poisoned.
void validateActivationAncestor(int descriptor, std::uint32_t ownerUID);

}  // namespace orvel::sync_model
