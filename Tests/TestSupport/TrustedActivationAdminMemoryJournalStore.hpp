#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminJournalStore.hpp"

// An in-memory TrustedActivationAdminJournalStore for the executor suites.
//
//   auto store = std::make_shared<TrustedActivationAdminMemoryJournalStore>();
//   store->journal = someJournal;                      // what load() returns
//   store->fail(ActivationStoreCall::persist, TrustedActivationAdminError::commandFailed("disk full"), 1);
//   ... run the executor ...
//   EXPECT_EQ(store->persisted.size(), 2u);            // every journal written, in order
//
// Behaviour:
// - Every call is first recorded in `calls`, then `onCall` runs, then an
//   armed failure is thrown before anything changes: a failed persist keeps
//   the old journal (never a torn one) and appends nothing to `persisted`.
// - A failure armed with failAfterEffect is thrown only after persist,
//   persistActiveReceipt or clearActiveReceipt has taken its effect, as the
//   file store fails when the directory sync (or the status write) after the
//   rename or removal fails: the new journal is in place (and appended to
//   `persisted`), the receipt published or removed, and still the call fails.
// - withExclusiveLockRunning fails with lockUnavailable while
//   `lockHeldElsewhere` is set or when entered again from inside its body;
//   otherwise it runs the body and passes its failure through. Calls made
//   outside the section are counted in `callsOutsideLock`.
// - persist stores the journal as `journal` and appends it to `persisted`.
// - persistActiveReceipt fails with invalidAdmission("active receipt plan
//   binding mismatch") when the receipt names another plan digest, else
//   publishes it as `activeReceipt` (and appends it to `publishedReceipts`).
// - loadActiveReceipt returns `activeReceipt`, or none; a receipt of another
//   plan digest fails with poisoned("active receipt plan binding mismatch").
// - clearActiveReceipt does that load first (so a foreign receipt stays and
//   fails), then removes the receipt.
namespace orvel::test_support::activation_admin {

enum class ActivationStoreCall {
    withExclusiveLock,
    load,
    persist,
    persistActiveReceipt,
    loadActiveReceipt,
    clearActiveReceipt,
};

std::string_view activationStoreCallName(ActivationStoreCall call) noexcept;

class TrustedActivationAdminMemoryJournalStore final : public sync_model::TrustedActivationAdminJournalStore {
public:
    static constexpr std::size_t always = static_cast<std::size_t>(-1);

    // The stored journal and the published active receipt.
    std::optional<sync_model::TrustedActivationAdminJournal> journal;
    std::optional<sync_model::TrustedActivationMountReceipt> activeReceipt;

    // Every journal persisted and every receipt published, in order.
    std::vector<sync_model::TrustedActivationAdminJournal> persisted;
    std::vector<sync_model::TrustedActivationMountReceipt> publishedReceipts;

    // Every call made, in order, and those made outside the exclusive section.
    std::vector<ActivationStoreCall> calls;
    std::size_t callsOutsideLock = 0;
    std::function<void(ActivationStoreCall)> onCall;

    // Another holder owns the lock: withExclusiveLock fails at once.
    bool lockHeldElsewhere = false;

    // The next `times` calls of `call` throw `error` (a copy each time).
    template <class Error>
    void fail(ActivationStoreCall call, const Error& error, std::size_t times = always) {
        failWith(call, std::make_exception_ptr(error), times);
    }
    void failWith(ActivationStoreCall call, std::exception_ptr error, std::size_t times = always);
    // The next `times` calls of `call` (persist, persistActiveReceipt or
    // clearActiveReceipt) take their effect and then throw `error`.
    template <class Error>
    void failAfterEffect(ActivationStoreCall call, const Error& error, std::size_t times = always) {
        failAfterEffectWith(call, std::make_exception_ptr(error), times);
    }
    void failAfterEffectWith(ActivationStoreCall call, std::exception_ptr error, std::size_t times = always);
    // Disarms both kinds of failure of `call`.
    void clearFailure(ActivationStoreCall call);

    std::size_t count(ActivationStoreCall call) const noexcept;
    // The phases of `persisted`, as their raw values joined by single spaces.
    std::string persistedPhases() const;

    void withExclusiveLockRunning(const std::function<void()>& body) override;
    std::optional<sync_model::TrustedActivationAdminJournal> load() override;
    void persist(const sync_model::TrustedActivationAdminJournal& journal) override;
    void persistActiveReceipt(const sync_model::TrustedActivationMountReceipt& receipt,
                              const std::string& planDigest) override;
    std::optional<sync_model::TrustedActivationMountReceipt> loadActiveReceipt(const std::string& planDigest) override;
    void clearActiveReceipt(const std::string& planDigest) override;

private:
    struct ArmedFailure {
        std::exception_ptr error;
        std::size_t remaining = 0;
    };

    void enter(ActivationStoreCall call);
    // Throws the failure armed with failAfterEffect, if any.
    void leave(ActivationStoreCall call);
    static void throwArmed(std::map<ActivationStoreCall, ArmedFailure>& armed, ActivationStoreCall call);
    std::optional<sync_model::TrustedActivationMountReceipt> boundReceipt(const std::string& planDigest) const;

    std::map<ActivationStoreCall, ArmedFailure> failures_;
    std::map<ActivationStoreCall, ArmedFailure> lateFailures_;
    bool insideLock_ = false;
};

}  // namespace orvel::test_support::activation_admin
