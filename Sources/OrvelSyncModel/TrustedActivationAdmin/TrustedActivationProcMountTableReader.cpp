/*
 * Reads a whole mount table into one string through a descriptor that is closed on return and on
 * every throw. The buffer grows in 64 KiB steps and may reach one byte beyond the bound, which is
 * how an oversized table is told from one that just fits.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProcMountTableReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTableDecoding.hpp"

namespace orvel::sync_model {
namespace {

[[noreturn]] void mountTableUnavailable() {
    throw TrustedActivationAdminError::commandFailed("mount table inventory is unavailable or oversized");
}

// Sole owner of the descriptor; copying is deleted because two owners would close the same number
// twice.
class MountTableDescriptor {
public:
    explicit MountTableDescriptor(int fd) : fd_(fd) {}
    ~MountTableDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    MountTableDescriptor(const MountTableDescriptor&) = delete;
    MountTableDescriptor& operator=(const MountTableDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

TrustedActivationProcMountTableReader::TrustedActivationProcMountTableReader(std::filesystem::path procRoot)
    : mountInfoPath_(std::move(procRoot) / "self" / "mountinfo") {}

std::string TrustedActivationProcMountTableReader::readMountTable() {
    // /proc/self is a link to this process's directory, so the path is
    // followed; the descriptor is never handed on.
    int fd;
    // A signal may interrupt the open, so EINTR tries again; other errors are reported.
    do fd = ::open(mountInfoPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) mountTableUnavailable();
    const MountTableDescriptor descriptor(fd);

    constexpr std::size_t limit = TrustedActivationMountTableDecoding::maximumBytes;
    constexpr std::size_t chunk = 64 * 1024;
    std::string table;
    std::size_t used = 0;
    while (true) {
        // Growth stops at limit + 1. A table of exactly limit bytes leaves one free byte, and the
        // next read returns 0; one more byte fills the buffer and the check below throws.
        if (table.size() < used + chunk) table.resize(std::min(used + chunk, limit + 1));
        if (used == table.size())
            throw TrustedActivationAdminError::commandFailed("mount table inventory reached its bounded capacity");
        const ssize_t count = ::read(descriptor.get(), table.data() + used, table.size() - used);
        if (count < 0) {
            if (errno == EINTR) continue;
            mountTableUnavailable();
        }
        if (count == 0) break;
        used += static_cast<std::size_t>(count);
    }
    // Drops the unused tail that resize had filled with zero bytes.
    table.resize(used);
    return table;
}

}  // namespace orvel::sync_model
