/*
 * Judges an already open descriptor, not a path, so the object examined cannot be exchanged for
 * another between the ACL query and `fstat`.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAncestorRule.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

namespace {

bool carriesAttribute(int descriptor, const char* name) {
    errno = 0;
    // A zero size asks only for the attribute's length, so even an empty attribute (result 0)
    // counts as present.
    if (::fgetxattr(descriptor, name, nullptr, 0) >= 0) return true;
    const int code = errno;
    if (code == ENODATA || code == ENOTSUP) return false;
    throw TrustedActivationAdminError::poisoned("activation descriptor ACL inspection failed");
}

}  // namespace

bool activationDescriptorCarriesACL(int descriptor) {
    // Both queries run before they are combined, so a failure of the second still throws when the
    // first has found an ACL.
    const bool access = carriesAttribute(descriptor, "system.posix_acl_access");
    const bool inherited = carriesAttribute(descriptor, "system.posix_acl_default");
    return access || inherited;
}

void validateActivationAncestor(int descriptor, std::uint32_t ownerUID) {
    const bool acl = activationDescriptorCarriesACL(descriptor);
    struct stat status {};
    // The mask 0022 picks the group and other write bits: 0755 leaves 0 and passes, 0775 leaves
    // 0020 and is refused.
    if (::fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ownerUID ||
        (status.st_mode & 0022) != 0 || acl)
        throw TrustedActivationAdminError::poisoned("activation path ancestor is writable, linked, or ACL-bearing");
}

}  // namespace orvel::sync_model
