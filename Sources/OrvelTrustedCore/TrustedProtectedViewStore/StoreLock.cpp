#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// Every operation enters through withStoreLock: the lock file is opened and
// proven on each call, and no descriptor of it outlives the call, so two
// calls exclude each other whether they come from two threads or two
// processes.
std::filesystem::path TrustedProtectedViewStore::storeLockURL() const { return root_ / "store.lock"; }

// The lock's walk proved the root for this call; its children are opened
// below that descriptor, without following a link, and proven as a walk from
// "/" would prove them.
platform::files::UniqueFd TrustedProtectedViewStore::openStoreDirectory(const char* name) const {
    const int root = TrustedLockedStoreRoot::descriptorOf(this);
    if (root < 0) {
        return platform::files::UniqueFd(TrustedStoreDisk::openDirectory(root_ / name));
    }
    platform::files::FileStat status;
    return platform::files::UniqueFd(
        TrustedStoreDisk::openChildDirectory(root, name, status, verifiedStoreObjects_.get()));
}

}  // namespace orvel::trusted_core
