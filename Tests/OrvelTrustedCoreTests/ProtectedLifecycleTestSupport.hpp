/*
 * Builds matching lifecycle values and combines them into recovered states, sealed journals and
 * random event sequences. The record builders form a chain: an enrollment feeds a mount, a mount
 * feeds a rebind or a lease, and a lease feeds its renewals and its release. Each of them copies
 * the identifiers of its predecessor and computes digests last, once the fields they cover are
 * set. The state builders fill in maps directly, whereas lifecycleReplayed and
 * LifecycleJournalGenerator reach a state by applying events. The generator keeps its event list
 * and its state in step, so replaying the list leads to that state again.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"

// Builders of well-formed lifecycle values for the lifecycle suites: every
// identifier and hash in its admitted form, every digest and derived
// identifier computed over the record it sits in.
namespace orvel::trusted_core::lifecycle_testing {

// 64 copies of one lower-case hexadecimal digit.
inline std::string lifecycleHash(char digit) { return std::string(64, digit); }

// "request-", the 13 digits of `milliseconds`, "-" and 64 copies of `digit`:
// a valid wire request identifier.
inline std::string lifecycleRequestID(std::int64_t milliseconds, char digit = 'a') {
    // Shorter times are padded with zeros, so 5 becomes "0000000000005", while kLifecycleNow
    // already has 13 digits. A time with more digits is not cut and makes the identifier longer.
    // The buffer holds any 64-bit value.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(milliseconds));
    return std::string("request-") + digits + "-" + lifecycleHash(digit);
}

// The case of a lifecycle error, or "ok", or "other" for any other throw.
template <typename Call>
std::string lifecycleOutcome(Call&& call) {
    // The call's return value is ignored. Only store errors are told apart by case; everything
    // else thrown, standard exceptions included, comes back as "other" without its message.
    try {
        call();
        return "ok";
    } catch (const TrustedProtectedStoreError& error) {
        return TrustedProtectedStoreError::caseName(error.errorCase());
    } catch (...) {
        return "other";
    }
}

inline std::string lifecycleText(const platform::crypto::Bytes& bytes) { return platform::crypto::toString(bytes); }

// The canonical JSON text of a record, as the journal stores it.
template <typename Record>
std::string lifecycleCanonical(const Record& record) {
    return lifecycleText(TrustedProtectedCanonicalText::encode(record.toJson()));
}

// Reaches mount records through the enrollment: lifecycleEnrollment stores it and
// lifecycleMountRecord copies it into the peer's code identity.
inline constexpr std::string_view kLifecycleCodeIdentity = "com.vorne.orvel.fskit-adapter";
// The starting point of the generator's clock and the default time of a mount request.
// lifecycleInitialization lies 1000 ms before it, so a store is initialized before its first
// mount.
inline constexpr std::int64_t kLifecycleNow = 1'700'000'000'000;

// The hashes use the digits 1 to 3, the initialization uses 0, and a mount record adds 4, 5 and by
// default b. Different digits keep the fields distinguishable, so a value that ends up in the
// wrong field can be noticed.
inline TrustedProtectedEnrollment lifecycleEnrollment() {
    return {"account-1",      "checkout-1",     "namespace-1", lifecycleHash('1'), lifecycleHash('2'),
            lifecycleHash('3'), std::string(kLifecycleCodeIdentity)};
}

inline TrustedProtectedInitialization lifecycleInitialization() {
    return {lifecycleHash('0'), kLifecycleNow - 1000, "build-1"};
}

// A mount of the enrolment by `binding`, requested at `milliseconds`.
inline TrustedProtectedMountRecord lifecycleMountRecord(const TrustedProtectedEnrollment& enrollment,
                                                        std::int64_t milliseconds = kLifecycleNow,
                                                        const std::string& binding = lifecycleHash('b'),
                                                        const std::string& mountInstanceID = "instance-1") {
    TrustedProtectedMountRecord record;
    // The digit marks the kind of request: a for mounts, c for rebinds, d for acquires, e for
    // renewals and f for releases. Requests of different kinds at the same millisecond therefore
    // get different identifiers, while two of the same kind at the same millisecond get the same
    // one.
    record.requestID = lifecycleRequestID(milliseconds, 'a');
    record.accountID = enrollment.accountID;
    record.checkoutID = enrollment.checkoutID;
    record.mountInstanceID = mountInstanceID;
    record.namespaceID = enrollment.namespaceID;
    record.operatingSystemVersion = "15.4";
    record.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    // The peer is the enrolled account itself, and its instance is the mount instance, so passing
    // another mountInstanceID changes both fields together.
    record.peerPrincipalID = enrollment.accountID;
    record.peerInstanceID = mountInstanceID;
    record.peerCodeIdentity = enrollment.mountAdapterCodeIdentity;
    record.approvalID = enrollment.approvalID;
    record.mountIncarnationID = lifecycleHash('4');
    record.rebindCapability = lifecycleHash('5');
    record.activePeerSessionBindingHash = binding;
    // Both calls read the record, so they come after every other field is set. Changing a field on
    // the returned record leaves these two values as they were; recompute them, in this order,
    // unless the mismatch is wanted.
    record.requestDigest = TrustedProtectedDigests::mountRequest(record);
    record.mountID = TrustedProtectedDigests::mountID(record);
    return record;
}

// A rebind of `mount` from `previous` to `active`, requested at `milliseconds`.
inline TrustedProtectedRebindRecord lifecycleRebindRecord(const TrustedProtectedMountRecord& mount,
                                                          std::int64_t milliseconds, const std::string& previous,
                                                          const std::string& active) {
    // The mount id and incarnation carry over from the mount; only the session binding changes.
    TrustedProtectedRebindRecord record;
    record.requestID = lifecycleRequestID(milliseconds, 'c');
    record.mountID = mount.mountID;
    record.mountIncarnationID = mount.mountIncarnationID;
    record.previousPeerSessionBindingHash = previous;
    record.activePeerSessionBindingHash = active;
    // The capability is passed in from the mount because it is not among the fields set on this
    // record. The receipt hash is taken afterwards, over a record that already contains the
    // request digest.
    record.requestDigest = TrustedProtectedDigests::rebindRequest(record, mount.rebindCapability);
    record.receiptHash = TrustedProtectedDigests::rebindReceiptHash(record);
    return record;
}

// A lease on `mount` acquired at `milliseconds` for `leaseMilliseconds`.
inline TrustedProtectedAcquireRecord lifecycleAcquireRecord(const TrustedProtectedMountRecord& mount,
                                                            const TrustedProtectedEnrollment& enrollment,
                                                            std::int64_t milliseconds,
                                                            std::int64_t leaseMilliseconds = 30'000) {
    TrustedProtectedAcquireRecord record;
    record.requestID = lifecycleRequestID(milliseconds, 'd');
    record.mountID = mount.mountID;
    record.expectedViewHash = enrollment.currentViewHash;
    record.holderMountIncarnationID = mount.mountIncarnationID;
    record.leaseMilliseconds = leaseMilliseconds;
    // Counted from the request time: a lease of 30,000 ms acquired at 1,700,000,000,000 expires at
    // 1,700,000,030,000.
    record.expiresAtMilliseconds = milliseconds + leaseMilliseconds;
    // The id is derived from the request identifier among others, so acquiring the same mount at
    // another millisecond gives another lease. It is stored before the digest is computed over the
    // record.
    record.leaseID = TrustedProtectedDigests::leaseID(record.mountID, record.requestID, mount.mountIncarnationID);
    record.requestDigest = TrustedProtectedDigests::acquireRequest(record);
    return record;
}

// A renew of the lease `acquire` at `milliseconds` for `leaseMilliseconds`.
inline TrustedProtectedRenewRecord lifecycleRenewRecord(const TrustedProtectedMountRecord& mount,
                                                        const TrustedProtectedAcquireRecord& acquire,
                                                        std::int64_t milliseconds,
                                                        std::int64_t leaseMilliseconds = 30'000) {
    TrustedProtectedRenewRecord record;
    record.requestID = lifecycleRequestID(milliseconds, 'e');
    record.mountID = mount.mountID;
    record.leaseID = acquire.leaseID;
    record.leaseMilliseconds = leaseMilliseconds;
    // The new expiry counts from the renewal, not from the old expiry. A lease acquired at time 0
    // for 30,000 ms and renewed at 10,000 for the same length ends at 40,000, not at 60,000. A
    // short renewal can therefore end before the original lease would have.
    record.expiresAtMilliseconds = milliseconds + leaseMilliseconds;
    // The incarnation comes from the mount as a separate argument, so `mount` has to be the one
    // that `acquire` was made for. The builder does not check this; the same holds for a release.
    record.requestDigest = TrustedProtectedDigests::renewRequest(record, mount.mountIncarnationID);
    return record;
}

// A release of the lease `acquire`, requested at `milliseconds`.
inline TrustedProtectedReleaseRecord lifecycleReleaseRecord(const TrustedProtectedMountRecord& mount,
                                                            const TrustedProtectedAcquireRecord& acquire,
                                                            std::int64_t milliseconds) {
    TrustedProtectedReleaseRecord record;
    record.requestID = lifecycleRequestID(milliseconds, 'f');
    record.mountID = mount.mountID;
    record.leaseID = acquire.leaseID;
    record.requestDigest = TrustedProtectedDigests::releaseRequest(record, mount.mountIncarnationID);
    return record;
}

}  // namespace orvel::trusted_core::lifecycle_testing

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"

// Lifecycle state builders: entries as the replay creates them.
namespace orvel::trusted_core::lifecycle_testing {

// A mount as its "mount" event creates it: bound to the record's session,
// never detached, no rebinds, not retired.
inline TrustedProtectedMountState lifecycleMountState(const TrustedProtectedMountRecord& record) {
    TrustedProtectedMountState state;
    state.record = record;
    // The binding is held twice. The record keeps the one it was requested with, while the state's
    // own copy is optional and is the one the generator reads to find mounts with a session.
    state.activePeerSessionBindingHash = record.activePeerSessionBindingHash;
    return state;
}

// A lease as its "acquire" event creates it: live until the record's expiry.
inline TrustedProtectedLeaseState lifecycleLeaseState(const TrustedProtectedAcquireRecord& acquire) {
    TrustedProtectedLeaseState state;
    state.acquire = acquire;
    // The state has an expiry of its own next to the one in the acquire record; the two start out
    // equal.
    state.expiresAtMilliseconds = acquire.expiresAtMilliseconds;
    return state;
}

// An initialized store enrolled with `enrollment`, without mounts.
inline TrustedProtectedRecoveredState lifecycleEnrolledState(
    const TrustedProtectedEnrollment& enrollment = lifecycleEnrollment()) {
    TrustedProtectedRecoveredState state;
    state.initialization = lifecycleInitialization();
    state.enrollment = enrollment;
    return state;
}

// `state` with `record` mounted and indexed as its "mount" event leaves it.
inline void lifecycleAddMount(TrustedProtectedRecoveredState& state, const TrustedProtectedMountRecord& record) {
    // The three maps have to agree, so add mounts through here rather than to one map alone.
    // Adding a second record with the same instance id but another mount id keeps both mounts,
    // while the instance index then points to the later one.
    state.mounts[record.mountID] = lifecycleMountState(record);
    state.mountByInstanceID[record.mountInstanceID] = record.mountID;
    state.mountRequestIDs[record.requestID] = record.mountID;
}

// `state` with the lease `acquire` and its index entry, as its "acquire"
// event leaves it.
inline void lifecycleAddLease(TrustedProtectedRecoveredState& state, const TrustedProtectedAcquireRecord& acquire) {
    // The lease's mount is not looked up here; add it first with lifecycleAddMount if the state is
    // to be consistent.
    state.leases[acquire.leaseID] = lifecycleLeaseState(acquire);
    state.acquireRequestIDs[acquire.requestID] = acquire.leaseID;
}

}  // namespace orvel::trusted_core::lifecycle_testing

#include <optional>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"

// Journal builders: records as the store commits them.
namespace orvel::trusted_core::lifecycle_testing {

// One record per event, chained from the zero hash (sequence 1 first).
inline std::vector<TrustedProtectedJournalEnvelope> lifecycleJournal(
    const std::vector<TrustedProtectedJournalEvent>& events) {
    std::vector<TrustedProtectedJournalEnvelope> records;
    // Empty for the first event, which is what starts the chain at sequence 1.
    std::optional<TrustedProtectedJournalHead> head;
    for (const auto& event : events) {
        records.push_back(
            TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event)));
        // The next body follows the record that was just sealed, so three events give the
        // sequences 1, 2 and 3, each linked to the one before it. No events give an empty journal.
        head = records.back().head();
    }
    return records;
}

}  // namespace orvel::trusted_core::lifecycle_testing

#include <random>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"

// Journal event builders and a generator of valid event sequences.
namespace orvel::trusted_core::lifecycle_testing {

// A hash that differs for every `number`: 64 lower-case hex digits.
inline std::string lifecycleNumberedHash(std::uint64_t number, char fill = 'a') {
    // Sixteen hex digits and the terminating zero. With 48 fill characters in front the result has
    // 64 characters: number 255 gives 48 times the fill, then 14 zeros and "ff".
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number));
    return std::string(48, fill) + digits;
}

// A request identifier that differs for every (`milliseconds`, `number`).
inline std::string lifecycleNumberedRequestID(std::int64_t milliseconds, std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(milliseconds));
    // The number sits in the hash part, so several requests at one millisecond remain distinct,
    // which lifecycleRequestID cannot offer for a single digit.
    return std::string("request-") + digits + "-" + lifecycleNumberedHash(number, 'e');
}

// Production-valued settings with small caps, so that compaction drops things.
inline TrustedProtectedStoreConfiguration lifecycleSmallCapConfiguration() {
    auto configuration = TrustedProtectedStoreConfiguration::injected("/tmp/lifecycle", 0);
    // One minute of retention is short against the generator's clock, which can advance by up to
    // 40 s a step, so an entry can fall out of the window after two steps.
    configuration.replayRetentionMilliseconds = 60'000;
    configuration.maximumRetiredMounts = 2;
    configuration.maximumRetiredLeases = 3;
    configuration.maximumRebindRequestTombstonesPerMount = 2;
    configuration.maximumRenewReplaysPerLease = 2;
    return configuration;
}

// The state after applying `events` in order to the empty state.
inline TrustedProtectedRecoveredState lifecycleReplayed(const std::vector<TrustedProtectedJournalEvent>& events,
                                                        std::size_t from = 0) {
    // Events before `from` are skipped, not applied, and the state starts empty all the same, so
    // events[from] has to be one that an empty state accepts. An index at or past the end gives
    // the empty state. A refused event throws out of this function, unlike in the generator's
    // step.
    TrustedProtectedRecoveredState state;
    for (std::size_t index = from; index < events.size(); ++index) {
        state.apply(events[index]);
    }
    return state;
}

// Random valid journals: initialize, enroll, then mounts, detaches, rebinds,
// recoveries, acquires, renews, releases and checkpoints, each kept only
// when `apply` accepts it. The clock moves forward by up to 40 s a step,
// so checkpoints retire and drop things under the small caps.
class LifecycleJournalGenerator {
public:
    explicit LifecycleJournalGenerator(std::uint32_t seed,
                                       TrustedProtectedStoreConfiguration configuration = lifecycleSmallCapConfiguration())
        : random_(seed), configuration_(std::move(configuration)) {
        // The order matters: the store is initialized before it is enrolled, and step()
        // dereferences the enrollment without checking it. Both events use push, so a refusal here
        // makes the constructor throw.
        push(TrustedProtectedJournalEvent::Factory::initialize(lifecycleInitialization()));
        push(TrustedProtectedJournalEvent::Factory::enroll(lifecycleEnrollment()));
    }

    // This and state() return references to the live members, which a later step() changes. Copy
    // them to keep a snapshot.
    const std::vector<TrustedProtectedJournalEvent>& events() const noexcept { return events_; }
    const TrustedProtectedRecoveredState& state() const noexcept { return state_; }
    std::int64_t now() const noexcept { return now_; }
    // The states just before each checkpoint event, with the checkpoint.
    const std::vector<std::pair<TrustedProtectedRecoveredState, TrustedProtectedCheckpoint>>& checkpoints() const {
        return checkpoints_;
    }

    // Tries one random step; returns whether an event was journaled.
    bool step() {
        // The clock advances even when the step then yields no event. It moves by at least 1 ms,
        // so no two steps build a request at the same time, and the request identifiers made from
        // now_ do not repeat.
        now_ += pick(1, 40'000);
        // This reference, like the pointers from anyMount and anyLease, points into state_, which
        // tryPush replaces on success. Each case therefore finishes building its record before it
        // pushes, and reads nothing through them afterwards.
        const auto& enrollment = *state_.enrollment;
        // Nine equally likely values: 0 to 4 have a case each, 5 and 6 share the lease case, and 7
        // and 8 fall to the checkpoint, which thus gets two draws in nine.
        switch (pick(0, 8)) {
            case 0: {
                // Only 21 instance names exist, "instance-0" to "instance-20", so names come up
                // again in longer runs, and apply decides whether the repeated mount is accepted.
                // The session binding is new each time.
                auto record = lifecycleMountRecord(enrollment, now_, freshHash(),
                                                   "instance-" + std::to_string(pick(0, 20)));
                return tryPush(TrustedProtectedJournalEvent::Factory::mount(record));
            }
            case 1: {
                const auto* mount = anyMount([](const auto& m) { return m.activePeerSessionBindingHash.has_value(); });
                if (!mount) return false;
                TrustedProtectedDetachRecord record;
                // A detach concerns a session, not a single mount. The chosen mount only supplies
                // the binding; the record then lists each mount bound to the same session. The
                // binding is known to be set, so mounts without a session do not match.
                for (const auto& [id, other] : state_.mounts) {
                    if (other.activePeerSessionBindingHash == mount->activePeerSessionBindingHash) {
                        record.mountIDs.push_back(id);
                    }
                }
                record.detachedPeerSessionBindingHash = *mount->activePeerSessionBindingHash;
                record.detachedAtMilliseconds = now_;
                return tryPush(TrustedProtectedJournalEvent::Factory::detach(record));
            }
            case 2: {
                const auto* mount = anyMount([](const auto& m) { return m.eligibleDetachedPeerSessionBindingHash.has_value(); });
                if (!mount) return false;
                // The previous binding has to be the one the mount was detached from, so it is
                // read from the state and not from the mount record, which still holds the binding
                // of the original request.
                auto record = lifecycleRebindRecord(mount->record, now_, *mount->eligibleDetachedPeerSessionBindingHash,
                                                    freshHash());
                return tryPush(TrustedProtectedJournalEvent::Factory::rebind(record));
            }
            case 3: {
                const auto* mount = anyMount([](const auto& m) { return m.eligibleDetachedPeerSessionBindingHash.has_value(); });
                if (!mount) return false;
                // A recovery repeats the identifier and digest of the original mount request
                // instead of forming a new request, so now_ does not enter the record. Only the
                // active binding is new.
                TrustedProtectedMountRecoveryRecord record;
                record.requestID = mount->record.requestID;
                record.requestDigest = mount->record.requestDigest;
                record.mountID = mount->record.mountID;
                record.mountIncarnationID = mount->record.mountIncarnationID;
                record.previousPeerSessionBindingHash = *mount->eligibleDetachedPeerSessionBindingHash;
                record.activePeerSessionBindingHash = freshHash();
                return tryPush(TrustedProtectedJournalEvent::Factory::recoverMount(record));
            }
            case 4: {
                const auto* mount = anyMount([](const auto& m) { return m.activePeerSessionBindingHash.has_value(); });
                if (!mount) return false;
                // Leases last from 1 to 120 s while a step takes up to 40 s, so some run out
                // within a step and others span several.
                auto record = lifecycleAcquireRecord(mount->record, enrollment, now_, pick(1'000, 120'000));
                return tryPush(TrustedProtectedJournalEvent::Factory::acquire(record));
            }
            case 5:
            case 6: {
                const auto* lease = anyLease();
                if (!lease) return false;
                // at() finds the mount because anyLease has already looked it up for this lease.
                const auto& mount = state_.mounts.at(lease->acquire.mountID).record;
                // Two of the three values renew and one releases, so leases tend to be renewed
                // before they end.
                if (pick(0, 2) > 0) {
                    auto record = lifecycleRenewRecord(mount, lease->acquire, now_, pick(1'000, 120'000));
                    return tryPush(TrustedProtectedJournalEvent::Factory::renew(record));
                }
                auto record = lifecycleReleaseRecord(mount, lease->acquire, now_);
                return tryPush(TrustedProtectedJournalEvent::Factory::release(record));
            }
            default: {
                // Copied first, because a successful tryPush replaces state_ with the state after
                // the checkpoint.
                const auto before = state_;
                auto checkpoint = state_.checkpoint(now_, configuration_);
                // The event is made from `checkpoint` without moving it, since the same value is
                // stored below. A refused checkpoint is not recorded, so the stored pairs match
                // the checkpoint events in events_ one for one and in the same order.
                if (!tryPush(TrustedProtectedJournalEvent::Factory::checkpoint(checkpoint))) return false;
                checkpoints_.emplace_back(before, std::move(checkpoint));
                return true;
            }
        }
    }

private:
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        // Both bounds are included, and `low` must not exceed `high`. Each draw advances the one
        // engine, so adding or removing a call changes everything a given seed produces
        // afterwards.
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }
    // The counter moves on even if the event using the hash is refused, so no value is handed out
    // twice. The first one ends in 1.
    std::string freshHash() { return lifecycleNumberedHash(++counter_, 'b'); }

    // Picks evenly among the mounts that are not retired and satisfy the predicate, or returns
    // null when there are none. In that case no random number is drawn.
    template <typename Predicate>
    const TrustedProtectedMountState* anyMount(Predicate predicate) {
        std::vector<const TrustedProtectedMountState*> found;
        for (const auto& [id, mount] : state_.mounts) {
            if (!mount.retired && predicate(mount)) found.push_back(&mount);
        }
        // The empty case is handled first, because the upper bound would otherwise be -1.
        return found.empty() ? nullptr : found[static_cast<std::size_t>(pick(0, std::int64_t(found.size()) - 1))];
    }
    const TrustedProtectedLeaseState* anyLease() {
        std::vector<const TrustedProtectedLeaseState*> found;
        for (const auto& [id, lease] : state_.leases) {
            // A lease qualifies only while its mount has an active session. isLive() is not given
            // the clock, so now_ plays no part in the choice, and apply decides whether the
            // renewal or release is accepted.
            if (lease.isLive() && state_.mounts.at(lease.acquire.mountID).activePeerSessionBindingHash) {
                found.push_back(&lease);
            }
        }
        return found.empty() ? nullptr : found[static_cast<std::size_t>(pick(0, std::int64_t(found.size()) - 1))];
    }
    // For events that must succeed: nothing is caught, and the event is listed only after the
    // state has taken it.
    void push(TrustedProtectedJournalEvent event) {
        state_.apply(event);
        events_.push_back(std::move(event));
    }
    bool tryPush(TrustedProtectedJournalEvent event) {
        // Applied to a copy, so an event refused halfway through leaves state_ as it was. Only a
        // store error counts as a refusal; any other exception passes through and ends the step.
        auto copy = state_;
        try {
            copy.apply(event);
        } catch (const TrustedProtectedStoreError&) {
            return false;
        }
        // State and list change together, which keeps state_ equal to the result of applying
        // events_ in order.
        state_ = std::move(copy);
        events_.push_back(std::move(event));
        return true;
    }

    std::mt19937 random_;
    TrustedProtectedStoreConfiguration configuration_;
    TrustedProtectedRecoveredState state_;
    std::vector<TrustedProtectedJournalEvent> events_;
    std::vector<std::pair<TrustedProtectedRecoveredState, TrustedProtectedCheckpoint>> checkpoints_;
    std::int64_t now_ = kLifecycleNow;
    std::uint64_t counter_ = 0;
};

}  // namespace orvel::trusted_core::lifecycle_testing
