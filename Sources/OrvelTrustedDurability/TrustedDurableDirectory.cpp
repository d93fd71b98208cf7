/*
 * Creates a directory relative to an open parent, then flushes that parent through the barrier.
 * The name must be a plain component, and the result tells a fresh directory from a name already
 * taken.
 */
#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"

#include <cerrno>
#include <exception>

#include <sys/stat.h>

#include "OrvelTrustedDurability/TrustedPosix.hpp"

namespace orvel::trusted_durability {

bool TrustedDurableDirectory::createOrAcceptExisting(int parentDescriptor, const std::string& name,
                                                     std::uint16_t permissions,
                                                     const TrustedDurabilityBarrier& durabilityBarrier,
                                                     const MkdirCall& mkdirCall,
                                                     const SynchronizationFailure& synchronizationFailure) {
    if (parentDescriptor < 0 || !isPlainComponent(name)) {
        failWith(EINVAL);
    }
    errno = 0;
    const int result = mkdirCall ? mkdirCall(parentDescriptor, name.c_str(), permissions)
                                 : ::mkdirat(parentDescriptor, name.c_str(), permissions);
    bool created = true;
    if (result != 0) {
        const int error = errno;
        if (error == 0) {
            failWith(EIO);
        }
        if (error != EEXIST) {
            failWith(error);
        }
        // EEXIST does not say what kind of entry holds the name, so false promises no directory.
        created = false;
    }
    try {
        // Flushed even for an existing entry, since whoever made it may not have flushed the
        // parent yet.
        durabilityBarrier.synchronize(parentDescriptor);
    } catch (...) {
        if (synchronizationFailure) {
            // Saved before the hook runs, so the flush error is rethrown if the hook returns
            // normally.
            auto flushError = std::current_exception();
            synchronizationFailure(created);
            std::rethrow_exception(flushError);
        }
        throw;
    }
    return created;
}

}  // namespace orvel::trusted_durability
