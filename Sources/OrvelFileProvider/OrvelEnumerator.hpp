#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelFileProvider/AnchorBox.hpp"
#include "OrvelFileProvider/AuthoritativeReprojection.hpp"
#include "OrvelFileProvider/EnumerationPageState.hpp"
#include "OrvelFileProvider/OrvelItem.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {

// The listing of one container of the drive domain for the host: a folder's
// children page by page, the working set (listed the same way), the current
// sync anchor and the changes since an anchor. It owns no drive data: it asks
// the worker through its content client, hands the host pages and anchors as
// bytes only it reads back, and rebuilds the host's working set by an
// authoritative reprojection when incremental changes cannot be trusted.
//
// Every request takes the shared lifecycle lease first (refused at once when
// it cannot), returns at once and does its work in one task on the injected
// executor, holding the lease until the task ends; a mutation lease is only
// ever taken inside it. Concurrent requests share only the cached anchor.
// The observer of a request receives exactly one finishing call, and the
// current-anchor completion is called exactly once; what they throw in a task
// is logged ("enumerator task failed: ...") and never reaches the thread.
class OrvelEnumerator final : public platform::file_provider::FileProviderEnumerator {
public:
    using ContainerURL = std::optional<std::filesystem::path>;
    using EncodedEnumerationPage = file_provider::EncodedEnumerationPage;

    // Stands in for the anchor when the worker gives none.
    static constexpr std::string_view bootstrapAnchor = "orvel-bootstrap-anchor-v1";

    // What the enumerator takes from the machine and the process.
    struct Environment {
        // Runs every request's task.
        std::shared_ptr<sync_model::BackgroundExecutor> executor;
        // Scan identifiers of authoritative listings.
        std::shared_ptr<platform::crypto::RandomSource> random;
        // Subsystem "com.vorne.orvel.fp", category "enumerator".
        platform::log::Logger logger;
        // The main app-group container: the callback alias store and the
        // staged receipts of a reprojection.
        ContainerURL documentContainerURL;
        // Randomness of reprojection tokens and the durable file manager of
        // the reprojection markers.
        sync_model::FileProviderMutationLease::Environment mutationEnvironment;
    };

    // `container` is the host's identifier; its root container and working
    // set map to the worker's (ContentItem), any other passes unchanged.
    // Without `lifecycleEpoch` every listing and change request fails as
    // server unreachable and every current-anchor request answers
    // bootstrapAnchor. `lifecycleContainerURL` is the control container.
    OrvelEnumerator(std::string_view container, std::shared_ptr<sync_model::ContentClient> client,
                    std::string initialAnchor, std::optional<std::string> lifecycleEpoch,
                    ContainerURL lifecycleContainerURL, Environment environment);
    OrvelEnumerator(const OrvelEnumerator&) = delete;
    OrvelEnumerator& operator=(const OrvelEnumerator&) = delete;

    const std::string& containerIdentifier() const noexcept;
    const std::optional<std::string>& lifecycleEpoch() const noexcept;
    const ContainerURL& lifecycleContainerURL() const noexcept;
    // The cached current anchor, shared with the running tasks.
    AnchorBox& anchor() const noexcept;

    // Does nothing; running tasks finish normally.
    void invalidate() override;
    void enumerateItems(std::shared_ptr<platform::file_provider::EnumerationObserver> observer,
                        platform::file_provider::FileProviderPage page) override;
    void currentSyncAnchor(AnchorCompletion completion) override;
    void enumerateChanges(std::shared_ptr<platform::file_provider::ChangeObserver> observer,
                          platform::file_provider::SyncAnchor anchor) override;

    // The lease admission of every request: migrationPending without an
    // epoch, else the shared lifecycle lease for the epoch or its error.
    static sync_model::FileProviderLifecycleLease admit(const std::optional<std::string>& lifecycleEpoch,
                                                        const ContainerURL& lifecycleContainerURL);

    // The host's items of the worker's, in order, leaving out the container
    // itself: large files (ContentClassifier's threshold or more) as
    // r2Pointer, every other item, folders of any size included, downloaded
    // lazily; no advertised capabilities.
    static std::vector<std::shared_ptr<const OrvelItem>> makeItems(const std::vector<sync_model::ContentItem>& items,
                                                                   std::string_view excluding);

    struct Shared;

private:
    // Held here and never by a task, so that a task ending on a pool thread
    // never drops the last reference to the pool that runs it.
    std::shared_ptr<sync_model::BackgroundExecutor> executor_;
    std::shared_ptr<const Shared> shared_;
};

}  // namespace orvel::file_provider
