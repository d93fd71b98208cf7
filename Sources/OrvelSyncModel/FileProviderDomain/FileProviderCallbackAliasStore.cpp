#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

using platform::files::AdvisoryLock;
using platform::files::PosixError;
using platform::files::UniqueFd;
using Error = FileProviderCallbackAliasError;

constexpr mode_t kStoreMode = 0600;

// One per process, shared by every store operation; not re-entrant.
std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

const std::filesystem::path& requireContainer(const FileProviderCallbackAliasStore::ContainerURL& containerURL) {
    if (!containerURL) throw Error::appGroupUnavailable();
    return *containerURL;
}

std::filesystem::path storePath(const std::filesystem::path& container) {
    return container / FileProviderCallbackAliasStoreFile::fileName;
}

// Reads the whole store file, at most `maxFileBytes`; none when it does not
// exist. Anything else that keeps it from being read is a malformed store.
std::optional<std::string> readStoreFile(const std::filesystem::path& path) {
    // Non-blocking so that a FIFO put in its place cannot hang the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        throw Error::malformedStore();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > FileProviderCallbackAliasStoreFile::maxFileBytes) {
        throw Error::malformedStore();
    }
    std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file grew past its size: read on up to the limit.
            if (bytes.size() > FileProviderCallbackAliasStoreFile::maxFileBytes) throw Error::malformedStore();
            bytes.resize(std::min(bytes.size() * 2, FileProviderCallbackAliasStoreFile::maxFileBytes + 1));
        }
        const ssize_t count = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw Error::malformedStore();
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

// Replaces the store file: a fresh temporary beside it, created exclusively
// with the final mode, filled, synchronised, renamed over the store, then the
// directory synchronised. The temporary is removed on failure.
void writeStoreFile(const std::string& bytes, const std::filesystem::path& path) {
    const std::filesystem::path directory = path.parent_path();
    UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directoryFd.valid()) throw PosixError::fromErrno();
    const std::string temporary = "." + path.filename().string() + "." + platform::files::randomLowercaseUuid();
    UniqueFd fd(::openat(directoryFd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         kStoreMode));
    if (!fd.valid()) throw PosixError::fromErrno();
    try {
        if (::fchmod(fd.get(), kStoreMode) != 0) throw PosixError::fromErrno();
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0) {
                if (errno == EINTR) continue;
                throw PosixError::fromErrno();
            }
            written += static_cast<std::size_t>(count);
        }
        if (platform::files::fullSync(fd.get()) != 0) throw PosixError::fromErrno();
        fd.reset();
        if (::renameat(directoryFd.get(), temporary.c_str(), directoryFd.get(), path.filename().c_str()) != 0) {
            throw PosixError::fromErrno();
        }
    } catch (...) {
        ::unlinkat(directoryFd.get(), temporary.c_str(), 0);
        throw;
    }
    if (platform::files::fullSync(directoryFd.get()) != 0) throw PosixError::fromErrno();
}

bool validStoreText(std::string_view text) {
    return !text.empty() && platform::unicode::isValidUtf8(text);
}

// Checks the reprojection's four texts before any lock is taken.
void requireImportTexts(std::string_view token, std::string_view scanID, std::string_view generation,
                        std::string_view syncAnchor) {
    if (!validStoreText(token) || !validStoreText(scanID) || !validStoreText(generation) ||
        !validStoreText(syncAnchor)) {
        throw Error::malformedStore();
    }
}

bool sameImport(const AuthoritativeReceiptImport& import, std::string_view token, std::string_view scanID,
                std::string_view generation, std::string_view syncAnchor) {
    return FileProviderIdentifierText::equal(import.token, token) &&
           FileProviderIdentifierText::equal(import.scanID, scanID) &&
           FileProviderIdentifierText::equal(import.generation, generation) &&
           FileProviderIdentifierText::equal(import.syncAnchor, syncAnchor);
}

// Merges `receipts` into `staged`; false when one is already staged with
// another revision.
bool mergeReceipts(FileProviderIdentifierMap<std::string>& staged,
                   const FileProviderCallbackAliasStore::ReceiptMap& receipts) {
    for (const auto& [identifier, revision] : receipts) {
        const auto [slot, inserted] = staged.try_emplace(FileProviderIdentifierText::key(identifier), revision);
        if (!inserted && !FileProviderIdentifierText::equal(slot->second, revision)) return false;
    }
    return true;
}

}  // namespace

bool FileProviderCallbackAliasStore::isPrivateCallbackID(std::string_view text) {
    std::string_view digits;
    if (text.starts_with(fileIDPrefix)) {
        digits = text.substr(fileIDPrefix.size());
    } else if (text.starts_with(docIDPrefix)) {
        digits = text.substr(docIDPrefix.size());
    } else {
        return false;
    }
    if (!digits.ends_with(')')) return false;
    digits.remove_suffix(1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void FileProviderCallbackAliasStore::withStoreLock(const ContainerURL& containerURL,
                                                   const std::function<void()>& body) {
    const std::filesystem::path& container = requireContainer(containerURL);
    // Declared in locking order; released in the reverse: file lock, lock
    // file descriptor, mutex.
    std::unique_lock<std::mutex> mutexHold(storeMutex());
    const std::filesystem::path lockPath = container / FileProviderCallbackAliasStoreFile::lockFileName;
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreMode));
    if (!lockFd.valid()) throw Error::appGroupUnavailable();
    std::optional<AdvisoryLock> fileLock;
    try {
        fileLock.emplace(AdvisoryLock::acquire(lockFd.get(), AdvisoryLock::Mode::exclusive));
    } catch (const PosixError&) {
        throw Error::appGroupUnavailable();
    }
    body();
}

FileProviderCallbackAliasStore::Store FileProviderCallbackAliasStore::loadStore(const ContainerURL& containerURL) {
    const std::filesystem::path& container = requireContainer(containerURL);
    const std::optional<std::string> text = readStoreFile(storePath(container));
    if (!text) return Store{};
    return FileProviderCallbackAliasStoreFile::decode(*text);
}

void FileProviderCallbackAliasStore::saveStore(const Store& store, const ContainerURL& containerURL) {
    const std::filesystem::path& container = requireContainer(containerURL);
    writeStoreFile(FileProviderCallbackAliasStoreFile::encode(store), storePath(container));
}

bool FileProviderCallbackAliasStore::isHealthy(const ContainerURL& containerURL) noexcept {
    try {
        withStoreLock(containerURL, [&] { (void)loadStore(containerURL); });
        return true;
    } catch (...) {
        return false;
    }
}

void FileProviderCallbackAliasStore::reset(const ContainerURL& containerURL) {
    withStoreLock(containerURL, [&] { saveStore(Store{}, containerURL); });
}

bool FileProviderCallbackAliasStore::stageAuthoritativeImport(const ReceiptMap& receipts, std::string_view token,
                                                              std::string_view scanID, std::string_view generation,
                                                              std::string_view syncAnchor, bool startsNewScan,
                                                              const ContainerURL& containerURL) {
    requireImportTexts(token, scanID, generation, syncAnchor);
    for (const auto& [identifier, revision] : receipts) {
        if (!FileProviderStableIdentifier::isValid(identifier) || !validStoreText(revision)) {
            throw Error::malformedStore();
        }
    }
    bool staged = false;
    withStoreLock(containerURL, [&] {
        Store store = loadStore(containerURL);
        if (startsNewScan) {
            AuthoritativeReceiptImport import{std::string(token), std::string(scanID), std::string(generation),
                                              std::string(syncAnchor), {}};
            if (!mergeReceipts(import.receipts, receipts)) throw Error::malformedStore();
            store.authoritativeImport = std::move(import);
        } else {
            if (!store.authoritativeImport ||
                !sameImport(*store.authoritativeImport, token, scanID, generation, syncAnchor)) {
                return;
            }
            if (!mergeReceipts(store.authoritativeImport->receipts, receipts)) throw Error::malformedStore();
        }
        saveStore(store, containerURL);
        staged = true;
    });
    return staged;
}

bool FileProviderCallbackAliasStore::promoteAuthoritativeImport(std::string_view token, std::string_view scanID,
                                                                std::string_view generation,
                                                                std::string_view syncAnchor,
                                                                const ContainerURL& containerURL) {
    bool promoted = false;
    withStoreLock(containerURL, [&] {
        Store store = loadStore(containerURL);
        if (!store.authoritativeImport ||
            !sameImport(*store.authoritativeImport, token, scanID, generation, syncAnchor)) {
            return;
        }
        FileProviderIdentifierMap<std::string> receipts = std::move(store.authoritativeImport->receipts);
        store.authoritativeImport.reset();
        if (receipts.empty()) {
            store.stableReceipts.reset();
        } else {
            store.stableReceipts = std::move(receipts);
        }
        saveStore(store, containerURL);
        promoted = true;
    });
    return promoted;
}

}  // namespace orvel::sync_model
