#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelFileProvider/CallbackAliasBookkeeping.hpp"
#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentLimits.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/ReplicatedExtension.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {

// The drive extension the host calls: item lookups, content fetches,
// creations, modifications, deletions and enumerators, every answer taken
// from the worker through one content client. It keeps no drive state: only
// the domain, the client and the drive identity epoch current when it
// started. While that epoch is absent or not the active one every callback
// fails with the reimport error (-1004); a root lookup then answers a
// read-only root item instead.
//
// Each callback returns its progress (total 1) at once. Refusals before the
// worker call (identity, leases, identifiers) complete at once on the calling
// thread; the worker call runs as one task on the injected executor, which
// holds the leases the callback took until it ends. Every completion is
// called exactly once; what a completion throws in a task is logged to the
// mutation log ("callback task failed: ...") and never reaches the thread. The object is never changed after construction, so
// callbacks may run concurrently.
class OrvelFileProviderExtension final : public platform::file_provider::ReplicatedExtension {
public:
    using CallbackIdentifierFailure = file_provider::CallbackIdentifierFailure;
    using ContainerURL = std::optional<std::filesystem::path>;

    // Never connectable: without an app-group socket every worker request
    // fails as unreachable instead of the start-up failing.
    static constexpr std::string_view placeholderSocketPath = "/dev/null/orvel-no-app-group.sock";
    // The request time-out of the socket content client, in seconds.
    static constexpr double contentRequestTimeoutSeconds = 30;
    // The largest contents file a create or modify reads into memory. Every
    // transfer is held in memory whole, so a larger file is refused (-2005,
    // with a text naming both sizes) after its size is checked and before
    // any byte of it is read: the drive's content limit.
    static constexpr std::uint64_t maximumContentsBytes = sync_model::ContentLimits::maximumContentsBytes;
    // The prefix of each fetched file's name; a random UUID follows.
    static constexpr std::string_view fetchedFilePrefix = "orvel-";

    // What the extension takes from the host process and the machine.
    struct Environment {
        // Runs every callback's worker task.
        std::shared_ptr<sync_model::BackgroundExecutor> executor;
        // UUIDs of fetched files and created items, reprojection tokens.
        std::shared_ptr<platform::crypto::RandomSource> random;
        // Subsystem "com.vorne.orvel.fp": categories "lifecycle", "mutation",
        // "enumerator".
        platform::log::Logger lifecycleLog;
        platform::log::Logger mutationLog;
        platform::log::Logger enumeratorLog;
        // The control app-group container: leases, control state, refresh
        // requests (absent: every lease is refused).
        ContainerURL controlContainer;
        // The main app-group container: the callback alias store.
        ContainerURL documentContainer;
        // The host's private folder for fetched files (mode 0700, made when
        // missing; refused when it is not a private folder of this user).
        std::filesystem::path temporaryFolder;
        // Reprojection markers of the enumerators.
        sync_model::FileProviderMutationLease::Environment mutationEnvironment;
    };

    // What start-up reads besides the environment.
    struct StartupSources {
        // Whether the host keeps a domain's user information; when it does,
        // the identity is the domain's "quillbankGenerationEpoch" text, else
        // the control container's current epoch.
        bool hostKeepsUserInfo = false;
        // DaemonIPCGroup::socketURL of the process (absent without one).
        std::optional<std::filesystem::path> daemonSocketURL;
        // The process's standard error.
        std::function<void(std::string_view)> standardError;
    };

    // The host's construction: captures the identity, makes a socket content
    // client (placeholder path without a socket, 30 s time-out), writes the
    // lifecycle line and "orvel-appex: content socket = <path>\n" to
    // standard error.
    OrvelFileProviderExtension(platform::file_provider::FileProviderDomain domain, const StartupSources& sources,
                               Environment environment);
    // Stores the three values; reads, logs and writes nothing.
    OrvelFileProviderExtension(platform::file_provider::FileProviderDomain domain,
                               std::shared_ptr<sync_model::ContentClient> content,
                               std::optional<std::string> lifecycleEpoch, Environment environment);
    OrvelFileProviderExtension(const OrvelFileProviderExtension&) = delete;
    OrvelFileProviderExtension& operator=(const OrvelFileProviderExtension&) = delete;
    ~OrvelFileProviderExtension() override;

    const platform::file_provider::FileProviderDomain& domain() const noexcept;
    const std::shared_ptr<sync_model::ContentClient>& content() const noexcept;
    const std::optional<std::string>& lifecycleRuntimeIdentity() const noexcept;

    void invalidate() override;
    platform::file_provider::ProgressPointer item(const std::string& identifier, ItemCompletion completion) override;
    platform::file_provider::ProgressPointer fetchContents(
        const std::string& identifier, std::optional<platform::file_provider::ItemVersion> requestedVersion,
        FetchCompletion completion) override;
    platform::file_provider::ProgressPointer createItem(platform::file_provider::ItemPointer itemTemplate,
                                                        std::uint32_t fields,
                                                        std::optional<std::filesystem::path> contents,
                                                        MutationCompletion completion) override;
    // A contents change sent with a rename or move sends the contents, then
    // the rename at the revision the contents produced, under the same leases.
    platform::file_provider::ProgressPointer modifyItem(platform::file_provider::ItemPointer item,
                                                        platform::file_provider::ItemVersion baseVersion,
                                                        std::uint32_t changedFields,
                                                        std::optional<std::filesystem::path> contents,
                                                        MutationCompletion completion) override;
    platform::file_provider::ProgressPointer deleteItem(const std::string& identifier,
                                                        platform::file_provider::ItemVersion baseVersion,
                                                        std::uint32_t options, DeleteCompletion completion) override;
    std::shared_ptr<platform::file_provider::FileProviderEnumerator> enumerator(
        const std::string& containerIdentifier) override;

    // The drive's root: identifier and parent the root container, the
    // product name, a downloaded folder of size 0 and empty version, lazily
    // downloaded.
    static std::shared_ptr<const OrvelItem> makeRootItem(std::optional<std::uint32_t> advertisedCapabilities);

    // The fallback revision of a deletion: with empty metadata the recorded
    // revision; else none when the metadata is no receipt or a receipt for
    // another identifier, the recorded revision when present and not empty,
    // else the receipt's revision.
    static std::optional<std::string> deleteRevision(std::string_view metadataVersion, std::string_view logicalID,
                                                     const std::optional<std::string>& recordedRevision);
    // The base version a deletion sends: the base revision text when not
    // empty; else for a recursive deletion the fallback revision when present
    // and not empty; otherwise throws DaemonProtocolError::missingField
    // ("historical baseVersion" when recursive, else "baseVersion").
    static std::string deleteBaseVersion(std::string_view contentVersion, bool recursive,
                                         const std::optional<std::string>& revision);

    // The bytes of a contents file the host passed: opened, checked to be a
    // regular file (std::system_error otherwise) of at most `maximum` bytes
    // (ContentsFileError::tooLarge with both sizes otherwise, before anything
    // is read), then read whole; a file that grows past the maximum while it
    // is read is refused the same way, with the size reached.
    static sync_model::ContentClient::Bytes readContentsFile(const std::filesystem::path& path,
                                                             std::uint64_t maximum = maximumContentsBytes);

    struct State;

private:
    // Held here only, never by a task: a task ending on a pool thread must
    // not be the one that destroys the pool.
    std::shared_ptr<sync_model::BackgroundExecutor> executor_;
    std::shared_ptr<const State> state_;
};

}  // namespace orvel::file_provider
