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
    char digits[32];
    std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(milliseconds));
    return std::string("request-") + digits + "-" + lifecycleHash(digit);
}

// The case of a lifecycle error, or "ok", or "other" for any other throw.
template <typename Call>
std::string lifecycleOutcome(Call&& call) {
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

inline constexpr std::string_view kLifecycleCodeIdentity = "com.vorne.orvel.fskit-adapter";
inline constexpr std::int64_t kLifecycleNow = 1'700'000'000'000;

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
    record.requestID = lifecycleRequestID(milliseconds, 'a');
    record.accountID = enrollment.accountID;
    record.checkoutID = enrollment.checkoutID;
    record.mountInstanceID = mountInstanceID;
    record.namespaceID = enrollment.namespaceID;
    record.operatingSystemVersion = "15.4";
    record.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    record.peerPrincipalID = enrollment.accountID;
    record.peerInstanceID = mountInstanceID;
    record.peerCodeIdentity = enrollment.mountAdapterCodeIdentity;
    record.approvalID = enrollment.approvalID;
    record.mountIncarnationID = lifecycleHash('4');
    record.rebindCapability = lifecycleHash('5');
    record.activePeerSessionBindingHash = binding;
    record.requestDigest = TrustedProtectedDigests::mountRequest(record);
    record.mountID = TrustedProtectedDigests::mountID(record);
    return record;
}

// A rebind of `mount` from `previous` to `active`, requested at `milliseconds`.
inline TrustedProtectedRebindRecord lifecycleRebindRecord(const TrustedProtectedMountRecord& mount,
                                                          std::int64_t milliseconds, const std::string& previous,
                                                          const std::string& active) {
    TrustedProtectedRebindRecord record;
    record.requestID = lifecycleRequestID(milliseconds, 'c');
    record.mountID = mount.mountID;
    record.mountIncarnationID = mount.mountIncarnationID;
    record.previousPeerSessionBindingHash = previous;
    record.activePeerSessionBindingHash = active;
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
    record.expiresAtMilliseconds = milliseconds + leaseMilliseconds;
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
    record.expiresAtMilliseconds = milliseconds + leaseMilliseconds;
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
    state.activePeerSessionBindingHash = record.activePeerSessionBindingHash;
    return state;
}

// A lease as its "acquire" event creates it: live until the record's expiry.
inline TrustedProtectedLeaseState lifecycleLeaseState(const TrustedProtectedAcquireRecord& acquire) {
    TrustedProtectedLeaseState state;
    state.acquire = acquire;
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
    state.mounts[record.mountID] = lifecycleMountState(record);
    state.mountByInstanceID[record.mountInstanceID] = record.mountID;
    state.mountRequestIDs[record.requestID] = record.mountID;
}

// `state` with the lease `acquire` and its index entry, as its "acquire"
// event leaves it.
inline void lifecycleAddLease(TrustedProtectedRecoveredState& state, const TrustedProtectedAcquireRecord& acquire) {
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
    std::optional<TrustedProtectedJournalHead> head;
    for (const auto& event : events) {
        records.push_back(
            TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event)));
        head = records.back().head();
    }
    return records;
}

}  // namespace orvel::trusted_core::lifecycle_testing
