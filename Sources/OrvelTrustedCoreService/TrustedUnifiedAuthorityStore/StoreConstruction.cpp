#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using unified_store_internal::trustedUnifiedFullSynchronize;

using unified_store_internal::kDirectoryOpenFlags;
// Non-blocking, so that a FIFO planted under the name cannot hang the open;
// the metadata checks refuse anything but a regular file.
constexpr int kLockOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// The first production component that may be created: "Quillbank", never
// "Library" or "Application Support".
constexpr std::size_t kFirstCreatableProductionComponent = 2;

// The lexical standard form of a root path: "." and ".." folded, repeated
// separators and a trailing one dropped. Links are never resolved.
std::filesystem::path standardizedRoot(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::vector<std::string> productionComponents() {
    std::vector<std::string> components;
    for (const auto& piece : TrustedUnifiedAuthorityFormat::productionRoot().relative_path()) {
        components.push_back(piece.string());
    }
    return components;
}

// Creates `root` and every missing directory above it, each 0700; the
// platform's own error when one cannot be made.
void createRootDirectories(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = root; !at.empty(); at = at.parent_path()) {
        struct ::stat status {};
        if (::lstat(at.c_str(), &status) == 0) break;
        if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "create root " + at.string());
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "create root " + at->string());
        }
        // The creation mask may have narrowed the mode; never widened.
        if (::chmod(at->c_str(), 0700) != 0) {
            throw std::system_error(errno, std::generic_category(), "create root " + at->string());
        }
    }
}

}  // namespace

std::shared_ptr<TrustedUnifiedAuthorityStore> TrustedUnifiedAuthorityStore::construct(
    TrustedUnifiedAuthorityConfiguration configuration, ConstructionArguments arguments) {
    // The configuration is checked before the object exists: a refusal here
    // opens nothing, reports nothing and leaves no object to publish a terminal.
    validateConfiguration(configuration, arguments.bootstrapEnrollment);

    Dependencies dependencies;
    dependencies.faultInjector = std::move(arguments.faultInjector);
    dependencies.nonceSource = arguments.nonceSource ? std::move(arguments.nonceSource)
                                                     : std::make_shared<trusted_ipc::TrustedSystemNonceSource>();
    dependencies.now = std::move(arguments.now);
    dependencies.protectedNodeVerifier = std::move(arguments.protectedNodeVerifier);
    dependencies.protectedViewVerifier = std::move(arguments.protectedViewVerifier);
    dependencies.allocatedInodeHighWaterVerifier = std::move(arguments.allocatedInodeHighWaterVerifier);
    dependencies.failureSink = std::move(arguments.failureSink);
    dependencies.terminalCleanup = std::move(arguments.terminalCleanup);
    dependencies.randomUUID = std::move(arguments.randomUUID);
    std::shared_ptr<TrustedUnifiedAuthorityStore> store(
        new TrustedUnifiedAuthorityStore(std::move(configuration), std::move(dependencies)));

    try {
        store->openRoot();
        // The open concludes its scope without a failure product either way;
        // a failed open is reported by the failed-initialisation conclusion.
        store->withAuthorityLock("initialize", false, [&] {
            store->bootstrapLocked(arguments.bootstrapEnrollment, arguments.migrationReceipt,
                                   arguments.migrationKeyring);
        });
    } catch (...) {
        std::rethrow_exception(store->concludeFailedInitialization(std::current_exception()));
    }
    return store;
}

void TrustedUnifiedAuthorityStore::openRoot() {
    const std::filesystem::path root = standardizedRoot(configuration_.rootURL);
    const auto own = [this](TrustedUnifiedAuthorityResource resource) {
        std::lock_guard guard(lifecycleLock_);
        acquiredOwnership_.push_back(resource);
    };

    if (configuration_.requireProductionRoot) {
        const auto effectiveUser = static_cast<std::uint32_t>(::geteuid());
        if (root != TrustedUnifiedAuthorityFormat::productionRoot() ||
            effectiveUser != configuration_.expectedOwnerID) {
            throw Error::insecureLayout("production root");
        }
        const std::vector<std::string> components = productionComponents();
        const auto policies = trusted_core::TrustedProductionHierarchy::policies(components);
        if (!policies) throw Error::insecureLayout("production policy");
        const std::string systemRoot = configuration_.systemRoot.string();
        rootFD_ = openSecureDirectoryChain(
            systemRoot, components, effectiveUser,
            configuration_.createIfMissing ? std::optional<std::size_t>(kFirstCreatableProductionComponent)
                                           : std::nullopt,
            policies, systemRoot);
    } else {
        struct ::stat status {};
        if (::lstat(root.c_str(), &status) != 0 && errno == ENOENT) {
            if (!configuration_.createIfMissing) throw Error::of(Error::Case::unprovisioned);
            createRootDirectories(root);
        }
        validateDirectory(root, configuration_.expectedOwnerID);
        rootFD_ = ::open(root.c_str(), kDirectoryOpenFlags);
    }
    if (rootFD_ < 0) {
        rootFD_ = -1;
        throw Error::insecureLayout("authority root");
    }
    own(TrustedUnifiedAuthorityResource::rootDescriptor);

    // The journal directory. Another opener of the same root may create it
    // between the lookup and the creation (the root is only locked once it is
    // open): its entry is taken as found, synced, and vetted below like any other.
    struct ::stat journalEntry {};
    if (::fstatat(rootFD_, "journal", &journalEntry, AT_SYMLINK_NOFOLLOW) != 0) {
        const bool created = errno == ENOENT && configuration_.createIfMissing &&
                             (::mkdirat(rootFD_, "journal", 0700) == 0 || errno == EEXIST) &&
                             trustedUnifiedFullSynchronize(rootFD_);
        if (!created) throw Error::insecureLayout("journal create");
    }
    journalFD_ = ::openat(rootFD_, "journal", kDirectoryOpenFlags);
    if (journalFD_ < 0) {
        journalFD_ = -1;
        throw Error::insecureLayout("journal");
    }
    own(TrustedUnifiedAuthorityResource::journalDescriptor);
    struct ::stat journal {};
    if (::fstat(journalFD_, &journal) != 0 || !S_ISDIR(journal.st_mode) ||
        journal.st_uid != configuration_.expectedOwnerID || (journal.st_mode & 077) != 0 || journal.st_nlink == 0) {
        throw Error::insecureLayout("journal metadata");
    }
    rejectExtendedACL(journalFD_, "journal ACL", true);

    // The advisory lock file.
    lockFD_ = ::openat(rootFD_, "authority.lock", kLockOpenFlags, 0600);
    if (lockFD_ < 0) {
        lockFD_ = -1;
        throw Error::insecureLayout("authority descriptors");
    }
    own(TrustedUnifiedAuthorityResource::lockDescriptor);
    // What the name opened is checked before its owner or mode is changed: a
    // hard link planted under the name must never hand another file's inode
    // to fchown and fchmod. A regular file with one link lives only in the
    // root, so its owner and mode are the store's to set.
    struct ::stat planted {};
    if (::fstat(lockFD_, &planted) != 0 || !S_ISREG(planted.st_mode) || planted.st_nlink != 1) {
        throw Error::insecureLayout("authority lock");
    }
    if (::fchown(lockFD_, configuration_.expectedOwnerID, static_cast<gid_t>(-1)) != 0 ||
        ::fchmod(lockFD_, 0600) != 0) {
        throw Error::insecureLayout("authority descriptors");
    }
    struct ::stat lock {};
    if (::fstat(lockFD_, &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid != configuration_.expectedOwnerID ||
        (lock.st_mode & 07777) != 0600 || lock.st_nlink != 1) {
        throw Error::insecureLayout("authority lock");
    }
    rejectExtendedACL(lockFD_, "authority lock", true);
}

void TrustedUnifiedAuthorityStore::bootstrapLocked(
    const std::optional<TrustedUnifiedEnrollment>& bootstrapEnrollment,
    const std::optional<TrustedUnifiedMigrationReceipt>& migrationReceipt,
    const TrustedUnifiedMigrationKeyring& migrationKeyring) {
    recoverLocked();
    if (bootstrapEnrollment) {
        if (!state_.enrollment) {
            if (bootstrapEnrollment->mountAdapterCodeIdentity != configuration_.mountAdapterCodeIdentity) {
                throw Error::corruptStore("adapter identity mismatch");
            }
            validateLegacyBoundary(*bootstrapEnrollment, migrationReceipt, migrationKeyring);
            commitLocked(TrustedUnifiedJournalEvent::enroll(*bootstrapEnrollment), "enroll");
        } else if (*state_.enrollment != *bootstrapEnrollment) {
            throw Error::corruptStore("enrollment mismatch");
        }
    }
    // Without a recorded or bootstrap enrolment the store opens unenrolled.
    if (state_.enrollment && state_.enrollment->mountAdapterCodeIdentity != configuration_.mountAdapterCodeIdentity) {
        throw Error::corruptStore("adapter identity mismatch");
    }
}

}  // namespace orvel::trusted_core_service
