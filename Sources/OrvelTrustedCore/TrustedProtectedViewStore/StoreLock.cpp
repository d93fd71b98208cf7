#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// Every operation enters through withStoreLock: the lock file is opened and
// proven on each call, and no descriptor of it outlives the call, so two
// calls exclude each other whether they come from two threads or two
// processes.
std::filesystem::path TrustedProtectedViewStore::storeLockURL() const { return root_ / "store.lock"; }

}  // namespace orvel::trusted_core
