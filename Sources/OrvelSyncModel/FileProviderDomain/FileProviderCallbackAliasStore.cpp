#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/ContainerDirectory.hpp"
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
    UniqueFd lockFd;
    std::optional<AdvisoryLock> fileLock;
    try {
        lockFd = platform::files::ContainerDirectory::open(container).openFile(
            FileProviderCallbackAliasStoreFile::lockFileName, O_RDWR | O_CREAT, kStoreMode);
        fileLock.emplace(AdvisoryLock::acquire(lockFd.get(), AdvisoryLock::Mode::exclusive));
    } catch (const PosixError&) {
        throw Error::appGroupUnavailable();
    }
    body();
}

FileProviderCallbackAliasStore::Store FileProviderCallbackAliasStore::loadStore(const ContainerURL& containerURL) {
    const std::filesystem::path& container = requireContainer(containerURL);
    const platform::files::BoundedFileRead read = platform::files::readBoundedFile(
        storePath(container), FileProviderCallbackAliasStoreFile::maxFileBytes);
    switch (read.status) {
        case platform::files::BoundedFileRead::Status::missing:
            return Store{};
        case platform::files::BoundedFileRead::Status::read:
            return FileProviderCallbackAliasStoreFile::decode(read.bytes);
        case platform::files::BoundedFileRead::Status::tooLarge:
        case platform::files::BoundedFileRead::Status::unreadable:
            break;
    }
    throw Error::malformedStore();
}

void FileProviderCallbackAliasStore::saveStore(const Store& store, const ContainerURL& containerURL) {
    const std::filesystem::path& container = requireContainer(containerURL);
    DurableAtomicFile::write(FileProviderCallbackAliasStoreFile::encode(store), storePath(container), kStoreMode);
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
