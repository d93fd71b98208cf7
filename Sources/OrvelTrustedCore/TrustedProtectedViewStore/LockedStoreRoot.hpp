#pragma once

namespace orvel::trusted_core {

// The store root's descriptor that a store call's lock reached from "/"
// without following a link and proved (an operational directory of the
// effective user) before it took "store.lock" inside it. While a locked body of one store object runs, the
// thread can open the root's children relative to it, as the call's own walk
// would have reached them, instead of walking from "/" again for each one.
// Scoped: it exists for one locked body on one thread, never longer; any
// other thread, and the same thread outside the body, sees none.
class TrustedLockedStoreRoot {
public:
    TrustedLockedStoreRoot(const void* store, int descriptor);
    ~TrustedLockedStoreRoot();
    TrustedLockedStoreRoot(const TrustedLockedStoreRoot&) = delete;
    TrustedLockedStoreRoot& operator=(const TrustedLockedStoreRoot&) = delete;

    // The root descriptor of `store` while one of its locked bodies runs on
    // this thread (and no other store's body runs inside it); -1 otherwise.
    static int descriptorOf(const void* store);

private:
    const void* store_;
    int descriptor_;
    TrustedLockedStoreRoot* enclosing_;
};

}  // namespace orvel::trusted_core
