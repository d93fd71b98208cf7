#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/ControlLockFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLeaseError.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::sync_model {

// A held lock on content mutations of the drive, in the control container:
// shared around each content fetch or mutation (never waiting, refused while
// a reprojection is prepared or active), exclusive around each step of an
// authoritative re-synchronisation (a reprojection), waiting until running
// mutations end. The exclusive lease is the only entry to the reprojection,
// whose state lives only in the marker files of ProjectionRefreshRequest and
// therefore survives crashes:
//   idle      no preparing, no active marker   shared leases admitted
//   prepared  preparing (token), in-flight     refused
//   active    active (token), in-flight        refused
// A crash between steps leaves a state from which the same calls continue.
//
// The lease holds its lock for exactly its own lifetime. Lock order: the
// mutation lease before the callback alias store's process mutex (staging
// and promotion take it inside). Two leases of one process on the mutation
// lock conflict with each other: a thread holding a shared lease must not ask
// for the exclusive one.
class FileProviderMutationLease {
public:
    using LeaseError = FileProviderMutationLeaseError;
    using ContainerURL = std::optional<std::filesystem::path>;
    // Stable item identifier -> revision.
    using ReceiptMap = std::map<std::string, std::string>;

    static constexpr std::string_view mutationLockName = ".quillbank-file-provider-mutation.lock";
    static constexpr mode_t tokenFilePermissions = 0600;

    // What the reprojection takes from the machine: randomness for new tokens
    // and the durable file manager of its marker changes.
    struct Environment {
        std::shared_ptr<platform::crypto::RandomSource> random;
        DurableFileManager fileManager;

        // The system's random source and the standard durable file manager.
        static Environment system();
    };

    // The reprojection a prepare found or started.
    struct ReprojectionPreparation {
        std::string token;      // lowercase UUID text, 36 characters
        bool needsAliasReset;   // not active yet: reset the alias store before activating
        friend bool operator==(const ReprojectionPreparation&, const ReprojectionPreparation&) = default;
    };

    // Shared, never waits: reprojectionPending when a reprojection step holds
    // the lock or a preparing or active marker exists (the lease just taken
    // is released first).
    static FileProviderMutationLease acquireShared(const ContainerURL& containerURL,
                                                   Environment environment = Environment::system());
    // Exclusive, waits until every other holder is gone; checks no marker.
    static FileProviderMutationLease acquireExclusive(const ContainerURL& containerURL,
                                                      Environment environment = Environment::system());

    FileProviderMutationLease(FileProviderMutationLease&&) noexcept = default;
    FileProviderMutationLease& operator=(FileProviderMutationLease&&) = delete;
    FileProviderMutationLease(const FileProviderMutationLease&) = delete;
    FileProviderMutationLease& operator=(const FileProviderMutationLease&) = delete;
    ~FileProviderMutationLease() = default;

    bool exclusive() const noexcept { return exclusive_; }
    const std::filesystem::path& containerURL() const noexcept { return containerURL_; }
    // The descriptor of the open lock file; -1 once released (moved from).
    int descriptor() const noexcept { return lock_ ? lock_->descriptor() : -1; }

    // The reprojection, each on an exclusive lease only (exclusiveLeaseRequired
    // otherwise, with nothing done).
    //
    // The active reprojection's token (needsAliasReset false; a leftover
    // preparing marker removed), else the prepared one's, else a new token
    // written as the preparing marker (both needsAliasReset true); the
    // in-flight marker is made sure of. Throws file errors unchanged and
    // invalidReprojectionToken for a marker that is not a token.
    ReprojectionPreparation prepareReprojection();
    // Moves the preparing marker holding `expectedToken` to the active name;
    // a no-op when that token is already active. invalidReprojectionToken for
    // another token or no marker; file errors unchanged.
    void activateReprojection(std::string_view expectedToken);
    // False (nothing written) unless `expectedToken` is the active token;
    // then malformedStore for an empty text, an invalid stable identifier or
    // an empty revision (nothing staged); otherwise the alias store stages
    // the receipts in `documentContainerURL` under its own lock.
    bool stageAuthoritativeReceipts(const ReceiptMap& receipts, std::string_view expectedToken,
                                    std::string_view scanID, std::string_view generation,
                                    std::string_view syncAnchor, bool startsNewScan,
                                    const ContainerURL& documentContainerURL);
    // False unless `expectedToken` is active; malformedStore for an empty
    // text; otherwise the alias store promotes the staged receipts.
    bool promoteAuthoritativeReceipts(std::string_view expectedToken, std::string_view scanID,
                                      std::string_view generation, std::string_view syncAnchor,
                                      const ContainerURL& documentContainerURL);
    // Ends the active reprojection holding `expectedToken`: the in-flight
    // marker, then the request, preparing and active markers are removed.
    // False, never an error, when the token is not active, when there was no
    // claim, or when a removal fails (the in-flight marker is then made again
    // and the active marker kept, so mutations stay refused).
    bool completeReprojection(std::string_view expectedToken);

private:
    FileProviderMutationLease(ControlLockFile lock, bool exclusive, std::filesystem::path containerURL,
                              Environment environment)
        : lock_(std::move(lock)),
          exclusive_(exclusive),
          containerURL_(std::move(containerURL)),
          environment_(std::move(environment)) {}
    static FileProviderMutationLease acquire(const ContainerURL& containerURL, bool exclusive,
                                             Environment environment);
    void requireExclusive() const;
    std::filesystem::path marker(std::string_view name) const;
    // The active token, when it is exactly `expectedToken`.
    bool isActiveToken(std::string_view expectedToken) const;

    std::optional<ControlLockFile> lock_;
    bool exclusive_;
    std::filesystem::path containerURL_;
    Environment environment_;
};

}  // namespace orvel::sync_model
