#include "Platform/FileProvider/Fuse/DriveHost.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "Platform/FileProvider/Fuse/DeadMounts.hpp"
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"
#include "Platform/FileProvider/Fuse/UnsentFilePreservation.hpp"

namespace orvel::platform::file_provider::fuse {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view filesFolderName = "files";
constexpr std::string_view fetchedFolderName = "fetched";
constexpr std::string_view journalName = "replica.journal";

std::vector<FileProviderDomain>::const_iterator findDomain(const std::vector<FileProviderDomain>& domains,
                                                           std::string_view identifier) {
    const auto key = domainIdentifierKey(identifier);
    return std::find_if(domains.begin(), domains.end(),
                        [&](const FileProviderDomain& domain) { return domainIdentifierKey(domain.identifier) == key; });
}

// Whether one of the two folders is the other or lies inside it.
bool overlaps(const fs::path& a, const fs::path& b) {
    const auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return left == a.end() || right == b.end();
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    auto result = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : result;
}

class FuseDriveMount final : public DriveMountHandle {
public:
    FuseDriveMount(std::shared_ptr<DriveFilesystem> drive, const fs::path& mountPoint, FuseMount::Options options)
        : mount_(std::move(drive), mountPoint, std::move(options)) {}

    void invalidate(const std::vector<KernelInvalidation>& invalidations) override { mount_.invalidate(invalidations); }
    bool unmount() override { return mount_.unmount(); }

private:
    FuseMount mount_;
};

}  // namespace

std::unique_ptr<DriveMountHandle> mountWithFuse(std::shared_ptr<DriveFilesystem> drive, const fs::path& mountPoint,
                                                FuseMount::Options options) {
    if (const auto reason = fuseUnavailableReason(); !reason.empty()) {
        throw FuseMountError(FuseMountError::Code::mountFailed, reason);
    }
    DeadMountProbes probes;
    probes.detach = options.detach ? options.detach : detachMount;
    detachDeadMounts(mountPoint, probes);
    return std::make_unique<FuseDriveMount>(std::move(drive), mountPoint, std::move(options));
}

struct DriveHost::Mounted {
    FileProviderDomain domain;
    fs::path mountPoint;
    std::shared_ptr<ReplicatedExtension> extension;
    std::shared_ptr<DriveFilesystem> drive;
    std::unique_ptr<DriveMountHandle> mount;

    ~Mounted() {
        if (mount) mount->unmount();
        if (extension) extension->invalidate();
        // Files the host did not keep elsewhere (their preservation failed,
        // or they were written after it) stay in the private folder, where
        // the next start finds them; a removal of everything removes the
        // folder itself.
        if (drive) drive->keepUnsentFilesOnDestruction();
    }
};

DriveHost::DriveHost(Options options) : options_(std::move(options)), registry_(options_.home) {
    if (!options_.clock) options_.clock = std::make_shared<system::SystemClock>();
}

DriveHost::~DriveHost() { stop(); }

fs::path DriveHost::privateFolder(const fs::path& home, const FileProviderDomain& domain) {
    return home / DomainRegistry::folder / "Host" / preservedFolder(home, domain).filename();
}

void DriveHost::log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void DriveHost::start() {
    std::lock_guard lock(mutex_);
    const auto hostFolder = options_.home / DomainRegistry::folder / "Host";
    std::vector<FileProviderDomain> registered;
    try {
        registered = registry_.load();
    } catch (const DomainRegistryError&) {
        // Said below.
    }
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(hostFolder, error))) {
        for (const auto& entry : fs::directory_iterator(hostFolder, error)) {
            if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
            // A registered drive's replica sends its unsent changes itself.
            const bool resumes = fs::exists(entry.path() / journalName, error) &&
                                 std::any_of(registered.begin(), registered.end(), [&](const FileProviderDomain& domain) {
                                     return privateFolder(options_.home, domain) == entry.path();
                                 });
            if (resumes) continue;
            const auto preserved = options_.home / DomainRegistry::folder / "Preserved" / entry.path().filename();
            try {
                if (const auto moved = preserveLeftoverFiles(entry.path() / filesFolderName, preserved); moved > 0) {
                    log(std::to_string(moved) + " unsent file(s) of an earlier run preserved in " + preserved.string());
                }
            } catch (const fs::filesystem_error& failure) {
                log(std::string("unsent files of an earlier run not preserved: ") + failure.what());
            }
        }
    }
    std::vector<FileProviderDomain> domains;
    try {
        domains = registry_.load();
    } catch (const DomainRegistryError& failure) {
        log(std::string("domain registry not read: ") + failure.what());
        return;
    }
    for (const auto& domain : domains) {
        try {
            checkMountPoint(domain, domains);
            mountDomain(domain);
        } catch (const std::exception& failure) {
            log("domain " + domain.identifier + " not mounted: " + failure.what());
        }
    }
}

void DriveHost::stop() {
    std::map<std::string, std::unique_ptr<Mounted>> ending;
    {
        std::lock_guard lock(mutex_);
        ending.swap(mounted_);
    }
    for (auto& [identifier, entry] : ending) {
        if (!entry->mount->unmount()) {
            log("the drive of domain " + identifier + " could not be detached from " + entry->mountPoint.string() +
                "; its serving ends with the host");
        }
        // Its unsent changes stay in its replica, for the next start to send.
        if (const auto queued = entry->drive->queuedChanges(); queued > 0) {
            log(std::to_string(queued) + " unsent change(s) of domain " + identifier + " kept for the next start");
        }
    }
    ending.clear();
}

std::map<std::string, fs::path> DriveHost::mounted() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, fs::path> result;
    for (const auto& [identifier, entry] : mounted_) result.emplace(identifier, entry->mountPoint);
    return result;
}

DriveControlOutcome DriveHost::handle(const DriveControlRequest& request) {
    using Method = DriveControlRequest::Method;
    std::lock_guard lock(mutex_);
    try {
        switch (request.method) {
            case Method::list: return {list(), {}};
            case Method::add: return {add(request.domain), {}};
            case Method::remove: return remove(request.domain.identifier, request.mode);
            case Method::signal: return {signal(request.domain.identifier, request.itemIdentifier), {}};
            case Method::evict: return {evict(request.domain.identifier, request.itemIdentifier), {}};
        }
    } catch (const FileProviderError& error) {
        return {DriveControlResponse::failure(error), {}};
    } catch (const std::exception& error) {
        return {DriveControlResponse::failure(FileProviderError::operationFailed(error.what())), {}};
    }
    return {DriveControlResponse::failure(FileProviderError::operationFailed("unknown request")), {}};
}

DriveControlResponse DriveHost::perform(const DriveControlRequest& request) {
    auto outcome = handle(request);
    if (outcome.afterAnswer) outcome.afterAnswer();
    return std::move(outcome.response);
}

DriveControlResponse DriveHost::list() {
    DriveControlResponse response;
    response.domains = registry_.load();
    return response;
}

void DriveHost::checkMountPoint(const FileProviderDomain& domain,
                                const std::vector<FileProviderDomain>& registered) const {
    fs::path mountPoint;
    try {
        mountPoint = registry_.mountPoint(domain);
    } catch (const DomainRegistryError& error) {
        throw FileProviderError::operationFailed(error.what());
    }
    if (!options_.workerDriveFolder.empty() &&
        overlaps(resolved(mountPoint), resolved(options_.workerDriveFolder))) {
        throw FileProviderError::operationFailed("the display name '" + domain.displayName +
                                                 "' would mount the drive over the worker's drive folder " +
                                                 options_.workerDriveFolder.string());
    }
    const auto key = domainIdentifierKey(domain.identifier);
    for (const auto& other : registered) {
        if (domainIdentifierKey(other.identifier) == key) continue;
        try {
            if (registry_.mountPoint(other) == mountPoint) {
                throw FileProviderError::operationFailed("the display name '" + domain.displayName +
                                                         "' is the mount point of domain " + other.identifier);
            }
        } catch (const DomainRegistryError&) {
            // Another domain without a mount point takes none.
        }
    }
}

DriveControlResponse DriveHost::add(const FileProviderDomain& domain) {
    if (domain.identifier.empty()) throw FileProviderError::operationFailed("a domain needs an identifier");
    const auto before = registry_.load();
    checkMountPoint(domain, before);
    const auto existing = findDomain(before, domain.identifier);
    if (existing != before.end() && *existing == domain && mounted_.contains(domain.identifier)) {
        // Already served as asked.
        return {};
    }
    auto after = before;
    if (existing != before.end()) {
        after.erase(after.begin() + (existing - before.begin()));
    }
    after.push_back(domain);
    // Every registered domain must fit one listing answer: a client reads
    // no longer line.
    DriveControlResponse listing;
    listing.domains = after;
    if (const auto bytes = encodeResponse(listing).size(); bytes > maximumControlLineBytes) {
        throw FileProviderError::operationFailed("the domains registered with domain " + domain.identifier +
                                                 " would not fit one listing answer (" + std::to_string(bytes) +
                                                 " bytes, at most " + std::to_string(maximumControlLineBytes) + ")");
    }
    if (existing != before.end()) {
        // A domain added again is served anew: its extension reads the
        // domain's user information when it starts. Unsent files of the
        // drive it replaces are kept.
        if (const auto found = mounted_.find(existing->identifier); found != mounted_.end()) {
            detach(*found->second);
            try {
                keepUnsentFiles(*found->second);
            } catch (const std::exception&) {
                remount(*found->second);
                throw;
            }
            mounted_.erase(found);
        }
    }
    try {
        registry_.save(after);
    } catch (const DomainRegistryError& error) {
        if (existing != before.end()) mountAgain(*existing);
        throw FileProviderError::operationFailed(error.what());
    }
    try {
        mountDomain(domain);
    } catch (const std::exception& error) {
        // Added wholly or not at all: the registry as it was.
        try {
            registry_.save(before);
        } catch (const DomainRegistryError& failure) {
            log(std::string("domain registry not restored: ") + failure.what());
        }
        if (existing != before.end()) mountAgain(*existing);
        throw FileProviderError::operationFailed("domain " + domain.identifier + " not mounted: " + error.what());
    }
    return {};
}

void DriveHost::mountAgain(const FileProviderDomain& domain) {
    try {
        mountDomain(domain);
    } catch (const std::exception& error) {
        log("domain " + domain.identifier + " not mounted again: " + error.what());
    }
}

DriveControlOutcome DriveHost::remove(const std::string& identifier, DomainRemovalMode mode) {
    const auto domains = registry_.load();
    const auto found = findDomain(domains, identifier);
    if (found == domains.end()) throw FileProviderError::noSuchDomain(identifier);
    const FileProviderDomain domain = *found;
    auto remaining = domains;
    remaining.erase(remaining.begin() + (found - domains.begin()));
    const bool keepUnsent = mode == DomainRemovalMode::preserveDirtyUserData;
    DriveControlOutcome outcome;
    fs::path mountPoint;
    if (const auto entry = mounted_.find(domain.identifier); entry != mounted_.end()) {
        Mounted& mounted = *entry->second;
        detach(mounted);
        try {
            registry_.save(remaining);
        } catch (const DomainRegistryError& error) {
            remount(mounted);
            throw FileProviderError::operationFailed(error.what());
        }
        if (keepUnsent) {
            try {
                outcome.response.preservedPath = keepUnsentFiles(mounted);
            } catch (const std::exception&) {
                try {
                    registry_.save(domains);
                } catch (const DomainRegistryError& failure) {
                    log(std::string("domain registry not restored: ") + failure.what());
                }
                remount(mounted);
                throw;
            }
        }
        mountPoint = mounted.mountPoint;
        mounted_.erase(entry);
    } else {
        // Not mounted (its mount was refused at start, maybe because the
        // files an earlier run left could not be kept): those files are kept
        // now, or nothing is removed.
        if (keepUnsent) {
            const auto preserved = preservedFolder(options_.home, domain);
            try {
                if (preserveLeftoverFiles(privateFolder(options_.home, domain) / filesFolderName, preserved) > 0) {
                    outcome.response.preservedPath = preserved;
                }
            } catch (const fs::filesystem_error& error) {
                throw FileProviderError::operationFailed("unsent files of domain " + domain.identifier +
                                                         " not preserved; it stays registered: " + error.what());
            }
        }
        try {
            registry_.save(remaining);
        } catch (const DomainRegistryError& error) {
            throw FileProviderError::operationFailed(error.what());
        }
    }
    outcome.afterAnswer = [this, domain, mountPoint] {
        std::lock_guard lock(mutex_);
        std::error_code ignored;
        fs::remove_all(privateFolder(options_.home, domain), ignored);
        // Only the empty folder: never anything the user may have below it.
        if (!mountPoint.empty()) fs::remove(mountPoint, ignored);
    };
    return outcome;
}

std::pair<const std::string, std::unique_ptr<DriveHost::Mounted>>& DriveHost::mountedEntry(
    const std::string& identifier) {
    const auto domains = registry_.load();
    const auto found = findDomain(domains, identifier);
    if (found == domains.end()) throw FileProviderError::noSuchDomain(identifier);
    const auto entry = mounted_.find(found->identifier);
    if (entry == mounted_.end()) {
        throw FileProviderError::operationFailed("domain " + found->identifier + " is not mounted");
    }
    return *entry;
}

DriveControlResponse DriveHost::signal(const std::string& identifier, const std::string& container) {
    auto& entry = mountedEntry(identifier);
    const auto reply = entry.second->drive->signalWorkingSet();
    if (!reply.ok()) {
        throw FileProviderError::operationFailed("signalling " + container + " failed: " + std::strerror(reply.error));
    }
    entry.second->mount->invalidate(reply.value);
    return {};
}

DriveControlResponse DriveHost::evict(const std::string& identifier, const std::string& item) {
    auto& entry = mountedEntry(identifier);
    const auto reply = entry.second->drive->evict(item);
    if (!reply.ok()) {
        throw FileProviderError::operationFailed("no item " + item + " in domain " + entry.first);
    }
    entry.second->mount->invalidate(reply.value);
    return {};
}

// Unmounts a drive about to be removed or replaced, before anything of it
// moves, so nothing is written to it after its unsent files are kept.
// Throws, with nothing changed, when it cannot be unmounted.
void DriveHost::detach(Mounted& entry) {
    if (!entry.mount->unmount()) {
        throw FileProviderError::operationFailed("the drive of domain " + entry.domain.identifier +
                                                 " could not be unmounted from " + entry.mountPoint.string() +
                                                 "; it stays registered and mounted");
    }
}

// Mounts a detached drive again, as it is, after a change failed.
void DriveHost::remount(Mounted& entry) {
    try {
        entry.mount = options_.mount(entry.drive, entry.mountPoint);
    } catch (const std::exception& error) {
        log("domain " + entry.domain.identifier + " not mounted again: " + error.what());
    }
}

// Moves the unsent files of a detached drive to the domain's preserved
// folder and drops its downloaded copies; answers the folder when there
// were unsent files. Throws when a file cannot be moved (those moved so far
// stay moved, the rest stay with the drive).
std::optional<fs::path> DriveHost::keepUnsentFiles(Mounted& entry) {
    const auto unsent = entry.drive->unsentFiles().size();
    std::optional<fs::path> folder;
    if (unsent > 0) {
        folder = preserveUnsentFiles(*entry.drive, options_.home, entry.domain);
        log(std::to_string(unsent) + " unsent file(s) of domain " + entry.domain.identifier + " preserved in " +
            folder->string());
    }
    dropDownloadedCopies(entry.domain);
    // The replica goes with them: a drive served anew starts afresh.
    std::error_code ignored;
    fs::remove(privateFolder(options_.home, entry.domain) / journalName, ignored);
    return folder;
}

// What stays in a drive's "files" folder once its unsent files are kept
// are copies of what the extension has: removed, so that no later start
// takes them for unsent files.
void DriveHost::dropDownloadedCopies(const FileProviderDomain& domain) {
    const auto files = privateFolder(options_.home, domain) / filesFolderName;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(files, error)) {
        std::error_code ignored;
        fs::remove(file.path(), ignored);
    }
}

void DriveHost::mountDomain(const FileProviderDomain& domain) {
    if (options_.mountUnavailableReason) {
        if (const auto reason = options_.mountUnavailableReason(); !reason.empty()) {
            throw FuseMountError(FuseMountError::Code::mountFailed, reason);
        }
    }
    const auto folder = privateFolder(options_.home, domain);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const auto journal = folder / journalName;
    std::error_code missing;
    if (!fs::exists(journal, missing)) {
        // Nothing an earlier run without a replica left is served over (or
        // dropped when this drive stops): it is kept first, or the domain is
        // not mounted.
        preserveLeftoverFiles(folder / filesFolderName, preservedFolder(options_.home, domain));
    }
    auto files = std::make_shared<HostFileStore>(folder / filesFolderName);
    auto extension = options_.makeExtension(domain, folder / fetchedFolderName);
    if (!extension) throw FileProviderError::operationFailed("no extension for domain " + domain.identifier);
    auto entry = std::make_unique<Mounted>();
    entry->domain = domain;
    entry->extension = extension;
    auto driveOptions = options_.drive;
    driveOptions.journal = journal;
    entry->drive = std::make_shared<DriveFilesystem>(extension, options_.clock, files, driveOptions);
    if (const auto queued = entry->drive->queuedChanges(); queued > 0) {
        log(std::to_string(queued) + " unsent change(s) of domain " + domain.identifier + " resume");
    }
    if (const int error = entry->drive->start(); error != 0) {
        // The drive serves what its replica holds (nothing yet on a first
        // start) and asks the extension again when next used or signalled.
        log("domain " + domain.identifier + " starts without the extension's root item or listing (" +
            std::strerror(error) + "); it serves what it holds and asks again when next used or signalled");
    }
    entry->mountPoint = registry_.mountPoint(domain);
    // A folder left by a dead mount answers "not connected": the mount
    // factory detaches it.
    std::error_code ignored;
    fs::create_directories(entry->mountPoint, ignored);
    entry->mount = options_.mount(entry->drive, entry->mountPoint);
    mounted_[domain.identifier] = std::move(entry);
}

}  // namespace orvel::platform::file_provider::fuse
