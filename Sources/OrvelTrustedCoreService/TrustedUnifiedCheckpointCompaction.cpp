/*
 * Trims the recovered state in place so that the checkpoint written from it stays bounded. Replays
 * past the retention time or over their limit turn into tombstones, tombstones over their own
 * limit turn into a higher replay floor, and then surplus decision hashes, dead leases, revoked
 * mounts and unreferenced views go. The order matters: giving up replays adds tombstones, so their
 * limit is applied afterwards, and views come last because the leases and replays that survive
 * decide which of them are still needed.
 */
#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"

namespace orvel::trusted_core_service {

namespace {

using Retention = TrustedUnifiedReplayRetention;

// How many entries a table holds beyond `limit`; 0 when within it.
std::size_t excessOver(std::size_t size, std::int64_t limit) {
    // Clamping before the cast keeps a negative limit from becoming a huge unsigned bound. A size
    // of 12 gives 2 for limit 10 and 12 for limit -1.
    const auto bound = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    return size > bound ? size - bound : 0;
}

// The keys of `table` whose entries `select` picks, oldest first: by cursor,
// ties by key.
template <typename Table, typename Select>
std::vector<std::string> oldestFirstByCursor(const Table& table, Select select) {
    // The keys are copied out, so a caller can erase from the table while walking the result.
    std::vector<std::pair<TrustedUnifiedReplayCursor, std::string>> entries;
    for (const auto& [key, entry] : table) {
        if (select(entry)) entries.emplace_back(entry.cursor, key);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (auto& entry : entries) keys.push_back(std::move(entry.second));
    return keys;
}

// Moves the floor up only: a missing floor takes the cursor, and an equal or lower cursor changes
// nothing.
void raiseFloor(std::optional<TrustedUnifiedReplayCursor>& floor, const TrustedUnifiedReplayCursor& cursor) {
    if (!floor || *floor < cursor) floor = cursor;
}

}  // namespace

void TrustedUnifiedRecoveredState::compactForCheckpoint(std::int64_t sequence, std::int64_t nowMilliseconds,
                                                        std::int64_t replayRetentionMilliseconds,
                                                        std::int64_t replayLimit, std::int64_t replayTombstoneLimit,
                                                        std::int64_t appliedDecisionLimit) {
    // A retention longer than the clock reading gives a cutoff of 0, not a negative time: now 1000
    // with retention 1500 yields 0.
    const std::int64_t cutoffTime = std::max<std::int64_t>(nowMilliseconds - replayRetentionMilliseconds, 0);
    const auto cutoff = TrustedUnifiedReplayCursor::floor(cutoffTime);
    raiseFloor(replayFloor, cutoff);

    // A replay given up leaves a tombstone under its key: the request stays
    // known, its answer goes.
    const auto giveUp = [&](const std::string& key) {
        // The key must be present, since the result is used unchecked; both callers pass keys just
        // collected from this table.
        const auto found = replays.find(key);
        auto& replay = found->second;
        // The fields are moved out of the replay, so its entry has to be erased right after. An
        // earlier tombstone under the same key is replaced.
        replayTombstones.insert_or_assign(
            key, TrustedUnifiedReplayTombstone{std::move(replay.key), std::move(replay.digest), sequence,
                                               std::move(replay.cursor)});
        replays.erase(found);
    };
    const auto expires = [](const TrustedUnifiedReplayState& replay) {
        return replay.retention != Retention::retainedUntilAcknowledged;
    };

    for (const auto& key : oldestFirstByCursor(replays, [&](const TrustedUnifiedReplayState& replay) {
             return expires(replay) && replay.cursor <= cutoff;
         })) {
        giveUp(key);
    }

    // Answers held until acknowledged count towards the limit but are never given up.
    if (const auto excess = excessOver(replays.size(), replayLimit); excess > 0) {
        const auto candidates = oldestFirstByCursor(replays, expires);
        // With limit 3 and five replays, four of them held until acknowledged, the excess is 2 but
        // there is one candidate, so four remain and the table stays over its limit.
        const auto count = std::min(excess, candidates.size());
        for (std::size_t i = 0; i < count; ++i) giveUp(candidates[i]);
    }

    // A forgotten tombstone must not let its request through as new: the
    // floor rises to it.
    if (const auto excess = excessOver(replayTombstones.size(), replayTombstoneLimit); excess > 0) {
        // With cursors 5, 7 and 9 and a limit of 1, the first two are dropped and the floor ends
        // at 7 or higher.
        const auto oldest = oldestFirstByCursor(replayTombstones, [](const auto&) { return true; });
        for (std::size_t i = 0; i < excess; ++i) {
            const auto found = replayTombstones.find(oldest[i]);
            raiseFloor(replayFloor, found->second.cursor);
            replayTombstones.erase(found);
        }
    }

    if (const auto excess = excessOver(appliedDecisionHashes.size(), appliedDecisionLimit); excess > 0) {
        // Ordered by sequence, then key, so the hashes of the earliest decisions are forgotten
        // first.
        std::vector<std::pair<std::int64_t, std::string>> oldest;
        oldest.reserve(appliedDecisionHashes.size());
        for (const auto& [key, applied] : appliedDecisionHashes) oldest.emplace_back(applied.sequence, key);
        std::sort(oldest.begin(), oldest.end());
        for (std::size_t i = 0; i < excess; ++i) appliedDecisionHashes.erase(oldest[i].second);
    }

    // These views point into the strings of openPins, which must stay unchanged while the set is
    // in use.
    std::set<std::string_view> pinnedLeases;
    for (const auto& [key, pin] : openPins) pinnedLeases.insert(pin.leaseID);
    std::erase_if(leases, [&](const auto& entry) {
        const auto& [key, lease] = entry;
        // A lease expiring exactly now is already dead. A dead lease still stays while an open pin
        // names it.
        const bool live = !lease.released && lease.expiresAtMilliseconds > nowMilliseconds;
        return !live && !pinnedLeases.contains(key);
    });

    std::erase_if(mounts, [](const auto& entry) { return entry.second.revoked; });

    // Built after the leases are pruned, so a lease just dropped no longer holds its view.
    std::set<std::string> referenced;
    if (publishedView) referenced.insert(publishedView->viewHash);
    for (const auto& [key, lease] : leases) referenced.insert(lease.viewHash);
    for (const auto& [key, pin] : openPins) referenced.insert(pin.viewHash);
    for (const auto& [key, receipt] : pendingProjectionReceipts) {
        referenced.insert(receipt.oldView.viewHash);
        referenced.insert(receipt.newView.viewHash);
        referenced.insert(receipt.authoritativeView.viewHash);
    }
    bool keepEveryView = false;
    for (const auto& [key, replay] : replays) {
        // Replays of other retentions hold no view; a recomputable read needs the one its stored
        // coordinate names.
        if (replay.retention != Retention::recomputableRead) continue;
        const auto& payload = replay.result.payload;
        try {
            const auto coordinate = TrustedUnifiedCanonical::decode<TrustedUnifiedReadReplayCoordinate>(
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
            referenced.insert(coordinate.viewHash);
        } catch (const JsonError&) {
            // Which view the read needs is unknown: this compaction releases none.
            keepEveryView = true;
        }
    }
    if (!keepEveryView) {
        std::erase_if(protectedViews, [&](const auto& entry) { return !referenced.contains(entry.first); });
    }
}

}  // namespace orvel::trusted_core_service
