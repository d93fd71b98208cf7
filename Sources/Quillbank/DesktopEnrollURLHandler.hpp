#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/Presentation/SerializedAsyncOperationQueue.hpp"
#include "OrvelSyncModel/SupportFolder.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/Url/Url.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/DriveOperations.hpp"

namespace orvel::quillbank {

// What the sign-in callback handling takes from the machine and from the
// entry. Production wiring: the user's roots and process identifier, the
// user defaults, the system clock, standard error, no session maker (each
// identity client makes its own session), the entry's `launchDomainConfig`,
// `OrvelAppMain::driveQueue`, drive operations, the agent step and the worker
// checks' identity-change preflight. The entry starts each callback on its
// own task pool, so production leaves `tasks` unset.
struct DesktopEnrollEnvironment {
    platform::system::SystemRoots roots{"/", "/"};
    pid_t processIdentifier = 0;
    // Holds the pending sign-in the callback must match.
    std::shared_ptr<platform::settings::SettingsStore> defaults;
    // Its wall time measures the pending sign-in's age.
    std::shared_ptr<const platform::system::Clock> clock;
    std::shared_ptr<DiagnosticSink> standardError;
    // Runs each callback handling started by `handle`; when unset, each
    // such handling runs on a thread of its own.
    std::shared_ptr<sync_model::BackgroundExecutor> tasks;
    // The session of each identity request; when unset or answering null the
    // identity client makes its own.
    std::function<std::shared_ptr<platform::http::HttpSession>()> identitySession;
    // The drive's configuration, when this build has one.
    std::function<std::optional<sync_model::DomainConfig>()> launchDomainConfig;
    // Puts one operation on the drive queue; returns at once.
    std::function<void(sync_model::SerializedAsyncOperationQueue::Operation)> enqueueDriveOperation;
    std::shared_ptr<DriveOperations> drive;
    // Starts or repairs the agents; takes the agents lock itself, so it is
    // called without it.
    std::function<void()> ensureAgents;
    // The worker preflight the repair waits with (the worker checks'
    // identityMigrationPreflight): whether the runtime must be proven, and
    // for how long; throws when the worker is not ready in time.
    std::function<void(bool requireRuntime, double seconds)> identityMigrationPreflight;
    // The durability barrier and step checkpoints of the credentials file's
    // replacement.
    sync_model::DurableFileManager files = sync_model::DurableFileManager::standard();
};

// Handles the sign-in callback URL ("quillbank-auth://enroll?...") that ends
// a browser sign-in: checks it against the pending sign-in, has the
// coordinator verify the new credential and the one already on disk, lets the
// account guard decide, replaces the credentials file "coordinator.env"
// durably and queues the drive repair. Every outcome is one line on standard
// error ("orvel: desktop-enroll — ..."); nothing is shown, and no line ever
// holds a token or an account. A replacement that is in place but could not
// be made durable is said in one more line before the acceptance: the drive
// follows the new credential all the same.
//
// Callbacks are independent: nothing is kept between them. A second callback
// for the same sign-in is refused because the first one used the pending
// sign-in up. Replacements of the credentials file are serialised within the
// process.
class DesktopEnrollURLHandler {
public:
    // Texts after "orvel: ", byte for byte.
    static constexpr std::string_view prefix = "desktop-enroll \xE2\x80\x94 ";
    static constexpr std::string_view noParseableURLMessage =
        "received a URL event with no parseable URL \xE2\x80\x94 ignored.";
    static constexpr std::string_view noPendingSignInMessage =
        "rejected an enroll callback with no matching pending sign-in from this app \xE2\x80\x94 not enrolling "
        "(drive-by URL-scheme invocations are ignored; use the menu bar's Sign in).";
    static constexpr std::string_view acceptedMessage =
        "accepted a server-verified sign-in \xE2\x80\x94 coordinator.env written; serialized drive reconciliation "
        "queued.";
    static constexpr std::string_view unverifiedIncomingMessage =
        "refused enrollment because the new credential could not be verified by its coordinator \xE2\x80\x94 no "
        "local state changed.";
    static constexpr std::string_view incomingMismatchMessage =
        "refused enrollment because the callback account did not match the new credential's verified tenant "
        "\xE2\x80\x94 no local state changed.";
    static constexpr std::string_view unverifiedExistingMessage =
        "refused to replace an existing credential whose current account could not be verified \xE2\x80\x94 retry "
        "online or use an isolated macOS user/profile.";
    static constexpr std::string_view bindingMismatchMessage =
        "refused enrollment because the local account marker disagreed with the current credential \xE2\x80\x94 "
        "preserve the profile and use an isolated macOS user/profile; no local state changed.";
    static constexpr std::string_view unboundBackingRootMessage =
        "refused first enrollment over a non-empty unbound backing tree \xE2\x80\x94 preserve/export it and enroll "
        "in an isolated macOS user/profile.";
    static constexpr std::string_view differentAccountMessage =
        "refused a cross-account switch \xE2\x80\x94 the active backing tree is account-bound; use an isolated macOS "
        "user/profile.";

    // How long a pending sign-in stays usable, in seconds.
    static constexpr double pendingMaxAge = 900;
    // The worker wait of the queued drive repair, in seconds.
    static constexpr double repairRuntimeTimeout = 165;
    static constexpr std::string_view temporaryPrefix = "coordinator.env.tmp-";
    static constexpr mode_t fileMode = 0600;
    // Mode of support folders this handling creates: the support folder's.
    static constexpr mode_t folderMode = sync_model::SupportFolder::mode;

    explicit DesktopEnrollURLHandler(DesktopEnrollEnvironment environment);

    // The get-URL event: `directObject` is the event's direct-object text,
    // absent when the event has none. Logs the "no parseable URL" line for a
    // missing text or one that is no absolute URL; otherwise starts the
    // callback handling on the task pool and returns at once.
    void handle(const std::optional<std::string>& directObject) const;

    // The whole callback handling; blocks on the identity requests, so never
    // on the main thread. Never throws.
    void handleEnrollCallback(const platform::url::Url& url) const;
    // The same for a callback's text; one that is no absolute URL is logged
    // as an event with no parseable URL.
    void handleEnrollCallback(const std::string& url) const;

    // Replaces the credentials file with `CoordinatorEnvFile::render(existing,
    // enroll)`: its folder made when missing, the bytes written to
    // "coordinator.env.tmp-<pid>" beside it (created exclusively, mode 0600,
    // never followed), made durable, renamed over the file, the folder made
    // durable. The file always holds its old or its whole new text; on
    // failure the temporary is removed. Throws PosixError or
    // FileOperationError.
    void writeCoordinatorEnv(const sync_model::DesktopEnrollCallback& enroll,
                             const std::optional<std::string>& existing) const;
    // The same; `published` turns true once the new file has been renamed
    // into place, so a failure after that point (the folder could not be
    // made durable) is told from one that left the old file.
    void writeCoordinatorEnv(const sync_model::DesktopEnrollCallback& enroll,
                             const std::optional<std::string>& existing, bool& published) const;

    // <home>/Library/Application Support/Quillbank/coordinator.env
    std::filesystem::path credentialsFile() const;
    // "coordinator.env.tmp-" + the process identifier, beside it.
    std::filesystem::path temporaryFile() const;

    // What the entry installs as its callback handling.
    std::function<void(const std::string& url)> callbackHandler() const;

private:
    void log(std::string_view message) const;
    std::optional<std::string> verifiedAccount(const platform::url::Url& baseURL, const std::string& token) const;
    void queueDriveRepair() const;

    std::shared_ptr<const DesktopEnrollEnvironment> env_;
};

}  // namespace orvel::quillbank
