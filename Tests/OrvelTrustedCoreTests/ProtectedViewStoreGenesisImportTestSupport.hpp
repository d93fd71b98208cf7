#pragma once

// The steps of a whole genesis import on a test store, as an importer takes
// them: claim, objects, imported generation, its published view, bind,
// staging of the imported authorization, acknowledge. The projection engine
// that publishes the target view in production is stood in for by the
// store's own routines.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "ProtectedViewStoreInternals.hpp"
#include "ProtectedViewStoreTestSupport.hpp"

namespace orvel::trusted_core::protected_view_store_genesis_import_test_support {

namespace fs = std::filesystem;
using protected_view_store_test_support::bytesOf;
using protected_view_store_test_support::hashOf;
using protected_view_store_test_support::idOf;
using protected_view_store_test_support::makeDirectory;
using protected_view_store_test_support::meta;

inline const std::string kGenesisCheckout = "checkout-1";
inline const std::string kGenesisTransaction = "genesis-transaction-1";
inline const std::string kGenesisRequest = "genesis-request-1";
inline const std::string kNotesText = "hello";

// A store with the canonical-vector limits and clock, its staging area
// "staging" beside it, and the given fault injector.
inline TrustedProtectedViewStore::Configuration genesisConfiguration(
    const fs::path& root, TrustedProtectedViewStore::FaultInjector injector = {}) {
    TrustedProtectedViewStore::Configuration value;
    value.root = root;
    value.checkoutID = kGenesisCheckout;
    value.limits = TrustedViewStoreLimits::canonicalVector();
    value.now = [] { return TrustedProtectedViewStore::canonicalVectorMilliseconds; };
    value.faultInjector = std::move(injector);
    return value;
}

// The claim of a two-entry source tree.
inline TrustedGenesisImportClaim claimImport(const TrustedProtectedViewStore& store) {
    return store.claimGenesisImport(kGenesisTransaction, kGenesisRequest, hashOf("source authorization"),
                                    hashOf("source inventory"), 2, hashOf("source metadata"), 2);
}

// A store at `root`, its staging area beside it, whose genesis import is
// claimed and still pending.
inline TrustedProtectedViewStore pendingGenesisStore(const fs::path& root) {
    protected_view_store_test_support::makeDirectory(root.parent_path() / "staging");
    protected_view_store_test_support::makeDirectory(root);
    TrustedProtectedViewStore store(genesisConfiguration(root));
    static_cast<void>(claimImport(store));
    return store;
}

// A reader of `content` as the importer streams it.
inline TrustedProtectedViewStore::ReadChunk readerOf(Bytes content) {
    return [content = std::move(content)](std::int64_t offset, std::int64_t maximum) {
        const auto size = static_cast<std::int64_t>(content.size());
        const std::int64_t count = std::min(maximum, size - std::min(offset, size));
        return Bytes(content.begin() + offset, content.begin() + offset + count);
    };
}

inline void importNotesObject(const TrustedProtectedViewStore& store, const std::string& claimDigest) {
    store.importGenerationObject(claimDigest, hashOf(kNotesText), static_cast<std::int64_t>(kNotesText.size()),
                                 readerOf(bytesOf(kNotesText)));
}

// The imported tree: the root and one file whose object was imported.
inline TrustedImportedGenerationInput importedInput(const std::string& claimDigest) {
    const std::string rootID = TrustedAuthorityIdentity::rootLogicalID(kGenesisCheckout);
    TrustedImportedGenerationInput input;
    input.genesisClaimDigest = claimDigest;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("imported commit");
    TrustedImportedGenerationEntryInput root;
    root.logicalID = rootID;
    root.kind = TrustedNodeKind::directory;
    root.metadata = meta(2);
    TrustedImportedGenerationEntryInput notes;
    notes.logicalID = idOf("notes");
    notes.parentLogicalID = rootID;
    notes.name = "notes.txt";
    notes.kind = TrustedNodeKind::file;
    notes.byteCount = static_cast<std::int64_t>(kNotesText.size());
    notes.contentDigest = hashOf(kNotesText);
    notes.metadata = meta(3, 0644);
    input.entries = {root, notes};
    return input;
}

// The first view of a generation, published by a committed transaction.
inline TrustedProjectionViewCoordinate publishFirstView(const TrustedProtectedViewStore& store,
                                                        const std::string& generationID) {
    using Internals = TrustedProtectedViewStoreInternals;
    const auto route = Internals::buildOverlayRoute(store, generationID, {});
    const auto view = Internals::persistView(store, generationID, route);
    const auto record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::publication,
                                                              "genesis-publication", hashOf("genesis-publication"),
                                                              std::nullopt, view, route, std::nullopt);
    Internals::replacePublishedPointer(store, std::nullopt, view.viewHash);
    TrustedStoreDisk::writeMarker("COMMITTED", store.root() / "transactions" / record.transactionID);
    Internals::removePendingTransaction(store, record.transactionID);
    return {view.viewHash, view.generationID, view.overlayRouteHash};
}

// The arguments of a bind, the inventories taken from the view itself.
struct BindArguments {
    std::string claimDigest;
    std::string relationshipEnvelopeDigest = hashOf("relationship envelope");
    std::string targetEnrollmentDigest = hashOf("target enrollment");
    TrustedProjectionViewCoordinate targetView;
    std::string targetInventoryDigest;
    std::int64_t targetInventoryCount = 0;
    std::string targetMetadataDigest;
    std::int64_t targetMetadataCount = 0;
};

inline BindArguments bindArguments(const TrustedProtectedViewStore& store, const std::string& claimDigest,
                                   const TrustedProjectionViewCoordinate& view) {
    const auto [inventory, metadata] = TrustedProtectedViewStoreInternals::combinedInventorySummariesLocked(store, view);
    BindArguments arguments;
    arguments.claimDigest = claimDigest;
    arguments.targetView = view;
    arguments.targetInventoryDigest = inventory.digest;
    arguments.targetInventoryCount = inventory.count;
    arguments.targetMetadataDigest = metadata.digest;
    arguments.targetMetadataCount = metadata.count;
    return arguments;
}

inline TrustedGenesisImportBinding bind(const TrustedProtectedViewStore& store, const BindArguments& arguments) {
    return store.bindGenesisImport(arguments.claimDigest, arguments.relationshipEnvelopeDigest,
                                   arguments.targetEnrollmentDigest, arguments.targetView,
                                   arguments.targetInventoryDigest, arguments.targetInventoryCount,
                                   arguments.targetMetadataDigest, arguments.targetMetadataCount);
}

// The staging transaction directory of the import.
inline fs::path stagingTransaction(const TrustedProtectedViewStore& store) {
    return store.root().parent_path() / "staging" / kGenesisTransaction;
}

// The importer's staged copy of the authorization, then "IMPORTED".
inline void stageImported(const TrustedProtectedViewStore& store,
                          const TrustedGenesisImportedAuthorization& authorization, bool withMarker = true) {
    const fs::path transaction = stagingTransaction(store);
    makeDirectory(transaction.parent_path());
    makeDirectory(transaction);
    test_support::writeFile(transaction / "target-genesis-imported-authorization.json",
                            TrustedCanonical::encode(authorization), 0400);
    if (withMarker) test_support::writeFile(transaction / "IMPORTED", "", 0400);
}

// What a whole import left behind.
struct CompletedImport {
    TrustedGenesisImportClaim claim;
    TrustedGenerationReceipt generation;
    TrustedProjectionViewCoordinate view;
    BindArguments arguments;
    TrustedGenesisImportBinding binding;
    TrustedGenesisImportedAuthorization authorization;
    TrustedGenesisImportAcknowledgement acknowledgement;
};

// The import up to the step `stopAfter` names: 1 claim, 2 objects, 3 the
// generation, 4 its view, 5 bind, 6 staging, 7 acknowledge.
inline CompletedImport runImport(const TrustedProtectedViewStore& store, int stopAfter = 7) {
    CompletedImport done;
    done.claim = claimImport(store);
    if (stopAfter < 2) return done;
    importNotesObject(store, done.claim.claimDigest);
    if (stopAfter < 3) return done;
    done.generation = store.prepareImportedGeneration(importedInput(done.claim.claimDigest));
    if (stopAfter < 4) return done;
    done.view = publishFirstView(store, done.generation.generationID);
    done.arguments = bindArguments(store, done.claim.claimDigest, done.view);
    if (stopAfter < 5) return done;
    done.binding = bind(store, done.arguments);
    done.authorization = store.genesisImportedAuthorization();
    if (stopAfter < 6) return done;
    stageImported(store, done.authorization);
    if (stopAfter < 7) return done;
    done.acknowledgement = store.acknowledgeGenesisImport();
    return done;
}

// The machine of the production stores below `system`, which stands for
// "/": the public ancestors of the production layout, 0755 each, are made
// here; the stores create the rest. Opening a production store needs euid 0.
struct ProductionGenesisMachine {
    explicit ProductionGenesisMachine(fs::path systemRoot) : system(std::move(systemRoot)) {
        for (const fs::path& part : {system, system / "Library", applicationSupport()}) {
            fs::create_directory(part);
            ::chmod(part.c_str(), 0755);
        }
    }
    fs::path applicationSupport() const { return system / "Library" / "Application Support"; }
    fs::path stagingRoot() const { return applicationSupport() / "Quillbank" / "Trusted" / "v2" / "migration-staging"; }
    TrustedProtectedViewStore::ProductionMachine machine() const {
        TrustedProtectedViewStore::ProductionMachine value;
        value.systemRoot = system;
        return value;
    }

    fs::path system;
};

}  // namespace orvel::trusted_core::protected_view_store_genesis_import_test_support
