#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationMountTarget.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAncestorRule.hpp"

namespace orvel::sync_model {

namespace {

constexpr const char* mountTargetMismatchText = "trusted mount target is not an exact empty root-owned directory";

// Closes the stream, and with it the duplicate it owns, on every path.
class ActivationDirectoryStream {
public:
    explicit ActivationDirectoryStream(DIR* stream) : stream_(stream) {}
    ~ActivationDirectoryStream() { ::closedir(stream_); }
    ActivationDirectoryStream(const ActivationDirectoryStream&) = delete;
    ActivationDirectoryStream& operator=(const ActivationDirectoryStream&) = delete;
    DIR* get() const { return stream_; }

private:
    DIR* stream_;
};

}  // namespace

void TrustedActivationMountTarget::validateExactEmptyDirectory(int descriptor, std::uint32_t ownerUID) {
    const bool acl = activationDescriptorCarriesACL(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ownerUID ||
        (status.st_mode & 0777) != 0755 || acl)
        throw TrustedActivationAdminError::poisoned(mountTargetMismatchText);
    if (!directoryIsEmpty(descriptor)) throw TrustedActivationAdminError::poisoned(mountTargetMismatchText);
}

bool TrustedActivationMountTarget::directoryIsEmpty(int descriptor) {
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw TrustedActivationAdminError::commandFailed("mount target cannot be enumerated");
    DIR* const opened = ::fdopendir(duplicate);
    if (opened == nullptr) {
        ::close(duplicate);
        throw TrustedActivationAdminError::commandFailed("mount target cannot be enumerated");
    }
    const ActivationDirectoryStream stream(opened);
    // A duplicate shares its file offset with the caller's descriptor: read
    // from the start, whatever was read before.
    ::rewinddir(stream.get());
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
    }
    if (errno != 0) throw TrustedActivationAdminError::poisoned("activation directory enumeration failed");
    return true;
}

}  // namespace orvel::sync_model
