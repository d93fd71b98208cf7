#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/NumberedName.hpp"
#include "Platform/Files/DurableFolders.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider::fuse {

namespace {

std::string safeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return "_";
    }
    std::string safe;
    for (const char c : name) {
        safe.push_back(c == '/' || c == '\0' ? '_' : c);
    }
    return safe;
}

// A folder name of its own for every identifier: the NFC form (the bytes as
// they are when not UTF-8), with "%", "/" and NUL written as "%25", "%2F"
// and "%00"; "." and ".." whole as "%2E" and "%2E%2E"; the empty identifier
// as "%", which no other identifier gives.
std::string domainFolderName(std::string_view identifier) {
    std::string key;
    try {
        key = unicode::toNFC(identifier);
    } catch (const unicode::UnicodeError&) {
        key = std::string(identifier);
    }
    if (key.empty()) {
        return "%";
    }
    if (key == ".") {
        return "%2E";
    }
    if (key == "..") {
        return "%2E%2E";
    }
    std::string name;
    for (const char c : key) {
        switch (c) {
        case '%':
            name += "%25";
            break;
        case '/':
            name += "%2F";
            break;
        case '\0':
            name += "%00";
            break;
        default:
            name.push_back(c);
        }
    }
    return name;
}

// The longest name an entry of `folder` may have: what its file system
// says, else the system's limit.
std::size_t longestNameIn(const std::filesystem::path& folder) {
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : std::size_t{NAME_MAX};
}

// The first free name: "report.txt", then "report 2.txt", "report 3.txt".
std::filesystem::path freePath(const std::filesystem::path& folder, const std::string& name) {
    const std::size_t longest = longestNameIn(folder);
    auto candidate = folder / numberedName(name, 1, longest);
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate)); ++n) {
        candidate = folder / numberedName(name, n, longest);
    }
    return candidate;
}

std::filesystem::filesystem_error preserveError(const std::filesystem::path& source,
                                                const std::filesystem::path& target, int error) {
    return std::filesystem::filesystem_error("preserve", source, target, std::error_code(error, std::generic_category()));
}

// Copies `source` to a new 0600 file `target` (made with O_EXCL) and syncs
// it; on failure removes what it made and throws.
void copySynced(const std::filesystem::path& source, const std::filesystem::path& target, const files::SyncCall& sync) {
    const int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) {
        throw preserveError(source, target, errno);
    }
    const int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
        const int error = errno;
        ::close(from);
        throw preserveError(source, target, error);
    }
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR) {
                error = errno;
            } else if (put > 0) {
                done += put;
            }
        }
        if (error != 0) {
            break;
        }
    }
    if (error == 0 && sync(to) != 0) {
        error = errno;
    }
    ::close(from);
    if (::close(to) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(target.c_str());
        throw preserveError(source, target, error);
    }
}

// Moves `source` into `folder` under `name` or the first free name after it.
void keep(const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
          const files::SyncCall& sync) {
    // Another file system: the bytes are copied to a temporary name in the
    // folder and synced, then named (never over a file already kept), and
    // only then is the original dropped. A failed copy leaves nothing.
    std::optional<std::filesystem::path> copy;
    // Never over a file already kept: a name taken meanwhile moves on.
    for (;;) {
        const auto target = freePath(folder, safeName(name));
        const auto& from = copy ? *copy : source;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            if (copy) {
                // The source goes only once the copy's name is durable: when
                // the folder cannot be synced, the copy goes and the source
                // stays.
                if (const int error = files::syncFolder(folder, sync); error != 0) {
                    ::unlink(target.c_str());
                    throw preserveError(source, target, error);
                }
                std::filesystem::remove(source);
            }
            return;
        }
        const int error = errno;
        if (error == EEXIST) {
            continue;
        }
        if (error != EXDEV || copy) {
            if (copy) {
                ::unlink(copy->c_str());
            }
            throw preserveError(source, target, error);
        }
        copy = folder / (".partial-" + std::to_string(::getpid()));
        ::unlink(copy->c_str());
        copySynced(source, *copy, sync);
    }
}

}  // namespace

namespace {

// The preserved folder below the home folder.
std::filesystem::path preservedBelowHome(const FileProviderDomain& domain) {
    return std::filesystem::path(DomainRegistry::folder) / "Preserved" / domainFolderName(domain.identifier);
}

}  // namespace

std::filesystem::path preservedFolder(const std::filesystem::path& home, const FileProviderDomain& domain) {
    return home / preservedBelowHome(domain);
}

std::filesystem::path preserveUnsentFiles(const DriveFilesystem& drive, const std::filesystem::path& home,
                                          const FileProviderDomain& domain, const files::SyncCall& given) {
    const files::SyncCall sync = given ? given : files::SyncCall(files::fullSync);
    const auto folder = preservedFolder(home, domain);
    files::makeDurableFolders(home, preservedBelowHome(domain), sync);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    for (const auto& unsent : drive.unsentFiles()) {
        keep(unsent.path, folder, unsent.name, sync);
    }
    return folder;
}

std::size_t preserveLeftoverFiles(const std::filesystem::path& folder, const std::filesystem::path& given,
                                  const files::SyncCall& givenSync) {
    const files::SyncCall sync = givenSync ? givenSync : files::SyncCall(files::fullSync);
    // "kept/" and "kept/." name the folder "kept".
    const std::filesystem::path normal = given.lexically_normal();
    const std::filesystem::path preserved = normal.has_filename() ? normal : normal.parent_path();
    std::error_code missing;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, missing))) {
        return 0;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file(missing) && !entry.is_symlink(missing)) {
            files.push_back(entry.path());
        }
    }
    if (files.empty()) {
        return 0;
    }
    files::makeDurableFolders(preserved.parent_path(), preserved.filename(), sync);
    std::filesystem::permissions(preserved, std::filesystem::perms::owner_all);
    for (const auto& file : files) {
        keep(file, preserved, file.filename().string(), sync);
    }
    return files.size();
}

}  // namespace orvel::platform::file_provider::fuse
