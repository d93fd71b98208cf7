#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalReader.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedEnrollment.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedLeaseReplayPayload.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecoveredStateValidation.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "Platform/Crypto/Bytes.hpp"

// Journal histories as the unified authority store writes them: random
// decisions that apply to the state they are made for, committed the way the
// store commits (each event at its sequence, a compacted and validated
// checkpoint every 128 sequences, every record sealed and chained), and the
// replay that recovery runs over the record bytes. Free of the test
// framework, so that the journal benchmarks build histories the same way.
namespace orvel::trusted_core_service::unified_journal_history {

// `count` copies of one character: repeated('a') is 64 "a"s, a well-formed digest.
inline std::string repeated(char c, std::size_t count = 64) { return std::string(count, c); }

// A well-formed digest that differs for every text.
inline std::string digestOf(std::string_view text) { return TrustedUnifiedCanonical::hashBytes(text); }

// The reference enrollment: fixed identifiers and one-letter digests; its
// canonical digest is 0d3b114094b47e9a3b35b97e25134efa9c18623a3dbce45fc2a2b0a5350e282b.
inline TrustedUnifiedEnrollment referenceEnrollment() {
    return TrustedUnifiedEnrollment{
        .version = 2,
        .authorityID = "authority-1",
        .accountID = "account-1",
        .checkoutID = "checkout-1",
        .namespaceID = "namespace-1",
        .namespaceDigest = repeated('a'),
        .capabilityEvidenceHash = repeated('b'),
        .approvalID = "approval-1",
        .mountAdapterCodeIdentity = "adapter-1",
        .cartridgeVolumeUUID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
        .cartridgeBindingDigest = repeated('c'),
        .genesisViewHash = repeated('d'),
        .genesisGenerationID = repeated('e'),
        .genesisRouteHash = repeated('f'),
        .genesisMaximumInode = 4096,
        .genesisInodeInventoryDigest = repeated('9'),
    };
}

// The store's decision and enrolment checks standing in as accepting ones,
// with an inode high-water verifier that accepts every view.
inline TrustedUnifiedRecoveredStateChecks acceptingStoreChecks() {
    TrustedUnifiedRecoveredStateChecks checks;
    checks.requireProductionRoot = true;
    checks.allocatedInodeHighWaterVerifier = [](const TrustedUnifiedPublishedView&, std::uint64_t) {};
    checks.validateDecision = [](const TrustedUnifiedDecision&) {};
    checks.validateEnrollmentIfPresent = [](const std::optional<TrustedUnifiedEnrollment>&) {};
    return checks;
}

// The file name the store gives a record: its 20-digit sequence, "-", its
// receipt hash and ".json".
inline std::string recordFileName(const TrustedUnifiedJournalEnvelope& envelope) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(envelope.sequence));
    return std::string(digits) + "-" + envelope.receiptHash + ".json";
}

// One record as committed: the envelope and its canonical bytes.
struct CommittedRecord {
    TrustedUnifiedJournalEnvelope envelope;
    std::string bytes;
};

// The store's commit of one event, in memory: the event is applied to a copy
// of the state at the next sequence; when the sequence is `checkpointInterval`
// or more past the last checkpoint, a copy compacted at the clock's time (limits
// 256, 512 and 1024) follows as a checkpoint at the sequence after it; a batch
// holding a checkpoint is validated with exact protected views; the records
// are sealed, chained to the head and held to their byte limits. A refusal
// changes nothing.
struct UnifiedJournalCommitter {
    std::int64_t checkpointInterval = 128;
    std::int64_t replayRetentionMilliseconds = 60000;
    std::int64_t nowMilliseconds = 1700000000000;
    TrustedUnifiedRecoveredStateChecks checks = acceptingStoreChecks();

    TrustedUnifiedRecoveredState state;
    std::optional<TrustedUnifiedJournalHead> head;
    std::int64_t lastCheckpointSequence = 0;

    std::int64_t nextSequence() const { return head ? head->sequence + 1 : 1; }

    std::vector<CommittedRecord> commit(TrustedUnifiedJournalEvent event) {
        const std::int64_t first = nextSequence();
        auto working = state;
        working.apply(event, first);
        std::vector<TrustedUnifiedJournalEvent> batch{std::move(event)};
        bool checkpointed = batch.front().kind() == TrustedUnifiedJournalEvent::Kind::checkpoint;
        if (!checkpointed && first - lastCheckpointSequence >= checkpointInterval) {
            working.compactForCheckpoint(first + 1, nowMilliseconds, replayRetentionMilliseconds, 256, 512, 1024);
            batch.push_back(TrustedUnifiedJournalEvent::checkpoint(working));
            checkpointed = true;
        }
        const std::int64_t last = first + static_cast<std::int64_t>(batch.size()) - 1;
        if (checkpointed) validateRecoveredState(working, last, true, checks);

        std::vector<CommittedRecord> records;
        std::optional<std::pair<std::int64_t, std::string>> previous;
        if (head) previous = std::pair{head->sequence, head->receiptHash};
        for (auto& batched : batch) {
            auto envelope = TrustedUnifiedJournalEnvelope::next(previous, std::move(batched));
            auto bytes = TrustedUnifiedCanonical::data(envelope);
            if (static_cast<std::int64_t>(bytes.size()) > envelope.encodedByteLimit()) {
                throw TrustedUnifiedAuthorityError::limitExceeded("journal event bytes");
            }
            previous = std::pair{envelope.sequence, envelope.receiptHash};
            records.push_back(CommittedRecord{std::move(envelope), std::move(bytes)});
        }
        state = std::move(working);
        head = TrustedUnifiedJournalHead::of(records.back().envelope);
        if (checkpointed) lastCheckpointSequence = last;
        return records;
    }
};

// Recovery's replay over record bytes, one record at a time: each record is
// read through the strict reader, must continue the chain (the first one
// read starts it), and a checkpoint's state must pass exact validation at
// its sequence before it replaces the state. Returns the record read.
struct UnifiedJournalReplay {
    TrustedUnifiedRecoveredStateChecks checks = acceptingStoreChecks();
    TrustedUnifiedRecoveredState state;
    std::optional<std::pair<std::int64_t, std::string>> last;  // sequence and receipt hash
    std::int64_t checkpoints = 0;

    TrustedUnifiedJournalEnvelope accept(std::string_view bytes) {
        auto record = TrustedUnifiedJournalReader::envelope(bytes);
        if (last && (record.sequence != last->first + 1 || record.previousReceiptHash != last->second)) {
            throw TrustedUnifiedAuthorityError::corruptStore("journal chain");
        }
        if (record.event.kind() == TrustedUnifiedJournalEvent::Kind::checkpoint) {
            validateRecoveredState(std::get<TrustedUnifiedRecoveredState>(record.event.payload), record.sequence, true,
                                   checks);
            ++checkpoints;
        }
        state.apply(record.event, record.sequence);
        last = std::pair{record.sequence, record.receiptHash};
        return record;
    }
};

// Random decisions, each one valid against the state it is made for and of
// the form the store's decision check accepts: mounts and their closing,
// lease acquisitions (some keyed as lifecycle answers), renewals and
// releases, pins and unpins (an unpin sometimes releasing its lease in the
// same decision), keyed answers of queries, mutations and reads and their
// acknowledgements, write-assembly owner retirements, inode allocations and,
// unless views are held still, projections committed (with lease view
// advances, a pinned lease's pins rebound to its successor, a destructive
// restore's authority receipt) or aborted and then finalised.
class UnifiedDecisionGenerator {
public:
    enum class Kind {
        mount,
        close,
        acquire,
        keyedAcquire,
        renew,
        release,
        pin,
        unpin,
        unpinAndRelease,
        answer,
        acknowledge,
        consume,  // made with a committed projection, never alone
        retireOwner,
        allocateInode,
        commitProjection,
        abortProjection,
        finalizeProjection,
        rebindPins,  // made with a committed projection, never alone
    };
    static constexpr int kindCount = 18;

    explicit UnifiedDecisionGenerator(std::uint32_t seed, bool movesViews = true)
        : random_(seed), movesViews_(movesViews) {}

    // How many decisions of each kind were made.
    const std::map<Kind, int>& made() const { return made_; }

    // A decision that applies to `state` (enrolled) at any later sequence,
    // made at `now`.
    TrustedUnifiedDecision next(const TrustedUnifiedRecoveredState& state, std::int64_t now) {
        for (;;) {
            const auto kind = pickKind(state);
            if (auto decision = make(kind, state, now)) {
                ++made_[kind];
                return std::move(*decision);
            }
        }
    }

private:
    using Decision = TrustedUnifiedDecision;
    using Successor = TrustedUnifiedLifecycleSuccessor;

    std::int64_t below(std::int64_t bound) { return static_cast<std::int64_t>(random_() % bound); }
    std::string fresh(std::string_view prefix) { return std::string(prefix) + std::to_string(++counter_); }

    Kind pickKind(const TrustedUnifiedRecoveredState& state) {
        // Owners pile up with every release and close: retire them before
        // the table nears its bound.
        if (state.pendingWriteAssemblyOwnerRetirements.size() > 24 && below(2) == 0) return Kind::retireOwner;
        if (!state.pendingProjectionReceipts.empty() && below(3) == 0) return Kind::finalizeProjection;
        static constexpr int weights[kindCount] = {3, 1, 10, 4, 8, 6, 8, 6, 2, 12, 3, 0, 4, 2, 4, 2, 2, 0};
        int total = 0;
        for (const int weight : weights) total += weight;
        auto roll = static_cast<int>(below(total));
        for (int k = 0; k < kindCount; ++k) {
            if (roll < weights[k]) return static_cast<Kind>(k);
            roll -= weights[k];
        }
        return Kind::answer;
    }

    Decision base(const TrustedUnifiedRecoveredState& state) {
        Decision d;
        d.decisionID = fresh("decision-");
        d.expectedViewHash = state.publishedView->viewHash;
        return d;
    }

    // Entries of `table` that `select` picks, one of them at random.
    template <typename Table, typename Select>
    const typename Table::mapped_type* pickFrom(const Table& table, Select select) {
        std::vector<const typename Table::mapped_type*> candidates;
        for (const auto& [key, entry] : table) {
            if (select(entry)) candidates.push_back(&entry);
        }
        if (candidates.empty()) return nullptr;
        return candidates[static_cast<std::size_t>(below(static_cast<std::int64_t>(candidates.size())))];
    }

    static bool liveMount(const TrustedUnifiedMountState& mount) {
        return !mount.revoked && mount.activePeerSessionBindingHash.has_value();
    }

    static bool pinned(const TrustedUnifiedRecoveredState& state, auto&& predicate) {
        for (const auto& [key, pin] : state.openPins) {
            if (predicate(pin)) return true;
        }
        return false;
    }

    // A lease not released on a live mount.
    const TrustedUnifiedLeaseState* liveLease(const TrustedUnifiedRecoveredState& state, bool unpinnedOnly) {
        return pickFrom(state.leases, [&](const TrustedUnifiedLeaseState& lease) {
            const auto mount = state.mounts.find(lease.mountID);
            if (lease.released || mount == state.mounts.end() || !liveMount(mount->second)) return false;
            return !unpinnedOnly ||
                   !pinned(state, [&](const TrustedUnifiedOpenPinState& pin) { return pin.leaseID == lease.leaseID; });
        });
    }

    static std::size_t heldAnswers(const TrustedUnifiedRecoveredState& state) {
        std::size_t held = 0;
        for (const auto& [key, replay] : state.replays) {
            held += replay.retention == TrustedUnifiedReplayRetention::retainedUntilAcknowledged ? 1 : 0;
        }
        return held;
    }

    static Successor successorOn(const TrustedUnifiedMountState& mount, Successor::Kind kind) {
        Successor s;
        s.kind = kind;
        s.mountID = mount.mountID;
        s.mountIncarnationID = mount.mountIncarnationID;
        s.peerSessionBindingHash = mount.activePeerSessionBindingHash;
        return s;
    }

    TrustedUnifiedReplayResult result(std::string_view message) {
        TrustedUnifiedReplayResult r;
        r.ok = true;
        r.message = std::string(message);
        r.payload = platform::crypto::toBytes(fresh("payload-"));
        return r;
    }

    // Keys `d` as the answer to a fresh request made at `now`.
    void keyAnswer(Decision& d, std::string operation, std::int64_t now) {
        TrustedUnifiedReplayKey key{repeated('4'), std::move(operation), fresh("stable-"), 0};
        d.replayCursorRequestID = trusted_ipc::TrustedWireRequestID::minted(now, key.stableID).rawValue();
        d.replayDigest = digestOf(key.stableID);
        d.replayResult = result("ok");
        d.replayKey = std::move(key);
    }

    TrustedUnifiedPublishedView freshView() {
        const auto n = fresh("view-");
        return TrustedUnifiedPublishedView{digestOf(n), digestOf(n + "-generation"), digestOf(n + "-route")};
    }

    TrustedUnifiedOpenPinChange unpinOf(const TrustedUnifiedOpenPinState& pin) {
        TrustedUnifiedOpenPinChange c;
        c.kind = TrustedUnifiedOpenPinChange::Kind::unpin;
        c.openID = pin.openID;
        c.mountID = pin.mountID;
        c.leaseID = pin.leaseID;
        c.viewHash = pin.viewHash;
        c.logicalID = pin.logicalID;
        c.inode = pin.inode;
        c.handleID = pin.handleID;
        c.mode = pin.mode;
        c.nodeMode = pin.nodeMode;
        c.itemVersion = pin.itemVersion;
        c.contentDigest = pin.contentDigest;
        c.createdMilliseconds = pin.createdMilliseconds;
        c.modifiedMilliseconds = pin.modifiedMilliseconds;
        return c;
    }

    std::optional<Decision> make(Kind kind, const TrustedUnifiedRecoveredState& state, std::int64_t now) {
        auto d = base(state);
        switch (kind) {
            case Kind::mount: {
                std::size_t live = 0;
                for (const auto& [key, mount] : state.mounts) live += mount.revoked ? 0 : 1;
                if (live >= 8 || state.mounts.size() >= 32) return std::nullopt;
                const auto id = fresh("mount-");
                Successor s;
                s.kind = Successor::Kind::mount;
                s.mountID = id;
                s.mountIncarnationID = digestOf(id + "-incarnation");
                s.peerSessionBindingHash = digestOf(id + "-peer");
                s.recoveryIdentityHash = repeated('4');
                s.rebindCapability = digestOf(id + "-rebind");
                s.readOnly = below(4) == 0;
                d.lifecycles = {s};
                return d;
            }
            case Kind::close: {
                const auto* mount = pickFrom(state.mounts, [&](const TrustedUnifiedMountState& m) {
                    const auto onMount = [&](const TrustedUnifiedOpenPinState& p) { return p.mountID == m.mountID; };
                    return liveMount(m) && !pinned(state, onMount);
                });
                if (!mount) return std::nullopt;
                d.lifecycles = {successorOn(*mount, below(2) == 0 ? Successor::Kind::close : Successor::Kind::revoke)};
                return d;
            }
            case Kind::acquire:
            case Kind::keyedAcquire: {
                if (state.leases.size() >= 192) return std::nullopt;
                const auto* mount = pickFrom(state.mounts, liveMount);
                if (!mount) return std::nullopt;
                auto s = successorOn(*mount, Successor::Kind::acquire);
                s.leaseID = fresh("lease-");
                s.leaseExpiresAtMilliseconds = now + 10000 + below(120000);
                d.lifecycles = {s};
                if (kind == Kind::keyedAcquire) {
                    // The answer a repeated acquire gets: the lease, its view and its expiry.
                    if (heldAnswers(state) >= 48) return std::nullopt;
                    keyAnswer(d, "lifecycle.acquire", now);
                    d.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
                    d.replayResult->message = "acquire-committed";
                    const TrustedUnifiedLeaseReplayPayload lease{*s.leaseID, state.publishedView->viewHash,
                                                                 *s.leaseExpiresAtMilliseconds};
                    d.replayResult->payload = platform::crypto::toBytes(TrustedUnifiedCanonical::data(lease));
                }
                return d;
            }
            case Kind::renew: {
                const auto* lease = liveLease(state, false);
                if (!lease) return std::nullopt;
                auto s = successorOn(state.mounts.at(lease->mountID), Successor::Kind::renew);
                s.leaseID = lease->leaseID;
                s.leaseExpiresAtMilliseconds = std::max(lease->expiresAtMilliseconds, now) + 1 + below(60000);
                d.lifecycles = {s};
                return d;
            }
            case Kind::release: {
                const auto* lease = liveLease(state, true);
                if (!lease) return std::nullopt;
                auto s = successorOn(state.mounts.at(lease->mountID), Successor::Kind::release);
                s.leaseID = lease->leaseID;
                d.lifecycles = {s};
                return d;
            }
            case Kind::pin: {
                if (state.openPins.size() >= 64) return std::nullopt;
                const auto* lease = liveLease(state, false);
                if (!lease) return std::nullopt;
                const auto inode = static_cast<std::uint64_t>(2 + below(static_cast<std::int64_t>(
                                                                        *state.allocatedInodeHighWater - 1)));
                TrustedUnifiedOpenPinChange c;
                c.kind = TrustedUnifiedOpenPinChange::Kind::pin;
                c.openID = fresh("open-");
                c.mountID = lease->mountID;
                c.leaseID = lease->leaseID;
                c.viewHash = lease->viewHash;
                c.logicalID = c.handleID = "item-" + std::to_string(inode);
                c.inode = inode;
                c.mode = below(2) == 0 ? trusted_ipc::TrustedVolumeOpenMode::read
                                       : trusted_ipc::TrustedVolumeOpenMode::readWrite;
                c.nodeMode = 0644;
                c.itemVersion = digestOf(c.logicalID + "-version");
                if (below(2) == 0) c.contentDigest = digestOf(c.logicalID + "-content");
                c.createdMilliseconds = now - 5000;
                c.modifiedMilliseconds = now;
                d.openPinChanges = {c};
                return d;
            }
            case Kind::unpin:
            case Kind::unpinAndRelease: {
                const auto* pin = pickFrom(state.openPins, [](const auto&) { return true; });
                if (!pin) return std::nullopt;
                d.openPinChanges = {unpinOf(*pin)};
                if (kind == Kind::unpinAndRelease) {
                    // The unpin runs first, so the lease it freed may go in the same decision.
                    const bool alone = !pinned(state, [&](const TrustedUnifiedOpenPinState& other) {
                        return other.leaseID == pin->leaseID && other.openID != pin->openID;
                    });
                    const auto& lease = state.leases.at(pin->leaseID);
                    if (!alone || lease.released) return std::nullopt;
                    auto s = successorOn(state.mounts.at(pin->mountID), Successor::Kind::release);
                    s.leaseID = pin->leaseID;
                    d.lifecycles = {s};
                }
                return d;
            }
            case Kind::answer: {
                // The operation decides how long the answer stays: queries
                // until expiry, mutations until acknowledged, reads as the
                // coordinate a replay reads again.
                static constexpr std::string_view queries[] = {"view.lookup", "view.enumerate", "view.attributes"};
                static constexpr std::string_view mutations[] = {"overlay.create", "overlay.rename", "overlay.write"};
                auto shape = below(3);
                if (shape == 1 && heldAnswers(state) >= 48) shape = 0;
                if (shape == 0) {
                    keyAnswer(d, std::string(queries[below(3)]), now);
                    d.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
                } else if (shape == 1) {
                    keyAnswer(d, std::string(mutations[below(3)]), now);
                    d.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
                } else {
                    keyAnswer(d, "handle.read", now);
                    d.replayRetention = TrustedUnifiedReplayRetention::recomputableRead;
                    const auto& view = *state.publishedView;
                    const TrustedUnifiedReadReplayCoordinate coordinate{
                        view.viewHash, view.generationID, "item-2", "item-2", 2, 0, 16, repeated('5')};
                    d.replayResult->payload = platform::crypto::toBytes(TrustedUnifiedCanonical::data(coordinate));
                }
                return d;
            }
            case Kind::acknowledge: {
                const auto* replay = pickFrom(state.replays, [](const TrustedUnifiedReplayState& r) {
                    return r.retention == TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
                });
                if (!replay) return std::nullopt;
                d.replayAcknowledgement = TrustedUnifiedReplayAcknowledgement{replay->key, replay->digest};
                return d;
            }
            case Kind::consume:  // made with a committed projection, never alone
                return std::nullopt;
            case Kind::retireOwner: {
                if (state.pendingWriteAssemblyOwnerRetirements.empty()) return std::nullopt;
                const auto& owners = state.pendingWriteAssemblyOwnerRetirements;
                auto owner = owners.begin();
                std::advance(owner, below(static_cast<std::int64_t>(owners.size())));
                d.finalizedWriteAssemblyOwnerRetirement = *owner;
                return d;
            }
            case Kind::allocateInode: {
                TrustedUnifiedNodeBinding node;
                node.inode = *state.nextInode;
                node.logicalID = node.handleID = "item-" + std::to_string(node.inode);
                node.mode = 0644;
                node.itemVersion = digestOf(node.logicalID + "-version");
                d.inodeAllocation = node;
                return d;
            }
            case Kind::commitProjection:
            case Kind::abortProjection: {
                if (!movesViews_ || !state.pendingProjectionReceipts.empty()) return std::nullopt;
                const auto& published = *state.publishedView;
                const auto next = freshView();
                const bool committed = kind == Kind::commitProjection;
                TrustedUnifiedProjectionSuccessor p;
                p.transactionID = fresh("tx-");
                p.candidateDigest = digestOf(p.transactionID);
                p.oldViewHash = published.viewHash;
                p.oldView = published;
                p.newView = next;
                p.authoritativeView = committed ? next : published;
                p.outcome = committed ? TrustedUnifiedProjectionSuccessor::Outcome::committed
                                      : TrustedUnifiedProjectionSuccessor::Outcome::aborted;
                d.projection = p;
                if (!committed) return d;
                d.nextView = next;
                // Leases move with the view: some in place, some under a successor lease.
                for (const auto& [key, lease] : state.leases) {
                    // A pinned lease stays on the view its pins name.
                    if (lease.released || lease.viewHash != published.viewHash || below(2) == 0 ||
                        pinned(state, [&leaseKey = key](const TrustedUnifiedOpenPinState& pin) {
                            return pin.leaseID == leaseKey;
                        })) {
                        continue;
                    }
                    TrustedUnifiedLeaseViewAdvance advance{lease.mountID, key, std::nullopt, std::nullopt,
                                                           published.viewHash, next.viewHash};
                    if (below(2) == 0 && state.leases.size() + d.leaseViewAdvances.size() < 192) {
                        advance.successorLeaseID = fresh("lease-");
                        advance.successorExpiresAtMilliseconds = now + 10000 + below(120000);
                    }
                    d.leaseViewAdvances.push_back(std::move(advance));
                }
                // A pinned lease moves only under a successor, its pins
                // rebound to it in the same decision: unpinned first, pinned
                // again last under the same open IDs.
                const auto* held = pickFrom(state.leases, [&](const TrustedUnifiedLeaseState& lease) {
                    return !lease.released && lease.viewHash == published.viewHash &&
                           liveMount(state.mounts.at(lease.mountID)) &&
                           pinned(state, [&](const TrustedUnifiedOpenPinState& pin) {
                               return pin.leaseID == lease.leaseID;
                           });
                });
                if (held && below(2) == 0 && state.leases.size() + d.leaseViewAdvances.size() < 192) {
                    const auto successor = fresh("lease-");
                    d.leaseViewAdvances.push_back(TrustedUnifiedLeaseViewAdvance{
                        held->mountID, held->leaseID, successor, now + 300000, published.viewHash, next.viewHash});
                    for (const auto& [key, pin] : state.openPins) {
                        if (pin.leaseID != held->leaseID) continue;
                        auto unpin = unpinOf(pin);
                        auto repin = unpin;
                        repin.kind = TrustedUnifiedOpenPinChange::Kind::pin;
                        repin.leaseID = successor;
                        repin.viewHash = next.viewHash;
                        d.openPinChanges.push_back(std::move(unpin));
                        d.openPinChanges.push_back(std::move(repin));
                    }
                    ++made_[Kind::rebindPins];
                }
                // A destructive restore uses up its authority receipt with the projection it commits.
                if (below(4) == 0 && state.consumedAuthorityReceipts.size() < 64) {
                    const std::string repository = "repo-" + std::to_string(below(3));
                    const auto high = state.authorityEpochHighWater.find(repository);
                    const std::int64_t epoch =
                        (high == state.authorityEpochHighWater.end() ? 1 : high->second) + below(2);
                    const Bytes payload = platform::crypto::toBytes(fresh("granted-"));
                    d.authorityReceiptConsumption = TrustedUnifiedAuthorityReceiptConsumption{
                        fresh("receipt-"), repository, "sync.restore", epoch, digestOf(repository),
                        payload, trusted_ipc::TrustedIPCSHA256::hex(ByteView(payload)), true};
                    ++made_[Kind::consume];
                }
                if (below(2) == 0) {
                    TrustedUnifiedNodeBinding node;
                    node.inode = *state.nextInode;
                    node.logicalID = node.handleID = "item-" + std::to_string(node.inode);
                    node.mode = 0644;
                    node.itemVersion = digestOf(node.logicalID + "-version");
                    d.inodeAllocation = node;
                }
                return d;
            }
            case Kind::finalizeProjection: {
                if (state.pendingProjectionReceipts.empty()) return std::nullopt;
                d.finalizedProjectionTransactionID = state.pendingProjectionReceipts.begin()->first;
                return d;
            }
            case Kind::rebindPins:
                return std::nullopt;
        }
        return std::nullopt;
    }

    std::mt19937 random_;
    bool movesViews_;
    std::uint64_t counter_ = 0;
    std::map<Kind, int> made_;
};

}  // namespace orvel::trusted_core_service::unified_journal_history
