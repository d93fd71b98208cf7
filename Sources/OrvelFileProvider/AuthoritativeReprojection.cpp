#include "OrvelFileProvider/AuthoritativeReprojection.hpp"

#include <string>

#include "OrvelFileProvider/LocalizedDescription.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

namespace orvel::file_provider {

using sync_model::ContentPage;
using sync_model::DaemonProtocolError;
using MutationLease = sync_model::FileProviderMutationLease;

namespace {

bool isMissing(const std::optional<std::string>& text) { return !text || text->empty(); }

DaemonProtocolError refusal(std::string_view text) { return DaemonProtocolError::malformedReply(std::string(text)); }

}  // namespace

void forceAuthoritativeReprojection(const ReprojectionSite& site, const platform::log::Logger& logger) {
    MutationLease lease = MutationLease::acquireExclusive(site.controlContainerURL, site.environment);
    const MutationLease::ReprojectionPreparation preparation = lease.prepareReprojection();
    if (!preparation.needsAliasReset) {
        // Already active: the aliases were reset when it was activated.
        return;
    }
    const auto lost = sync_model::FileProviderCallbackAliasStore::resetSayingWhatWasLost(
        site.documentContainerURL, "the authoritative reprojection");
    if (lost) logger.error(*lost);
    lease.activateReprojection(preparation.token);
}

MutationLease::ReceiptMap authoritativePageReceipts(const EnumerationPageState& state, const ContentPage& page,
                                                    std::string_view containerIdentifier) {
    if (isMissing(state.reprojectionScanID)) throw MutationLease::LeaseError::reprojectionPending();
    if (isMissing(page.generation)) throw refusal(AuthoritativePageRefusal::noGeneration);
    if (isMissing(page.syncAnchor)) throw refusal(AuthoritativePageRefusal::noSyncAnchor);
    MutationLease::ReceiptMap receipts;
    for (const sync_model::ContentItem& item : page.items) {
        if (item.identifier == containerIdentifier) continue;
        if (!sync_model::FileProviderStableIdentifier::isValid(item.identifier) || item.version.empty()) {
            throw refusal(AuthoritativePageRefusal::invalidItem);
        }
        const auto [slot, inserted] = receipts.emplace(item.identifier, item.version);
        if (!inserted && slot->second != item.version) {
            throw refusal(AuthoritativePageRefusal::duplicatedItem);
        }
    }
    return receipts;
}

void stageAuthoritativePage(const EnumerationPageState& state, const ContentPage& page,
                            std::string_view containerIdentifier, AnchorBox& anchor, const ReprojectionSite& site) {
    const MutationLease::ReceiptMap receipts = authoritativePageReceipts(state, page, containerIdentifier);
    // The checks above leave a scan identifier, a generation and a sync anchor;
    // a scan state always carries its token.
    const std::string token = state.reprojectionToken.value_or(std::string());
    MutationLease lease = MutationLease::acquireExclusive(site.controlContainerURL, site.environment);
    const bool staged =
        lease.stageAuthoritativeReceipts(receipts, token, *state.reprojectionScanID, *page.generation,
                                         *page.syncAnchor, !state.cursor.has_value(), site.documentContainerURL);
    if (!staged) throw MutationLease::LeaseError::reprojectionPending();
    anchor.set(*page.syncAnchor);
}

void completeAuthoritativeScan(const EnumerationPageState& state, const ContentPage& page,
                               const ReprojectionSite& site, const platform::log::Logger& logger) noexcept {
    if (!state.reprojectionToken || !state.reprojectionScanID || !page.generation) return;
    try {
        try {
            MutationLease lease = MutationLease::acquireExclusive(site.controlContainerURL, site.environment);
            if (!lease.promoteAuthoritativeReceipts(*state.reprojectionToken, *state.reprojectionScanID,
                                                    *page.generation, page.syncAnchor.value_or(std::string()),
                                                    site.documentContainerURL)) {
                throw MutationLease::LeaseError::reprojectionPending();
            }
            if (lease.completeReprojection(*state.reprojectionToken)) {
                logger.notice("authoritative working-set re-sync completed; mutation admission reopened");
            } else {
                logger.error("working-set page did not match the active reprojection generation; gate retained");
            }
        } catch (...) {
            // A value that is no std::exception is described as "unknown error".
            logger.error("authoritative working-set re-sync completion failed: " +
                         describeError(std::current_exception()));
        }
    } catch (...) {
        // Logging itself failed (out of memory): the page is delivered all the same.
    }
}

}  // namespace orvel::file_provider
