/*
 * Links the locked roots of a thread into a stack: construction pushes, destruction restores the
 * enclosing one, so they must end in reverse order.
 */
#include "OrvelTrustedCore/TrustedProtectedViewStore/LockedStoreRoot.hpp"

namespace orvel::trusted_core {

namespace {

thread_local TrustedLockedStoreRoot* innermostLockedStoreRoot = nullptr;

}  // namespace

TrustedLockedStoreRoot::TrustedLockedStoreRoot(const void* store, int descriptor)
    : store_(store), descriptor_(descriptor), enclosing_(innermostLockedStoreRoot) {
    innermostLockedStoreRoot = this;
}

TrustedLockedStoreRoot::~TrustedLockedStoreRoot() { innermostLockedStoreRoot = enclosing_; }

int TrustedLockedStoreRoot::descriptorOf(const void* store) {
    const TrustedLockedStoreRoot* innermost = innermostLockedStoreRoot;
    // Enclosing entries are not searched: inside store B's body within A's, asking for A gives -1.
    return innermost != nullptr && innermost->store_ == store ? innermost->descriptor_ : -1;
}

}  // namespace orvel::trusted_core
