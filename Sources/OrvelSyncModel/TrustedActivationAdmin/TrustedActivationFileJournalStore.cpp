/*
 * Keeps the journal, the public status and the active receipt as files in one state directory,
 * converting between typed records and stored bytes. The journal is the source and the status is
 * derived from it: persist writes both, and a locked section rebuilds the status before its body
 * runs. The other methods open no exclusive section themselves, so a caller that reads and then
 * writes needs withExclusiveLockRunning around both steps.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFileJournalStore.hpp"

#include <exception>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStoreCoding.hpp"

namespace orvel::sync_model {

namespace {

using Directory = TrustedActivationStateDirectory;

// The state directory's refusals are the administrator's errors of the same case and text.
template <class Operation>
auto asAdminError(Operation&& operation) -> decltype(operation()) {
    // Only the state directory's error type is translated; other exceptions leave as thrown. The
    // caller's body in withExclusiveLockRunning also runs inside such an operation, so a
    // state-file error it throws is translated too.
    try {
        return operation();
    } catch (const TrustedActivationStateFileError& error) {
        switch (error.errorCase()) {
            case TrustedActivationStateFileError::Case::poisoned:
                throw TrustedActivationAdminError::poisoned(error.text());
            case TrustedActivationStateFileError::Case::commandFailed:
                throw TrustedActivationAdminError::commandFailed(error.text());
            case TrustedActivationStateFileError::Case::lockUnavailable:
                throw TrustedActivationAdminError::lockUnavailable();
        }
        throw;
    }
}

}  // namespace

TrustedActivationFileJournalStore::TrustedActivationFileJournalStore(
    Configuration configuration, std::shared_ptr<const platform::system::Clock> clock)
    : directory_(std::move(configuration)), clock_(std::move(clock)) {}

std::shared_ptr<TrustedActivationFileJournalStore> TrustedActivationFileJournalStore::prepareProduction(
    const platform::system::SystemRoots& roots, std::shared_ptr<const platform::system::Clock> clock) {
    Configuration configuration;
    configuration.systemRoot = roots.systemRoot();
    return prepare(std::move(configuration), std::move(clock));
}

std::shared_ptr<TrustedActivationFileJournalStore> TrustedActivationFileJournalStore::prepare(
    Configuration configuration, std::shared_ptr<const platform::system::Clock> clock) {
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<TrustedActivationFileJournalStore> store(
        new TrustedActivationFileJournalStore(std::move(configuration), std::move(clock)));
    // A failure here or in the locked pass below discards the store, so callers only receive one
    // whose directory is prepared and whose status was refreshed.
    asAdminError([&] { store->directory_.prepare(); });
    // Sweeps again under the lock, creates the lock file when missing and
    // brings the status in line with the journal.
    store->withExclusiveLockRunning([] {});
    return store;
}

void TrustedActivationFileJournalStore::withExclusiveLockRunning(const std::function<void()>& body) {
    asAdminError([&] {
        directory_.withExclusiveSection([&] {
            // Comes first, under the lock: if the journal cannot be loaded this throws and the
            // body never starts.
            refreshPublicStatus();
            body();
        });
    });
}

std::optional<TrustedActivationAdminJournal> TrustedActivationFileJournalStore::load() {
    // A missing file gives an empty result, which callers can tell from a damaged journal because
    // that one throws.
    const auto bytes = asAdminError([&] { return directory_.readStateFile(Directory::journalName); });
    if (!bytes) return std::nullopt;
    return TrustedActivationStoreCoding::decodeCanonicalJournal(*bytes);
}

void TrustedActivationFileJournalStore::writeStatus(const TrustedActivationAdminJournal& journal) {
    const auto status = journal.publicStatusJSON(clock_->wallMillis());
    const std::string bytes(status.begin(), status.end());
    asAdminError([&] { directory_.writeStateFile(bytes, Directory::statusName, 0644); });
}

void TrustedActivationFileJournalStore::persist(const TrustedActivationAdminJournal& journal) {
    const std::string bytes = TrustedActivationStoreCoding::encode(journal.encode());
    // The journal goes first. A crash before the status write leaves an outdated status, which the
    // next locked section rebuilds; the reverse order could publish a state the journal never
    // held.
    asAdminError([&] { directory_.writeStateFile(bytes, Directory::journalName, 0600); });
    // Only a crash means something here: a failing status write is injected
    // at the write's own steps.
    (void)directory_.faultAt(TrustedActivationStateStep::statusAfterJournal, Directory::statusName);
    // If this throws, the new journal is already stored, so an error from persist does not mean
    // the journal is unchanged.
    writeStatus(journal);
}

void TrustedActivationFileJournalStore::refreshPublicStatus() {
    std::optional<TrustedActivationAdminJournal> journal;
    try {
        journal = load();
    } catch (const TrustedActivationStateSimulatedCrash&) {
        // A simulated crash has to leave the files as a real one would, so it must be caught ahead
        // of the general handler and its cleanup.
        throw;
    } catch (...) {
        // A damaged journal takes the status with it; the load failure stands
        // unless the removal fails too.
        clearStaleStatus();
        throw;
    }
    // Without a journal there is nothing to derive a status from, so one left behind is removed.
    if (!journal) {
        clearStaleStatus();
        return;
    }
    writeStatus(*journal);
}

void TrustedActivationFileJournalStore::clearStaleStatus() {
    asAdminError([&] {
        directory_.removeStateFile(Directory::statusName, "failed clearing stale activation status",
                                   "failed syncing stale activation status removal");
    });
}

void TrustedActivationFileJournalStore::persistActiveReceipt(const TrustedActivationMountReceipt& receipt,
                                                             const std::string& planDigest) {
    // Compared before anything is written, so a mismatched receipt cannot overwrite the stored
    // one.
    if (receipt.planDigest != planDigest) {
        throw TrustedActivationAdminError::invalidAdmission("active receipt plan binding mismatch");
    }
    const std::string bytes = TrustedActivationStoreCoding::encode(receipt.encode());
    asAdminError([&] { directory_.writeStateFile(bytes, Directory::activeReceiptName, 0600); });
}

std::optional<TrustedActivationMountReceipt> TrustedActivationFileJournalStore::loadActiveReceipt(
    const std::string& planDigest) {
    const auto bytes = asAdminError([&] { return directory_.readStateFile(Directory::activeReceiptName); });
    if (!bytes) return std::nullopt;
    return TrustedActivationStoreCoding::decodeCanonicalActiveReceipt(*bytes, planDigest);
}

void TrustedActivationFileJournalStore::clearActiveReceipt(const std::string& planDigest) {
    // A receipt of another plan, or a damaged one, fails here and stays.
    loadActiveReceipt(planDigest);
    // With no receipt stored, the load above returns empty without throwing, and the removal is
    // still requested.
    asAdminError([&] {
        directory_.removeStateFile(Directory::activeReceiptName, "failed clearing active receipt",
                                   "failed syncing active receipt removal");
    });
}

}  // namespace orvel::sync_model
