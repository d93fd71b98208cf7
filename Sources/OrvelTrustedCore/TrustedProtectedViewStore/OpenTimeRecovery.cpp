#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ListedOverlayDirectories.hpp"
#include "OrvelTrustedCore/TrustedPreflightedContentFiles.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/OpenTimeRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kReclaimingName;

using platform::files::UniqueFd;
using trusted_durability::TrustedCanonicalUUID;

namespace fs = std::filesystem;

// Every write of the store is a chain of durable steps, so a crash leaves
// only four kinds of leftovers: temporaries of interrupted atomic writes,
// directories under a "RECLAIMING" marker whose removal must be finished,
// staged write assemblies whose lifetime ran out, and generation directories
// whose write stopped before the seal. Opening settles the first three in a
// fixed order after proving the content stores, so that afterwards every
// directory holds complete records only; the recoveries that settle
// interrupted mutations then finish or remove the unsealed generations.
//
// The directories that grow with the store's history (generations,
// overlays, routes, views, transactions and the content shards) are read as
// streams: only each name is bounded, never how many there are, so a store
// with years of history still opens. Directories whose population a limit
// caps keep their counted listings.

namespace {

constexpr std::int64_t kTemporaryAllowance = 64;
constexpr std::int64_t kNameBytes = 255;
constexpr std::size_t kMaximumTemporaries = 64;
constexpr std::int64_t kReclaimedDirectoryEntries = 5;
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kOverlayCheckpointName = "checkpoint.json";
constexpr std::string_view kOverlayEventsName = "events.jsonl";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isLowerHexName(const std::string& name, std::size_t length) {
    return name.size() == length && std::all_of(name.begin(), name.end(), isLowerHex);
}

bool isOverlayName(const std::string& name) { return TrustedCanonicalUUID::isExactLowercase(name); }

// The names of a counted listing, sorted.
std::vector<std::string> boundedListing(const fs::path& directory, std::int64_t maximum,
                                        std::int64_t maximumNameBytes) {
    UniqueFd dir(TrustedStoreDisk::openDirectory(directory));
    std::vector<std::string> names;
    TrustedStoreDisk::forEachDirectoryEntry(dir.get(), maximum, maximumNameBytes,
                                            [&](const std::string& name) { names.push_back(name); });
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TrustedProtectedViewStore::OpenTimeRecovery::EnumerationBounds
TrustedProtectedViewStore::OpenTimeRecovery::directoryEnumerationBounds() const {
    const std::int64_t generations = store_.limits_.maximumGenerationEntries;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    if (generations < 0) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration limits");
    }
    if (generations > largest - kTemporaryAllowance) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration count");
    }
    const std::int64_t entries = generations + kTemporaryAllowance;
    if (entries > largest / kNameBytes) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration name bytes");
    }
    return {entries, entries * kNameBytes};
}

void TrustedProtectedViewStore::OpenTimeRecovery::recoverAtomicTemporaryArtifacts(
    bool allowProjectionArtifactReclamation) const {
    const EnumerationBounds bounds = directoryEnumerationBounds();
    const PreflightedShards preflighted = preflightImmutableShardInventories();

    // The sweep of temporaries, in this order; the directories of history are
    // streamed, the others listed with the counted bounds.
    const struct {
        const char* name;
        bool history;
    } sweep[] = {
        {"", false},
        {"objects", true},
        {"content-chunks-v2", true},
        {"content-manifests-v2", true},
        {"generations", true},
        {"overlays", true},
        {"routes", true},
        {"views", true},
        {"transactions", true},
        {"transactions/pending", false},
        {"leases", false},
        {"leases/active", false},
        {"leases/released", false},
        {"write-assemblies", false},
    };
    for (const auto& directory : sweep) {
        const fs::path url = *directory.name == '\0' ? store_.root_ : store_.root_ / directory.name;
        removeTemporaryArtifacts(url, directory.history ? std::nullopt : std::optional<EnumerationBounds>(bounds));
    }

    if (allowProjectionArtifactReclamation) {
        recoverProjectionArtifactReclaims();
    }
    cleanupHashedChildDirectories(store_.root_ / "generations", "generation directory", std::nullopt);
    cleanupOverlayDirectories();
    cleanupHashedChildDirectories(store_.root_ / "transactions", "transaction directory", std::string("pending"));
    recoverWriteAssemblies();
    // Nothing this sweep does writes into a shard between its preflight and
    // its cleanup, so a shard whose directory kept its settled identity is
    // swept from the preflight's listing.
    const auto preflightedIn = [&preflighted](const char* directory) -> const auto& {
        return preflighted.at(directory);
    };
    cleanupShardDirectories(store_.root_ / "objects", "object", preflightedIn("objects"));
    cleanupShardDirectories(store_.root_ / "content-chunks-v2", "content chunk", preflightedIn("content-chunks-v2"));
    cleanupShardDirectories(store_.root_ / "content-manifests-v2", "content manifest",
                            preflightedIn("content-manifests-v2"));
}

void TrustedProtectedViewStore::OpenTimeRecovery::removeTemporaryArtifacts(
    const fs::path& directory, const std::optional<EnumerationBounds>& bounds) const {
    removeTemporaryArtifacts(-1, directory, bounds);
}

void TrustedProtectedViewStore::OpenTimeRecovery::removeTemporaryArtifacts(
    int parentDescriptor, const fs::path& directory, const std::optional<EnumerationBounds>& bounds,
    platform::files::FileStat* status, const TrustedStoreDisk::EntryAction& seen) const {
    std::vector<std::string> temporaries;
    const auto collect = [&temporaries, &seen](const std::string& name) {
        if (seen) {
            seen(name);
        }
        if (name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0) {
            return;
        }
        if (!TrustedStoreDisk::isTemporaryName(name)) {
            throw TrustedViewStoreError::corruptStore("invalid temporary filename");
        }
        if (temporaries.size() >= kMaximumTemporaries) {
            throw TrustedViewStoreError::limitExceeded("temporary artifacts");
        }
        temporaries.push_back(name);
    };
    {
        platform::files::FileStat proven;
        UniqueFd dir(parentDescriptor >= 0 ? TrustedStoreDisk::openChildDirectory(
                                                 parentDescriptor, directory.filename().string(), proven)
                                           : TrustedStoreDisk::openDirectory(directory));
        if (status != nullptr) {
            *status = proven;
        }
        if (bounds) {
            TrustedStoreDisk::forEachDirectoryEntry(dir.get(), bounds->entries, bounds->nameBytes, collect);
        } else {
            TrustedStoreDisk::streamDirectoryEntries(dir.get(), kNameBytes, collect);
        }
    }
    removeListedTemporaries(directory, std::move(temporaries));
}

void TrustedProtectedViewStore::OpenTimeRecovery::removeListedTemporaries(const fs::path& directory,
                                                                          std::vector<std::string> temporaries) const {
    if (temporaries.size() > kMaximumTemporaries) {
        throw TrustedViewStoreError::limitExceeded("temporary artifacts");
    }
    std::sort(temporaries.begin(), temporaries.end());
    for (const auto& name : temporaries) {
        {
            UniqueFd dir(TrustedStoreDisk::openDirectory(directory));
            TrustedStoreDisk::removeTemporaryRegular(name, dir.get());
            store_.durabilityBarrier_.synchronize(dir.get());
        }
        store_.faultInjector_(TrustedViewStoreFailpoint::afterTemporaryArtifactRemoved);
    }
}

TrustedProtectedViewStore::OpenTimeRecovery::PreflightedShards
TrustedProtectedViewStore::OpenTimeRecovery::preflightImmutableShardInventories() const {
    const std::int64_t manifestBytes =
        TrustedChunkedContentAuthority::maximumManifestBytes(store_.limits_.maximumObjectBytes);
    using Kind = TrustedPreflightedContentFiles::Kind;
    const struct {
        const char* directory;
        const char* label;
        std::int64_t largestLeaf;
        bool canonicalLeafMustBeNonempty;
        bool permitsLinkedPublicationTemporary;
        // The content files whose checks the content reads take.
        std::optional<Kind> remembered;
    } stores[] = {
        {"objects", "object", store_.limits_.maximumObjectBytes, false, true, std::nullopt},
        {"content-chunks-v2", "content chunk", 1048576, true, false, Kind::chunk},
        {"content-manifests-v2", "content manifest", manifestBytes, true, false, Kind::manifest},
    };
    TrustedPreflightedContentFiles& checked = *store_.preflightedContentFiles_;
    PreflightedShards preflighted;
    for (const auto& store : stores) {
        const std::string label = store.label;
        auto& shards = preflighted[store.directory];
        // The store's directory is walked to once; each shard is opened
        // relative to it.
        const UniqueFd storeDirectory(TrustedStoreDisk::openDirectory(store_.root_ / store.directory));
        TrustedStoreDisk::streamDirectoryEntries(storeDirectory.get(), kNameBytes, [&](const std::string& name) {
            if (TrustedStoreDisk::isTemporaryName(name)) {
                return;
            }
            if (!isLowerHexName(name, 2)) {
                throw TrustedViewStoreError::corruptStore(label + " shard inventory");
            }
            TrustedStoreDisk::PreflightedShard::CheckedLeaf remember;
            if (store.remembered) {
                remember = [&checked, kind = *store.remembered](const std::string& leaf,
                                                                const TrustedStoredFileIdentity& identity,
                                                                platform::files::FileTime observedAt) {
                    checked.remember(kind, leaf, identity, observedAt);
                };
            }
            TrustedStoreDisk::preflightImmutableCASShardStream(storeDirectory.get(), name, label, store.largestLeaf,
                                                               store.canonicalLeafMustBeNonempty,
                                                               store.permitsLinkedPublicationTemporary, shards[name],
                                                               remember);
        });
    }
    return preflighted;
}

void TrustedProtectedViewStore::OpenTimeRecovery::cleanupHashedChildDirectories(
    const fs::path& parent, const std::string& field, const std::optional<std::string>& excluding) const {
    const EnumerationBounds bounds = directoryEnumerationBounds();
    // The parent is walked to once; each child is opened relative to it.
    UniqueFd parentDirectory(TrustedStoreDisk::openDirectory(parent));
    TrustedStoreDisk::streamDirectoryEntries(parentDirectory.get(), kNameBytes, [&](const std::string& name) {
        if ((excluding && name == *excluding) || TrustedStoreDisk::isTemporaryName(name)) {
            return;
        }
        if (!isLowerHexName(name, 64)) {
            throw TrustedViewStoreError::corruptStore(field + " inventory");
        }
        removeTemporaryArtifacts(parentDirectory.get(), parent / name, bounds);
    });
}

void TrustedProtectedViewStore::OpenTimeRecovery::sweepInterruptedWrites() const {
    recoverAtomicTemporaryArtifacts(false);
    completeInterruptedGenerations();
}

void TrustedProtectedViewStore::OpenTimeRecovery::completeInterruptedGenerations() const {
    // A generation is written before anything names it: a mutation folds its
    // overlay into a new generation before its view and its transaction
    // exist. A crash inside that write leaves an unsealed directory that no
    // view, route or transaction refers to and that no later request need
    // write again. Readers, and the activation readiness that lists every
    // generation, would refuse it for good, so the recoveries that settle
    // interrupted mutations finish or remove it. Opening only removes the
    // temporaries inside it.
    const fs::path generations = store_.root_ / "generations";
    UniqueFd generationsDirectory(TrustedStoreDisk::openDirectory(generations));
    std::vector<std::string> unsealed;
    TrustedStoreDisk::streamDirectoryEntries(generationsDirectory.get(), kNameBytes, [&](const std::string& name) {
        if (TrustedStoreDisk::isTemporaryName(name)) {
            return;
        }
        // Only whether a seal is there: a damaged one is for the readers.
        if (!TrustedStoreDisk::itemExists(generations / name / store_files::kSealedName)) {
            unsealed.push_back(name);
        }
    });
    std::sort(unsealed.begin(), unsealed.end());
    for (const auto& name : unsealed) {
        GenerationRecords(store_).completeInterruptedGeneration(generationsDirectory.get(), name);
    }
}

void TrustedProtectedViewStore::OpenTimeRecovery::cleanupOverlayDirectories() const {
    const EnumerationBounds bounds = directoryEnumerationBounds();
    const fs::path overlays = store_.root_ / "overlays";
    ListedOverlayDirectories& listed = *store_.listedOverlayDirectories_;
    UniqueFd overlaysDirectory(TrustedStoreDisk::openDirectory(overlays));
    TrustedStoreDisk::streamDirectoryEntries(overlaysDirectory.get(), kNameBytes, [&](const std::string& name) {
        if (!isOverlayName(name)) {
            throw TrustedViewStoreError::corruptStore("overlay directory inventory");
        }
        // A directory that holds a sealed overlay's three files and nothing
        // else is remembered by the identity it was listed with, for the
        // overlay's first proof; one with temporaries changes as they go.
        std::size_t ordinary = 0;
        bool other = false;
        const auto observedAt = TrustedStoredFileIdentity::fileClockNow();
        platform::files::FileStat status;
        removeTemporaryArtifacts(overlaysDirectory.get(), overlays / name, bounds, &status,
                                 [&](const std::string& entry) {
                                     if (entry == store_files::kSealedName || entry == kOverlayCheckpointName ||
                                         entry == kOverlayEventsName) {
                                         ++ordinary;
                                     } else {
                                         other = true;
                                     }
                                 });
        if (ordinary == 3 && !other) {
            listed.remember(name, TrustedStoredFileIdentity::of(status), observedAt);
        } else {
            static_cast<void>(listed.take(name, TrustedStoredFileIdentity::of(status)));
        }
    });
}

void TrustedProtectedViewStore::OpenTimeRecovery::recoverWriteAssemblies() const {
    const WriteAssemblies assemblies(store_);
    // An assembly directory holds up to a state, a chunk file per permitted
    // chunk index, one chunk published ahead of its state and the marker,
    // however many entries a generation may have: each listing of one,
    // the sweep of its temporaries too, takes that bound.
    const std::int64_t assemblyEntries = store_.limits_.maximumOverlayOperations + 3;
    const EnumerationBounds bounds{assemblyEntries, std::numeric_limits<std::int64_t>::max()};
    const fs::path area = store_.root_ / store_files::kWriteAssembliesName;
    // Reclaims remove entries of the area, so the capped listing is taken
    // whole before any assembly is handled.
    const auto names =
        boundedListing(area, store_.limits_.maximumWriteAssemblies, std::numeric_limits<std::int64_t>::max());
    const std::int64_t now = store_.now_();
    for (const auto& name : names) {
        if (TrustedStoreDisk::isTemporaryName(name)) {
            continue;
        }
        if (!isLowerHexName(name, 64)) {
            throw TrustedViewStoreError::corruptStore("write assembly inventory");
        }
        const fs::path directory = area / name;
        removeTemporaryArtifacts(directory, bounds);
        const auto entries = boundedListing(directory, assemblyEntries, std::numeric_limits<std::int64_t>::max());
        if (entries.empty()) {
            TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
            continue;
        }
        if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
            assemblies.reclaimWriteAssembly(directory);
            continue;
        }
        const auto state = assemblies.validatedWriteAssembly(directory, name);
        const auto& expiry = state.identity.expiresAtMilliseconds;
        if (expiry && now >= *expiry) {
            assemblies.reclaimWriteAssembly(directory);
        }
    }
}

void TrustedProtectedViewStore::OpenTimeRecovery::cleanupShardDirectories(
    const fs::path& store, const std::string& label,
    const std::map<std::string, TrustedStoreDisk::PreflightedShard>& preflighted) const {
    // The store's directory is walked to once; each shard is opened relative
    // to it.
    const UniqueFd storeDirectory(TrustedStoreDisk::openDirectory(store));
    TrustedStoreDisk::streamDirectoryEntries(storeDirectory.get(), kNameBytes, [&](const std::string& name) {
        if (!isLowerHexName(name, 2)) {
            throw TrustedViewStoreError::corruptStore(label + " shard inventory");
        }
        // The preflight proved every entry of the shard a canonical leaf or
        // a well-named temporary; while the directory is as it was then,
        // those temporaries are what a listing would collect.
        if (const auto seen = preflighted.find(name);
            seen != preflighted.end() && seen->second.unchangedIn(storeDirectory.get(), name)) {
            removeListedTemporaries(store / name, seen->second.temporaries);
            return;
        }
        removeTemporaryArtifacts(storeDirectory.get(), store / name, std::nullopt);
    });
}

// --- Reclaims of generation and overlay directories ----------------------------

void TrustedProtectedViewStore::OpenTimeRecovery::recoverProjectionArtifactReclaims() const {
    // Validates the limits as every step does; the two directories grow with
    // the history and are read as sorted streams, not counted listings.
    static_cast<void>(directoryEnumerationBounds());
    const struct {
        const char* directory;
        bool (*validName)(const std::string&);
        const char* inventoryField;
        std::vector<std::string> ordinaryEntries;
        const char* reclaimField;
    } kinds[] = {
        {"generations", [](const std::string& name) { return isLowerHexName(name, 64); },
         "generation directory inventory", {"SEALED", "manifest.json", "receipt.json"}, "generation reclaim"},
        {"overlays", isOverlayName, "overlay directory inventory", {"SEALED", "checkpoint.json", "events.jsonl"},
         "overlay reclaim"},
    };
    for (const auto& kind : kinds) {
        const fs::path parent = store_.root_ / kind.directory;
        // The parent is walked to once; each child is listed relative to it.
        UniqueFd parentDirectory(TrustedStoreDisk::openDirectory(parent));
        for (const auto& name : store_.sortedDirectoryNames(parent)) {
            if (!kind.validName(name)) {
                throw TrustedViewStoreError::corruptStore(kind.inventoryField);
            }
            std::vector<std::string> entries;
            {
                UniqueFd child(TrustedStoreDisk::openChildDirectory(parentDirectory.get(), name));
                TrustedStoreDisk::forEachDirectoryEntry(child.get(), kReclaimedDirectoryEntries,
                                                        std::numeric_limits<std::int64_t>::max(),
                                                        [&](const std::string& entry) { entries.push_back(entry); });
            }
            const bool reclaiming = std::find(entries.begin(), entries.end(), kReclaimingName) != entries.end();
            if (!entries.empty() && !reclaiming) {
                continue;
            }
            reclaimProjectionArtifactDirectory(parent / name, kind.ordinaryEntries, kind.reclaimField);
        }
    }
}

void TrustedProtectedViewStore::OpenTimeRecovery::reclaimProjectionArtifactDirectory(
    const fs::path& directory, const std::vector<std::string>& ordinaryEntries, const std::string& field) const {
    const auto entries =
        boundedListing(directory, kReclaimedDirectoryEntries, std::numeric_limits<std::int64_t>::max());
    if (entries.empty()) {
        TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
        return;
    }
    std::vector<std::string> ordinary = ordinaryEntries;
    std::sort(ordinary.begin(), ordinary.end());
    const bool reclaiming = std::find(entries.begin(), entries.end(), kReclaimingName) != entries.end();
    if (reclaiming) {
        const bool known = std::all_of(entries.begin(), entries.end(), [&](const std::string& name) {
            return name == kReclaimingName || std::find(ordinary.begin(), ordinary.end(), name) != ordinary.end();
        });
        if (!known) {
            throw TrustedViewStoreError::corruptStore(field + " inventory");
        }
    } else {
        // A reclaim starts only from a complete inventory.
        if (entries != ordinary) {
            throw TrustedViewStoreError::corruptStore(field + " inventory");
        }
        TrustedStoreDisk::writeMarker(kReclaimingName, directory, store_.durabilityBarrier_);
        store_.faultInjector_(TrustedViewStoreFailpoint::afterProjectionArtifactReclaimingMarkerDurable);
    }
    for (const auto& name : ordinary) {
        if (!TrustedStoreDisk::itemExists(directory / name)) {
            continue;
        }
        TrustedStoreDisk::removeValidatedRegularMetadataOnly(directory / name, 0400, store_.durabilityBarrier_);
        store_.faultInjector_(TrustedViewStoreFailpoint::afterProjectionArtifactReclaimedEntryRemoved);
    }
    // The marker goes the same way as the entries, last, so a crash after it
    // leaves an empty directory that the next pass removes.
    if (TrustedStoreDisk::itemExists(directory / kReclaimingName)) {
        TrustedStoreDisk::removeValidatedRegularMetadataOnly(directory / kReclaimingName, 0400,
                                                             store_.durabilityBarrier_);
        store_.faultInjector_(TrustedViewStoreFailpoint::afterProjectionArtifactReclaimedEntryRemoved);
    }
    TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
}

}  // namespace orvel::trusted_core
