/*
 * Locates, reads and replaces the small text file that holds one generation name. Reading opens
 * the file, checks the open descriptor and passes the collected bytes to decode, which makes the
 * last size and encoding test. A marker that cannot be used comes back as no value, whereas write
 * lets failures reach its caller.
 */
#include "Quillbank/DriveGenerationMarker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/SupportFolder.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::quillbank {

std::filesystem::path DriveGenerationMarker::path(const std::filesystem::path& home) {
    return home / relativePath;
}

std::optional<std::string> DriveGenerationMarker::decode(std::string_view bytes) {
    if (bytes.size() > readLimit || !platform::unicode::isValidUtf8(bytes)) return std::nullopt;
    return std::string(sync_model::trimWhitespaceAndNewlines(bytes));
}

std::optional<std::string> DriveGenerationMarker::read(const std::filesystem::path& home) {
    const auto file = path(home);
    // No link is followed and a FIFO put in its place cannot block the open.
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    const platform::files::UniqueFd owned(fd);
    struct stat status {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file that is
    // read below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > readLimit) return std::nullopt;

    // One byte more than the limit tells a file that grew meanwhile.
    std::string bytes(readLimit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // With the limit of 256 the buffer holds 257 bytes: a file that grew to 300 fills all 257, and
    // decode refuses it.
    bytes.resize(filled);
    return decode(bytes);
}

void DriveGenerationMarker::write(const std::filesystem::path& home, std::string_view generation) {
    const auto file = path(home);
    // The folder comes first, since a new home may have none to hold the file.
    sync_model::SupportFolder::ensure(home);
    sync_model::DurableAtomicFile::write(generation, file, filePermissions);
}

}  // namespace orvel::quillbank
