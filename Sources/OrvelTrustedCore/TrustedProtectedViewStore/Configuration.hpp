#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// Everything the designated initializer takes. The function members left
// empty get their production defaults; tests set the fault injector, the
// clock, the barrier and the sync hooks here.
struct TrustedProtectedViewStore::Configuration {
    std::filesystem::path root;
    std::string checkoutID;
    TrustedViewStoreLimits limits;
    FaultInjector faultInjector;                // default: does nothing
    Clock now;                                  // default: wall clock, whole seconds in milliseconds
    StreamingSync streamingFullSync;            // default: the barrier; 0, its error number, or EIO
    StreamingSync streamingFallbackSync;        // default: ENOTSUP without syncing
    StreamingBeforeLink streamingBeforeLink;    // default: does nothing
    ContentBufferObserver contentBufferObserver;  // default: does nothing
    std::optional<std::filesystem::path> genesisStagingRoot;
    // The production ancestor chains; with neither, `root` must be its
    // own real path.
    bool productionBoundary = false;
    bool productionV2ProjectionBoundary = false;
    bool portableExplicitMetadataBoundary = false;
    // What "/" of the production chains stands for, and the barrier
    // every durable step of the store goes through.
    std::filesystem::path systemRoot = "/";
    TrustedDurabilityBarrier durabilityBarrier = TrustedDurabilityBarrier::system();
};

}  // namespace orvel::trusted_core
