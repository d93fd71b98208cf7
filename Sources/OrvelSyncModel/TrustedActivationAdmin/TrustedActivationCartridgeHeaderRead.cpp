/*
 * Fills a buffer by repeated `pread` calls, leaving the descriptor's file position untouched.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationCartridgeHeaderRead.hpp"

#include <unistd.h>

#include <cerrno>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

platform::crypto::Bytes readCartridgeHeader(int descriptor, std::size_t count) {
    platform::crypto::Bytes bytes(count, 0);
    std::size_t filled = 0;
    while (filled < count) {
        // Continues after a short read: with 1000 of 4096 bytes filled, it asks for 3096 at offset
        // 1000.
        const ssize_t got = ::pread(descriptor, bytes.data() + filled, count - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file; without this test a truncated file would loop forever.
        if (got <= 0) throw TrustedActivationAdminError::commandFailed("root cartridge header cannot be read");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace orvel::sync_model
