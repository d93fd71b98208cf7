#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/FileProvider/DriveControlServer.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/FileProvider/Fuse/DomainRegistry.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider::fuse {

// A drive as the host holds it while it is mounted.
class DriveMountHandle {
public:
    virtual ~DriveMountHandle() = default;
    // Tells the kernel to forget entries a change replaced.
    virtual void invalidate(const std::vector<KernelInvalidation>& invalidations) = 0;
    // Ends the mount: true when it is gone and nothing serves it any more
    // (later calls do nothing and answer true); false when it could not be
    // detached, and it is still mounted and served.
    virtual bool unmount() = 0;
};

// Mounts the drive through FUSE (FuseMount with `options`); throws
// FuseMountError, with the reason, when this process cannot mount at all.
// Mounts left by a host that died are detached first (detachDeadMounts,
// with `options.detach`, by default detachMount).
std::unique_ptr<DriveMountHandle> mountWithFuse(std::shared_ptr<DriveFilesystem> drive,
                                                const std::filesystem::path& mountPoint, FuseMount::Options options);

// The drive host: the domains of the registry, each served by its own
// extension, DriveFilesystem and mount at DomainRegistry::mountPoint, and the
// control requests that add, remove, list, signal and evict them.
//
// Every domain has a private folder of the host below
// "Library/Application Support/FileProvider/Host/<domain>" (the domain's
// folder name, as for its preserved folder): "files" holds the content files
// of the drive's replica (HostFileStore), "replica.journal" the replica's
// journal, "fetched" is where the extension writes fetched contents. When
// the host stops, each drive's unsent changes stay in its replica and the
// next start sends them (before the drive is served again); the downloaded
// copies are removed. Files a run without a replica left in "files" are
// moved to the domain's preserved folder by the next start(), under the
// names they have; so are those of a domain no longer registered.
//
// Requests run one at a time (a lock serialises them with start and stop).
class DriveHost {
public:
    // The extension of a domain; `fetchFolder` is the private folder its
    // fetched contents go to.
    using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(
        const FileProviderDomain& domain, const std::filesystem::path& fetchFolder)>;
    using MountFactory = std::function<std::unique_ptr<DriveMountHandle>(std::shared_ptr<DriveFilesystem> drive,
                                                                         const std::filesystem::path& mountPoint)>;

    struct Options {
        std::filesystem::path home;
        // The worker's own drive folder: no domain is mounted on it, inside
        // it or on a folder holding it.
        std::filesystem::path workerDriveFolder;
        ExtensionFactory makeExtension;
        MountFactory mount;
        // Why no drive can be mounted at all now (empty when one can; unset:
        // one can). Checked before a domain's extension is made.
        std::function<std::string()> mountUnavailableReason;
        std::shared_ptr<system::Clock> clock;
        DriveFilesystem::Options drive;
        std::function<void(std::string_view)> log;
    };

    // "Library/Application Support/Quillbank/Drive": the worker's drive folder
    // below the home folder.
    static constexpr std::string_view workerDriveFolderPath = "Library/Application Support/Quillbank/Drive";

    explicit DriveHost(Options options);
    // Unmounts every drive (stop()).
    ~DriveHost();
    DriveHost(const DriveHost&) = delete;
    DriveHost& operator=(const DriveHost&) = delete;

    // Preserves the files earlier runs left unsent, then mounts every
    // registered domain. A domain that cannot be mounted is logged and stays
    // registered.
    void start();
    // Unmounts every drive, whose unsent changes stay in its replica; the
    // registry stays as it is.
    void stop();

    // One control request: the answer and what follows it. A removal
    // unmounts the drive, forgets the domain in the registry and keeps its
    // unsent files in the preserved folder when asked (also those an earlier
    // run left for a domain not mounted), all before it answers; once
    // answered, the domain's private folder (its replica with it) and empty
    // mount folder are removed. A drive that cannot be unmounted, a registry
    // that cannot be written or unsent files that cannot be kept fail the
    // removal, and the domain stays registered and mounted as it was. Adding
    // a domain served exactly as asked changes nothing; adding one with other
    // details serves it anew from a new replica, the old one's unsent files
    // kept in the preserved folder and its downloaded copies dropped
    // (refused, changing nothing, when the drive it replaces cannot be
    // unmounted). Never throws.
    DriveControlOutcome handle(const DriveControlRequest& request);
    // handle(), then what follows it: the answer.
    DriveControlResponse perform(const DriveControlRequest& request);

    // The mount points of the drives mounted now, by domain identifier.
    std::map<std::string, std::filesystem::path> mounted() const;

    static std::filesystem::path privateFolder(const std::filesystem::path& home, const FileProviderDomain& domain);

    struct Mounted;

private:
    DriveControlResponse list();
    DriveControlResponse add(const FileProviderDomain& domain);
    DriveControlOutcome remove(const std::string& identifier, DomainRemovalMode mode);
    DriveControlResponse signal(const std::string& identifier, const std::string& container);
    DriveControlResponse evict(const std::string& identifier, const std::string& item);

    // The entry of the registered domain `identifier` among the mounted ones,
    // keyed by its identifier as registered. Throws noSuchDomain when no
    // domain is registered so, operationFailed when it is not mounted.
    std::pair<const std::string, std::unique_ptr<Mounted>>& mountedEntry(const std::string& identifier);
    void mountDomain(const FileProviderDomain& domain);
    void detach(Mounted& entry);
    void remount(Mounted& entry);
    std::optional<std::filesystem::path> keepUnsentFiles(Mounted& entry);
    void dropDownloadedCopies(const FileProviderDomain& domain);
    void mountAgain(const FileProviderDomain& domain);
    void checkMountPoint(const FileProviderDomain& domain, const std::vector<FileProviderDomain>& registered) const;
    void log(const std::string& line) const;

    Options options_;
    DomainRegistry registry_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Mounted>> mounted_;
};

}  // namespace orvel::platform::file_provider::fuse
