#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "OrvelFileProvider/AnchorBox.hpp"
#include "OrvelFileProvider/EnumerationPageState.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLease.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {

// Where an authoritative reprojection keeps its state: the mutation lease and
// the reprojection markers in the control container, the callback alias store
// and the staged receipts in the main app-group container, and what the
// reprojection takes from the machine (randomness for tokens, the durable
// file manager of its markers).
struct ReprojectionSite {
    std::optional<std::filesystem::path> controlContainerURL;
    std::optional<std::filesystem::path> documentContainerURL;
    sync_model::FileProviderMutationLease::Environment environment;
};

// The texts with which an authoritative page is refused, each as
// DaemonProtocolError::malformedReply.
struct AuthoritativePageRefusal {
    AuthoritativePageRefusal() = delete;
    static constexpr std::string_view noGeneration =
        "authoritative reprojection page has no immutable scan generation";
    static constexpr std::string_view noSyncAnchor = "authoritative reprojection page has no changes-since anchor";
    static constexpr std::string_view invalidItem =
        "authoritative reprojection page has an invalid identity or empty item revision";
    static constexpr std::string_view duplicatedItem =
        "authoritative reprojection page duplicated an item across epochs";
};

// Forces an authoritative reprojection under the exclusive mutation lease
// (waiting for every running mutation): prepares one and, unless one was
// already active, resets the callback alias store and activates it. A store
// the reset empties that could not be read (corrupt, or too large to read)
// is kept beside it, and `logger` says so and where. Every error of the
// lease, the markers or the store is thrown unchanged and stops the steps
// after it; the lease is released on return.
void forceAuthoritativeReprojection(const ReprojectionSite& site, const platform::log::Logger& logger);

// The receipts (item identifier -> revision) of one page of an authoritative
// scan, after its checks in this order, the first failure thrown: a scan
// identifier (else FileProviderMutationLease::LeaseError::reprojectionPending),
// a generation, a sync anchor, then each item but the container itself in
// order: a valid stable identifier with a non-empty revision, never one
// identifier at two revisions (each else DaemonProtocolError::malformedReply
// with its AuthoritativePageRefusal text). Pure.
sync_model::FileProviderMutationLease::ReceiptMap authoritativePageReceipts(const EnumerationPageState& state,
                                                                             const sync_model::ContentPage& page,
                                                                             std::string_view containerIdentifier);

// The authoritative page step, before any item of the page is reported: the
// checks above, then, under the exclusive mutation lease, the receipts staged
// (the first page of the scan, the one without a cursor, starting a new staged
// import). A page the staging refuses throws reprojectionPending; an accepted
// one leaves its sync anchor in `anchor`. The lease is released before the
// call returns.
void stageAuthoritativePage(const EnumerationPageState& state, const sync_model::ContentPage& page,
                            std::string_view containerIdentifier, AnchorBox& anchor, const ReprojectionSite& site);

// The completion step after the last page of a working-set scan: under the
// exclusive mutation lease, the staged receipts promoted and the reprojection
// completed, which reopens the admission of mutations. Never throws: every
// outcome goes to `logger` only, since the host already has the page. Does
// nothing unless the state carries a token and a scan identifier and the page
// a generation.
void completeAuthoritativeScan(const EnumerationPageState& state, const sync_model::ContentPage& page,
                               const ReprojectionSite& site, const platform::log::Logger& logger) noexcept;

}  // namespace orvel::file_provider
