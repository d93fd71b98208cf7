#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapLock.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedClock.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDurabilityPoint.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEvent.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCControlMessages.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCNonceSource.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_core {

// The version of the running operating system.
struct TrustedProtectedHostVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    friend bool operator==(const TrustedProtectedHostVersion&, const TrustedProtectedHostVersion&) = default;

    // 15.4 or later, with no component below zero: the oldest host the
    // mount adapter's sessions and the store's health accept.
    bool isSupported() const noexcept {
        if (major < 0 || minor < 0 || patch < 0) return false;
        return major > 15 || (major == 15 && minor > 3);
    }
};

// The store's comparison of rebind capabilities: true only for two texts of
// exactly 64 bytes that are equal, visiting every byte whatever the content.
bool trustedSecretEqual(std::string_view a, std::string_view b) noexcept;

// The first-generation protected lifecycle store: a hash-chained journal of
// lifecycle events under one root, a HEAD naming the newest record, and
// store.lock held with an exclusive advisory lock for the object's life.
//
// Construction opens the root, creating and bootstrapping it crash-safely or
// adopting a legacy one, replays the journal, records the enrolment handed in
// and detaches the sessions of the previous run. Afterwards every lifecycle
// operation takes the in-process lock for its whole run. A write that may
// have left disk and memory apart poisons the object: it then refuses every
// lifecycle operation until a new object recovers the truth from disk.
//
// Store failures are TrustedProtectedStoreError; peer failures of the
// lifecycle operations are trusted_ipc::TrustedXPCError.
class TrustedProtectedAuthorityStore final {
public:
    using Barrier = trusted_durability::TrustedDurabilityBarrier;

    // The previous-receipt hash of record 1: 64 "0" characters.
    static constexpr std::string_view zeroHash = "0000000000000000000000000000000000000000000000000000000000000000";
    // The largest journal record file.
    static constexpr std::int64_t maximumRecordBytes = 1'048'576;
    // The largest HEAD file.
    static constexpr std::int64_t maximumHeadBytes = 4'096;
    // The most record files a journal may hold.
    static constexpr std::int64_t maximumJournalEntries = 4'096;

    // Opens (and when needed creates) the store; see the open sequence in
    // StoreOpen.cpp. `nonceSource` and `clock` are shared with the caller.
    TrustedProtectedAuthorityStore(TrustedProtectedStoreConfiguration configuration, std::string serviceBuild,
                                   std::string mountAdapterCodeIdentity,
                                   TrustedProtectedHostVersion hostOperatingSystemVersion,
                                   std::optional<TrustedProtectedEnrollment> bootstrapEnrollment,
                                   std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource,
                                   std::shared_ptr<const TrustedProtectedClock> clock,
                                   TrustedProtectedDurabilityHook durabilityHook, Barrier durabilityBarrier);
    // Removes the pending HEAD kept for the next HEAD replacement, closes the
    // journal, unlocks and closes store.lock, closes the root. Writes
    // nothing else.
    ~TrustedProtectedAuthorityStore();
    TrustedProtectedAuthorityStore(const TrustedProtectedAuthorityStore&) = delete;
    TrustedProtectedAuthorityStore& operator=(const TrustedProtectedAuthorityStore&) = delete;

    // --- Mount and rebind ---------------------------------------------------
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request);
    trusted_ipc::TrustedXPCMountRebindReceipt rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request);

    // --- View leases, detach and health -------------------------------------
    // The lease identifier and the leased view's hash.
    std::pair<std::string, std::string> acquire(const trusted_ipc::TrustedXPCAcquireRequest& request);
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request);
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request);
    // Journals the detach of every mount bound to the session; never fails
    // to its caller and does nothing on a poisoned store.
    void detach(const std::string& peerSessionBindingHash) noexcept;
    std::string health(trusted_ipc::TrustedXPCRole role) noexcept;

    // --- Bootstrap ----------------------------------------------------------
    // Rewrites the bootstrap state with the progress marker's phase raised to
    // `target`, always, under "bootstrap-state-" + the target's raw value.
    // The progress the caller holds is not changed.
    void advanceBootstrap(const BootstrapProgress& progress, BootstrapRecoveryPhase target);

    // --- Journal file forms -------------------------------------------------
    // A record or HEAD exactly as the writer makes it; corruptState otherwise.
    static TrustedProtectedJournalEnvelope decodeCanonicalEnvelope(platform::crypto::ByteView bytes);
    static TrustedProtectedJournalHead decodeCanonicalHead(platform::crypto::ByteView bytes);
    // The sequence and receipt hash of a canonical record name only.
    static std::optional<std::pair<std::int64_t, std::string>> parseRecordName(std::string_view name);
    // The canonical bytes of the largest checkpoint record the format allows,
    // computed once per process; throws that computation's failure.
    static std::int64_t worstCaseCheckpointRecordByteCount();

    // --- Observation (tests and health) ------------------------------------
    TrustedProtectedRecoveredState currentState() const;
    std::optional<TrustedProtectedJournalHead> currentHead() const;
    std::int64_t currentLastCheckpointSequence() const;
    bool isPoisoned() const;

private:
    // Part of construction: everything after the fields are set.
    void open(const std::optional<TrustedProtectedEnrollment>& bootstrapEnrollment);
    // Closes whatever descriptors are open; each exactly once.
    void closeDescriptors() noexcept;
    // Raises the marker's phase and republishes it unless it stays the same.
    void rewriteBootstrapStateIfRaised(BootstrapRecoveryMarker& marker, BootstrapRecoveryPhase target,
                                       const BootstrapLock& bootstrapLock, std::string_view operation);
    TrustedProtectedInitialization makeInitialization();

    // --- Journal recovery ---------------------------------------------------
    void recover(bool legacyAdoption);
    void cleanupPending(int directoryFD, bool root);
    void detachRecoveredSessionsBeforeActivation();

    // --- Journal commit -----------------------------------------------------
    void commit(const TrustedProtectedJournalEvent& event, std::string_view operation,
                const std::optional<BootstrapProgress>& bootstrapProgress);
    void append(const TrustedProtectedJournalEnvelope& envelope, std::string_view operation,
                const std::optional<BootstrapProgress>& bootstrapProgress);
    void writeHead(const TrustedProtectedJournalHead& head, std::string_view operation,
                   const std::optional<BootstrapProgress>& bootstrapProgress);
    void callHook(std::string_view operation, TrustedProtectedDurabilityPoint point) const;

    // --- Checkpoints --------------------------------------------------------
    void performCheckpoint();
    static std::int64_t computeWorstCaseCheckpointRecordBytes();

    // --- Mount and rebind routines (lock held) -------------------------------
    void requireFreshUnknownRequest(std::string_view requestID, std::int64_t now);
    std::string randomHash();

    // --- Lease routine (lock held) -------------------------------------------
    TrustedProtectedMountState requireLiveMount(std::string_view mountID, std::string_view peerSessionBindingHash);

    mutable std::mutex lock_;
    TrustedProtectedStoreConfiguration configuration_;
    std::string serviceBuild_;
    std::string mountAdapterCodeIdentity_;
    TrustedProtectedHostVersion hostOperatingSystemVersion_;
    std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> nonceSource_;
    std::shared_ptr<const TrustedProtectedClock> clock_;
    TrustedProtectedDurabilityHook durabilityHook_;
    Barrier durabilityBarrier_;
    int rootFD_ = -1;
    int journalFD_ = -1;
    int storeLockFD_ = -1;
    TrustedProtectedRecoveredState state_;
    std::optional<TrustedProtectedJournalHead> head_;
    std::int64_t lastCheckpointSequence_ = 0;
    // The time of the newest checkpoint in the journal, when it holds one.
    std::optional<std::int64_t> lastCheckpointAtMilliseconds_;
    bool poisoned_ = false;
    // The pending HEAD name under which the last replacement of HEAD left the
    // file it displaced, for the next replacement to write over; empty when
    // there is none.
    std::string spareHeadName_;
    // Held only during construction; released before the constructor returns.
    std::optional<BootstrapLock> bootstrapLock_;
};

}  // namespace orvel::trusted_core
