#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/CallbackAliasRules.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/ContainerDirectory.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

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

// Checks the reprojection's four texts before any lock is taken.
void requireImportTexts(std::string_view token, std::string_view scanID, std::string_view generation,
                        std::string_view syncAnchor) {
    using callback_alias_rules::isRevisionText;
    if (!isRevisionText(token) || !isRevisionText(scanID) || !isRevisionText(generation) ||
        !isRevisionText(syncAnchor)) {
        throw Error::malformedStore();
    }
}

// What this process last read or wrote in one container: the exact file text,
// the valid store it decodes to, and the encoded alias members. A load whose
// bytes equal that text takes the decoded store instead of decoding again;
// any other bytes are decoded and checked in full. Keyed by the content, so
// a write by another process (other bytes) is always seen.
class LastStoreText {
public:
    // A copy of the known store when `text` is the known text.
    std::optional<FileProviderCallbackAliasStore::Store> storeFor(const std::filesystem::path& path,
                                                                  std::string_view text) {
        std::lock_guard guard(mutex_);
        if (!known_ || path != path_ || text != text_) return std::nullopt;
        return store_;
    }
    // The known store itself, which is then no longer known.
    std::optional<FileProviderCallbackAliasStore::Store> takeStoreFor(const std::filesystem::path& path,
                                                                      std::string_view text) {
        std::lock_guard guard(mutex_);
        if (!known_ || path != path_ || text != text_) return std::nullopt;
        known_ = false;
        return std::move(store_);
    }
    void remember(const std::filesystem::path& path, std::string text, FileProviderCallbackAliasStore::Store store) {
        std::lock_guard guard(mutex_);
        usePath(path);
        text_ = std::move(text);
        store_ = std::move(store);
        known_ = true;
    }
    void forget(const std::filesystem::path& path) {
        std::lock_guard guard(mutex_);
        usePath(path);
        known_ = false;
    }
    // Encodes `store` with the encoded members kept for `path`; also tells
    // whether the store is valid.
    std::pair<std::string, bool> encode(const std::filesystem::path& path,
                                        const FileProviderCallbackAliasStore::Store& store) {
        std::lock_guard guard(mutex_);
        usePath(path);
        std::string text = FileProviderCallbackAliasStoreFile::encode(store, memo_);
        return {std::move(text), memo_.lastEncodingValid()};
    }

private:
    void usePath(const std::filesystem::path& path) {
        if (path == path_) return;
        path_ = path;
        known_ = false;
        text_.clear();
        store_ = {};
        memo_ = {};
    }

    std::mutex mutex_;
    std::filesystem::path path_;
    bool known_ = false;
    std::string text_;
    FileProviderCallbackAliasStore::Store store_;
    CallbackAliasEncodingMemo memo_;
};

LastStoreText& lastStoreText() {
    static LastStoreText last;
    return last;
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

namespace {

FileProviderCallbackAliasStore::Store loadFrom(const FileProviderCallbackAliasStore::ContainerURL& containerURL,
                                               bool forChange) {
    const std::filesystem::path path = storePath(requireContainer(containerURL));
    platform::files::BoundedFileRead read =
        platform::files::readBoundedFile(path, FileProviderCallbackAliasStoreFile::maxFileBytes);
    switch (read.status) {
        case platform::files::BoundedFileRead::Status::missing:
            return {};
        case platform::files::BoundedFileRead::Status::read:
            break;
        case platform::files::BoundedFileRead::Status::tooLarge:
        case platform::files::BoundedFileRead::Status::unreadable:
            throw Error::malformedStore();
    }
    auto known = forChange ? lastStoreText().takeStoreFor(path, read.bytes) : lastStoreText().storeFor(path, read.bytes);
    if (known) return std::move(*known);
    FileProviderCallbackAliasStore::Store store = FileProviderCallbackAliasStoreFile::decode(read.bytes);
    if (!forChange) lastStoreText().remember(path, std::move(read.bytes), store);
    return store;
}

// Writes the encoded store; hands back the text written and whether the
// store may stand in for a later load of that text: it decodes from it as
// exactly itself, and the text is within the read limit (a larger file is
// never read, so keeping it would only hold memory).
std::pair<std::string, bool> writeStore(const FileProviderCallbackAliasStore::Store& store,
                                        const std::filesystem::path& path) {
    auto encoded = lastStoreText().encode(path, store);
    lastStoreText().forget(path);
    DurableAtomicFile::write(encoded.first, path, kStoreMode);
    encoded.second = encoded.second && encoded.first.size() <= FileProviderCallbackAliasStoreFile::maxFileBytes;
    return encoded;
}

}  // namespace

FileProviderCallbackAliasStore::Store FileProviderCallbackAliasStore::loadStore(const ContainerURL& containerURL) {
    return loadFrom(containerURL, false);
}

FileProviderCallbackAliasStore::Store FileProviderCallbackAliasStore::loadStoreForChange(
    const ContainerURL& containerURL) {
    return loadFrom(containerURL, true);
}

void FileProviderCallbackAliasStore::saveStore(const Store& store, const ContainerURL& containerURL) {
    const std::filesystem::path path = storePath(requireContainer(containerURL));
    auto [text, valid] = writeStore(store, path);
    if (valid) lastStoreText().remember(path, std::move(text), store);
}

void FileProviderCallbackAliasStore::saveStore(Store&& store, const ContainerURL& containerURL) {
    const std::filesystem::path path = storePath(requireContainer(containerURL));
    auto [text, valid] = writeStore(store, path);
    if (valid) lastStoreText().remember(path, std::move(text), std::move(store));
}

FileProviderCallbackAliasStore::Health FileProviderCallbackAliasStore::healthHoldingTheLock(
    const ContainerURL& containerURL) {
    const std::filesystem::path path = storePath(requireContainer(containerURL));
    // Its size alone tells a store too large to be read.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) > FileProviderCallbackAliasStoreFile::maxFileBytes) {
        return Health::tooLarge;
    }
    try {
        (void)loadStore(containerURL);
    } catch (const Error& error) {
        return error.errorCase() == Error::Case::appGroupUnavailable ? Health::unavailable : Health::malformed;
    } catch (...) {
        return Health::malformed;
    }
    return Health::healthy;
}

FileProviderCallbackAliasStore::Health FileProviderCallbackAliasStore::health(
    const ContainerURL& containerURL) noexcept {
    try {
        Health found = Health::healthy;
        withStoreLock(containerURL, [&] { found = healthHoldingTheLock(containerURL); });
        return found;
    } catch (...) {
        return Health::unavailable;
    }
}

const char* FileProviderCallbackAliasStore::healthName(Health health) noexcept {
    switch (health) {
        case Health::healthy: return "healthy";
        case Health::unavailable: return "unavailable";
        case Health::malformed: return "malformed";
        case Health::tooLarge: return "too large to read";
    }
    return "unknown";
}

bool FileProviderCallbackAliasStore::isHealthy(const ContainerURL& containerURL) noexcept {
    return health(containerURL) == Health::healthy;
}

std::optional<std::filesystem::path> FileProviderCallbackAliasStore::resetHoldingTheLock(
    const ContainerURL& containerURL, bool replacesKeptFile) {
    std::optional<std::filesystem::path> kept;
    const std::filesystem::path path = storePath(requireContainer(containerURL));
    std::filesystem::path aside = path;
    aside += std::string(keptFileSuffix);
    struct stat info {};
    struct stat keptInfo {};
    const bool keepsEarlier = !replacesKeptFile && ::lstat(aside.c_str(), &keptInfo) == 0;
    if (!keepsEarlier && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // What the store held goes aside, not away: moved whole, made
        // durable, before the empty store takes its place. Anything but a
        // file (which holds no store) is replaced as it was.
        lastStoreText().forget(path);
        DurableAtomicFile::removeIfPresent(aside);
        DurableAtomicFile::move(path, aside);
        kept = std::move(aside);
    }
    saveStore(Store{}, containerURL);
    return kept;
}

std::optional<std::filesystem::path> FileProviderCallbackAliasStore::reset(const ContainerURL& containerURL) {
    std::optional<std::filesystem::path> kept;
    withStoreLock(containerURL, [&] { kept = resetHoldingTheLock(containerURL, true); });
    return kept;
}

std::optional<std::string> FileProviderCallbackAliasStore::resetSayingWhatWasLost(const ContainerURL& containerURL,
                                                                                  std::string_view occasion) {
    Health found = Health::healthy;
    std::optional<std::filesystem::path> kept;
    withStoreLock(containerURL, [&] {
        found = healthHoldingTheLock(containerURL);
        // A healthy store emptied for its occasion never takes the place of
        // a kept file: that may be an unreadable store an earlier reset kept
        // and logged, which the log still names.
        kept = resetHoldingTheLock(containerURL, found != Health::healthy);
    });
    // A healthy store is emptied as its occasion means it to be; one that
    // could not be read (corrupt, or too large to read) is said so, with
    // where what it held is kept.
    if (!kept || found == Health::healthy) return std::nullopt;
    return "callback alias store emptied for " + std::string(occasion) + " (it was " + healthName(found) +
           "); what it held is kept at " + kept->string();
}

bool FileProviderCallbackAliasStore::stageAuthoritativeImport(const ReceiptMap& receipts, std::string_view token,
                                                              std::string_view scanID, std::string_view generation,
                                                              std::string_view syncAnchor, bool startsNewScan,
                                                              const ContainerURL& containerURL) {
    requireImportTexts(token, scanID, generation, syncAnchor);
    for (const auto& [identifier, revision] : receipts) {
        if (!FileProviderStableIdentifier::isValid(identifier) || !callback_alias_rules::isRevisionText(revision)) {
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
