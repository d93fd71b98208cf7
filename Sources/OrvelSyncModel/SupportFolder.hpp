#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"

namespace orvel::sync_model {

// The application's per-user support folder, "Library/Application
// Support/Quillbank" in the home folder: it holds the credentials file, the
// domain-replacement journal and receipts, the drive folder and the drive
// generation marker, so only its owner may list or enter it. Every part of
// the system that makes it makes it through here, with one mode.
struct SupportFolder {
    SupportFolder() = delete;

    static constexpr std::string_view relativePath = "Library/Application Support/Quillbank";
    // The folder's mode, whoever makes it first.
    static constexpr mode_t mode = 0700;

    // <home>/Library/Application Support/Quillbank
    static std::filesystem::path in(const std::filesystem::path& home) { return home / relativePath; }

    // Makes the folder, and the missing folders above it, with `mode`, each
    // made durable; an existing folder is left as it is. Throws as
    // DurableAtomicFile::ensureDirectory does.
    static void ensure(const std::filesystem::path& home,
                       const DurableFileManager& fileManager = DurableFileManager::standard()) {
        DurableAtomicFile::ensureDirectory(in(home), mode, fileManager);
    }

    // What tighten found.
    enum class Tightening {
        absent,     // no folder there (a symbolic link or another kind of file is not followed)
        unchanged,  // its owner alone had access already
        tightened,  // group and other permissions were removed
        failed,     // it holds group or other permissions and they could not be removed
    };
    // An existing folder of this user that grants its group or others any
    // permission loses those permissions; its owner's stay. Never throws.
    static Tightening tighten(const std::filesystem::path& home) noexcept {
        try {
            const std::filesystem::path folder = in(home);
            // Opened without following a link, and changed through the open
            // descriptor: what is looked at is what is changed.
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return Tightening::absent;
            struct stat info {};
            Tightening result = Tightening::absent;
            if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
                if ((info.st_mode & 077) == 0) {
                    result = Tightening::unchanged;
                } else {
                    result = ::fchmod(fd, info.st_mode & 07700) == 0 ? Tightening::tightened : Tightening::failed;
                }
            }
            ::close(fd);
            return result;
        } catch (...) {
            return Tightening::failed;
        }
    }
};

}  // namespace orvel::sync_model
