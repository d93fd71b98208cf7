#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The sweeps of the leftovers a crash can leave in a store: temporaries,
// interrupted reclaims, expired write assemblies and unsealed generations.
// Opening runs them, and so do the recoveries under the exclusive store
// lock (OpenTimeRecovery.cpp tells the order and why).
class TrustedProtectedViewStore::OpenTimeRecovery {
public:
    explicit OpenTimeRecovery(const TrustedProtectedViewStore& store) : store_(store) {}

    // The store's open-time checks run here: leftover temporaries, staged
    // writes and interrupted reclaims are settled before anything is read.
    void recoverAtomicTemporaryArtifacts(bool allowProjectionArtifactReclamation) const;
    // Every generation directory a crash left unsealed, completed or removed
    // (completeInterruptedGeneration).
    void completeInterruptedGenerations() const;
    // The sweep of the transaction and projection recoveries, under the
    // exclusive store lock: the leftovers opening removes, then the
    // interrupted generation writes.
    void sweepInterruptedWrites() const;

    // --- Steps of the sweeps ---------------------------------------------------
    // The bounds of a counted listing: entries and the total bytes of their
    // names, G + 64 and 255 x (G + 64) for the store's generation limit G.
    struct EnumerationBounds {
        std::int64_t entries = 0;
        std::int64_t nameBytes = 0;
    };
    // limitExceeded "directory enumeration limits", "... count" or "... name
    // bytes" when the bounds are not representable.
    EnumerationBounds directoryEnumerationBounds() const;
    // What the preflight met of each shard, by shard store directory name,
    // then by shard name.
    using PreflightedShards = std::map<std::string, std::map<std::string, TrustedStoreDisk::PreflightedShard>>;
    // Proves every shard of the three content stores before anything is
    // removed; changes nothing. Shard stores and shards grow with the
    // store's content and are read as streams. Returns what it met.
    PreflightedShards preflightImmutableShardInventories() const;
    // Removes the temporaries of one directory in ascending name order, each
    // made durable before the next; at most 64. With `bounds` the directory
    // is a counted listing; without, one whose population grows with the
    // store's history, read as a stream with only each name bounded.
    void removeTemporaryArtifacts(const std::filesystem::path& directory,
                                  const std::optional<EnumerationBounds>& bounds) const;
    // The same for the child `directory` of the directory open as
    // `parentDescriptor`, opened relative to it for the listing; the status
    // it was proven by goes to `status` when given, and every name the
    // listing meets to `seen` when given.
    void removeTemporaryArtifacts(int parentDescriptor, const std::filesystem::path& directory,
                                  const std::optional<EnumerationBounds>& bounds,
                                  platform::files::FileStat* status = nullptr,
                                  const TrustedStoreDisk::EntryAction& seen = {}) const;
    // Removes `temporaries`, the temporaries a listing of `directory` met in
    // listing order, as removeTemporaryArtifacts does.
    void removeListedTemporaries(const std::filesystem::path& directory, std::vector<std::string> temporaries) const;
    void cleanupHashedChildDirectories(const std::filesystem::path& parent, const std::string& field,
                                       const std::optional<std::string>& excluding) const;
    void cleanupOverlayDirectories() const;
    void recoverWriteAssemblies() const;
    // A shard store (`objects` and the two content stores): every entry must
    // be a shard directory, whose temporaries are removed. A shard the
    // preflight listed (`preflighted`, by shard name) and that is unchanged
    // since is not listed again: its temporaries are the ones the preflight
    // met.
    void cleanupShardDirectories(
        const std::filesystem::path& store, const std::string& label,
        const std::map<std::string, TrustedStoreDisk::PreflightedShard>& preflighted = {}) const;
    void recoverProjectionArtifactReclaims() const;
    void reclaimProjectionArtifactDirectory(const std::filesystem::path& directory,
                                            const std::vector<std::string>& ordinaryEntries,
                                            const std::string& field) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
