/*
 * Leads a Drive folder from a recovery phrase to encryption. A preparation sends the phrase to the
 * worker and gets back the phrase to show, its kit and a scope; once the user has confirmed the
 * words and the kit is there, provisioning encrypts the scope. `preparedScopeId_` links these
 * stages: it is set by a successful preparation, required for provisioning, and emptied before the
 * scope is given back. Posted operations change state on the main executor and wait for the worker
 * on the call executor, while the methods that do not post must be called on the main thread.
 */
#include "OrvelSyncModel/Recovery/EncryptDriveFlow.hpp"

#include <algorithm>
#include <stdexcept>

#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/Recovery/RandomSourceRecoveryGenerator.hpp"
#include "OrvelSyncModel/Recovery/RecoveryChallenge.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPhrase.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {

namespace {

// Calls that return nothing report an empty value.
struct EncryptDriveCallDone {};

}  // namespace

std::shared_ptr<EncryptDriveFlow> EncryptDriveFlow::create(std::string path, std::shared_ptr<DaemonClient> client,
                                                           PhraseGenerator phraseGenerator,
                                                           ChallengePicker challengePicker,
                                                           std::shared_ptr<MainExecutor> mainExecutor,
                                                           std::shared_ptr<BackgroundExecutor> callExecutor) {
    if (!client || !phraseGenerator || !challengePicker || !mainExecutor || !callExecutor) {
        throw std::invalid_argument("the encrypt-drive flow needs a client, a generator, a picker and both executors");
    }
    // The generator runs on the calling thread, and an exception from it leaves `create`. It is
    // called before the argument list below moves it away, as the order in which arguments are
    // evaluated is not fixed.
    std::string initialPhrase = phraseGenerator();
    return std::shared_ptr<EncryptDriveFlow>(new EncryptDriveFlow(
        std::move(path), std::move(client), std::move(phraseGenerator), std::move(challengePicker),
        std::move(mainExecutor), std::move(callExecutor), std::move(initialPhrase)));
}

EncryptDriveFlow::PhraseGenerator EncryptDriveFlow::phraseGenerator(
    std::shared_ptr<platform::crypto::RandomSource> source) {
    if (!source) throw std::invalid_argument("a phrase generator needs a random source");
    // The closure shares ownership of the source, so it stays usable for as long as the flow keeps
    // the generator.
    return [source = std::move(source)] { return RecoveryPhrase::generate(*source); };
}

EncryptDriveFlow::ChallengePicker EncryptDriveFlow::challengePicker(
    std::shared_ptr<platform::crypto::RandomSource> source) {
    if (!source) throw std::invalid_argument("a challenge picker needs a random source");
    return [source = std::move(source)](std::int64_t count) {
        // The adapter refers to the source and lives for one pick; the closure's own share keeps
        // the source alive meanwhile.
        RandomSourceRecoveryGenerator generator(*source);
        return RecoveryChallenge::pick(count, generator);
    };
}

// The first confirmation asks for the fixed positions 1 and 2 and does not use the picker; a
// preparation replaces it with picked ones. `initialPhrase` is copied, not moved, because the
// confirmation is built from it too.
EncryptDriveFlow::EncryptDriveFlow(std::string path, std::shared_ptr<DaemonClient> client,
                                   PhraseGenerator phraseGenerator, ChallengePicker challengePicker,
                                   std::shared_ptr<MainExecutor> mainExecutor,
                                   std::shared_ptr<BackgroundExecutor> callExecutor, std::string initialPhrase)
    : step_(EncryptDriveStep::intro()),
      recoveryPhrase_(initialPhrase),
      kit_(std::nullopt),
      customPhraseMode_(false),
      confirmation_(RecoveryConfirmation(RecoveryPassphrase::words(initialPhrase), 1, 2)),
      saveNotice_(std::nullopt),
      clipboard_(RecoveryClipboardWatch{}),
      path_(std::move(path)),
      client_(std::move(client)),
      phraseGenerator_(std::move(phraseGenerator)),
      challengePicker_(std::move(challengePicker)),
      mainExecutor_(std::move(mainExecutor)),
      callExecutor_(std::move(callExecutor)) {}

// Confirmed words alone are not enough: preparing or changing the phrase empties the kit, which
// closes this gate until the worker has answered with a new one.
bool EncryptDriveFlow::canContinueFromRecovery() const {
    return confirmation_.value().isComplete() && kit_.value().has_value();
}

// MARK: plumbing

void EncryptDriveFlow::finish(const Completion& done) {
    if (done) done();
}

void EncryptDriveFlow::onMain(std::function<void(EncryptDriveFlow&)> operation) {
    postToOwnerOnMain<EncryptDriveFlow>(*mainExecutor_, weak_from_this(), std::move(operation));
}

template <class R>
void EncryptDriveFlow::await(std::function<R()> call, std::function<void(EncryptDriveFlow&, CallOutcome<R>)> then) {
    // `then` is a member-style continuation: it is handed the flow again on the main executor, so
    // it needs no captured `this` that could dangle.
    callThenApplyOnMain<EncryptDriveFlow, R>(*callExecutor_, mainExecutor_, weak_from_this(), std::move(call), std::move(then));
}

// A folder that is not empty gets its own step, because `resetAndPrepare` accepts that step alone
// as its starting point. Other errors become `failed` with a user text. `error` must not be null.
EncryptDriveStep EncryptDriveFlow::failureStep(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DaemonProtocolError& e) {
        if (e.errorCase() == DaemonProtocolError::Case::repoNotEmpty) return EncryptDriveStep::repoNotEmpty();
    } catch (...) {
    }
    return EncryptDriveStep::failed(DaemonErrorMessage::describe(error));
}

RecoveryConfirmation EncryptDriveFlow::newConfirmation(const std::string& phrase) const {
    auto words = RecoveryPassphrase::words(phrase);
    // The picker is asked for at least two positions, even for a short phrase: 0 or 1 words give a
    // count of 2, and 12 words give 12.
    const auto count = std::max<std::int64_t>(static_cast<std::int64_t>(words.size()), 2);
    const auto [first, second] = challengePicker_(count);
    return RecoveryConfirmation(std::move(words), first, second);
}

// MARK: preparation

void EncryptDriveFlow::begin(Completion done) {
    onMain([done = std::move(done)](EncryptDriveFlow& self) {
        // The mode is cleared before `prepare`, since the request derives `canonical` or `exact`
        // from it later.
        self.customPhraseMode_.set(false);
        self.saveNotice_.set(std::nullopt);
        self.prepare(self.phraseGenerator_(), done);
    });
}

void EncryptDriveFlow::prepareCustom(Completion done) {
    onMain([done = std::move(done)](EncryptDriveFlow& self) {
        // A blank phrase leaves mode, step and kit as they were; the completion still runs.
        if (trimWhitespaceAndNewlines(self.recoveryPhrase_.value()).empty()) return finish(done);
        self.customPhraseMode_.set(true);
        self.prepare(self.recoveryPhrase_.value(), done);
    });
}

// Must run on the main executor. It resets the visible state at once, then requests the
// preparation, after giving back a scope that an earlier one left. With no such scope the request
// goes out directly.
void EncryptDriveFlow::prepare(std::string phrase, Completion done) {
    recoveryPhrase_.set(phrase);
    // Without a kit `canContinueFromRecovery` is false, so the old kit cannot be used to provision
    // while the new phrase is being prepared.
    kit_.set(std::nullopt);
    confirmation_.set(newConfirmation(phrase));
    step_.set(EncryptDriveStep::provisioning());
    if (!preparedScopeId_) return requestPreparation(std::move(phrase), std::move(done));
    // The identifier is taken out before the call starts. A second preparation or a discard
    // arriving during the wait then finds nothing to give back, and the scope is not discarded
    // twice.
    const std::string scopeId = std::move(*preparedScopeId_);
    preparedScopeId_.reset();
    // A scope that cannot be given back stays with the worker; the new
    // preparation goes on regardless.
    await<EncryptDriveCallDone>(
        [client = client_, path = path_, scopeId] {
            client->discardRecovery(path, scopeId);
            return EncryptDriveCallDone{};
        },
        [phrase = std::move(phrase), done = std::move(done)](EncryptDriveFlow& self,
                                                             CallOutcome<EncryptDriveCallDone>) {
            self.requestPreparation(phrase, done);
        });
}

void EncryptDriveFlow::requestPreparation(std::string phrase, Completion done) {
    // The mode is read now, after any give-back.
    const auto mode = customPhraseMode_.value() ? RecoveryPhraseMode::exact : RecoveryPhraseMode::canonical;
    await<RecoveryPrepareResult>(
        [client = client_, path = path_, phrase = std::move(phrase), mode] {
            return client->prepareRecovery(path, phrase, mode);
        },
        [done = std::move(done)](EncryptDriveFlow& self, CallOutcome<RecoveryPrepareResult> outcome) {
            if (!outcome.value) {
                // The kit stays empty after a refusal, so provisioning remains closed until a
                // preparation succeeds.
                self.step_.set(failureStep(outcome.error));
                return finish(done);
            }
            RecoveryPrepareResult& prepared = *outcome.value;
            // Of overlapping preparations the last answer is shown: a scope
            // an earlier one left is given back rather than forgotten.
            if (self.preparedScopeId_ && *self.preparedScopeId_ != prepared.scopeId) self.discardPrepared({}, true);
            // From here on the worker's phrase counts, not the one sent: it is what is shown,
            // confirmed and later passed to `provisionScope`.
            self.recoveryPhrase_.set(prepared.phrase);
            self.kit_.set(std::move(prepared.kit));
            self.preparedScopeId_ = std::move(prepared.scopeId);
            // Built from the worker's phrase, so the words asked for match those shown. Anything
            // typed into the earlier confirmation is dropped.
            self.confirmation_.set(self.newConfirmation(prepared.phrase));
            // The step changes last, so an observer of `recoveryKey` finds phrase, kit and
            // confirmation already in place.
            self.step_.set(EncryptDriveStep::recoveryKey());
            finish(done);
        });
}

// Takes effect immediately on the calling thread and contacts no worker. A scope prepared earlier
// stays recorded, but with the kit gone it cannot be provisioned; the next `prepare` gives it
// back.
void EncryptDriveFlow::useCustomPhrase(const std::string& phrase) {
    customPhraseMode_.set(true);
    recoveryPhrase_.set(phrase);
    kit_.set(std::nullopt);
    saveNotice_.set(std::nullopt);
    confirmation_.set(newConfirmation(phrase));
}

// MARK: provisioning

void EncryptDriveFlow::provision(Completion done) {
    onMain([done = std::move(done)](EncryptDriveFlow& self) {
        // A scope given back has no sealed recovery copy left for the kit the
        // user holds: the Drive is never encrypted without one.
        // A second request made before the first one's step showed (a double
        // press) would provision the scope twice, and the refusal of the
        // second could end the flow in `failed` over a Drive now encrypted.
        if (!self.canContinueFromRecovery() || !self.preparedScopeId_ || self.provisioningUnderWay()) {
            return finish(done);
        }
        self.runProvision(done);
    });
}

// Callers check the conditions first. Setting the step before the call starts is what makes
// `provisioningUnderWay` turn away a second request. The phrase is copied now, so a later change
// of the field does not alter what is sent.
void EncryptDriveFlow::runProvision(Completion done) {
    step_.set(EncryptDriveStep::provisioning());
    await<ProvisionResult>(
        [client = client_, path = path_, phrase = recoveryPhrase_.value()] {
            return client->provisionScope(path, phrase);
        },
        [done = std::move(done)](EncryptDriveFlow& self, CallOutcome<ProvisionResult> outcome) {
            // The scope identifier and the kit are kept after a failure, so `provision` can be
            // tried again without a new preparation.
            self.step_.set(outcome.value ? EncryptDriveStep::done(outcome.value->scopeId)
                                         : failureStep(outcome.error));
            finish(done);
        });
}

// Runs `reset` on the call executor and, if it succeeds, `then` on the main executor. `then` takes
// over `done` and must see that it is called; after a failed reset `done` is called here and
// `then` is skipped.
void EncryptDriveFlow::runReset(ResetOperation reset, Completion done,
                                std::function<void(EncryptDriveFlow&, Completion)> then) {
    step_.set(EncryptDriveStep::provisioning());
    await<EncryptDriveCallDone>(
        [reset = std::move(reset)] {
            // An exception is the way for a reset to report failure; a normal return counts as
            // success.
            reset();
            return EncryptDriveCallDone{};
        },
        [done = std::move(done), then = std::move(then)](EncryptDriveFlow& flow,
                                                         CallOutcome<EncryptDriveCallDone> outcome) {
            if (!outcome.value) {
                flow.step_.set(EncryptDriveStep::failed(std::string(Texts::resetFailedPrefix) +
                                                        DaemonErrorMessage::describe(outcome.error)));
                return finish(done);
            }
            then(flow, done);
        });
}

void EncryptDriveFlow::resetAndRetry(ResetOperation reset, Completion done) {
    onMain([reset = std::move(reset), done = std::move(done)](EncryptDriveFlow& self) {
        // Emptying the drive is only for a phrase whose kit the user holds
        // and has confirmed, with a scope prepared for it.
        // Nor twice at once: the folder would be emptied twice and the scope
        // provisioned twice.
        if (!self.canContinueFromRecovery() || !self.preparedScopeId_ || !reset || self.provisioningUnderWay()) {
            return finish(done);
        }
        // The step is already `provisioning` when `runProvision` sets it again, so observers hear
        // that value twice in one retry.
        self.runReset(reset, done, [](EncryptDriveFlow& flow, Completion then) { flow.runProvision(then); });
    });
}

void EncryptDriveFlow::resetAndPrepare(ResetOperation reset, Completion done) {
    onMain([reset = std::move(reset), done = std::move(done)](EncryptDriveFlow& self) {
        // Only where the worker refused to prepare for a folder that is not
        // empty: no kit exists yet, so there is nothing to provision.
        if (self.step_.value().kind != EncryptDriveStep::Case::repoNotEmpty || self.kit_.value() || !reset) {
            return finish(done);
        }
        self.runReset(reset, done, [](EncryptDriveFlow& flow, Completion then) {
            // A typed phrase survives the reset, while a blank one does not: custom mode with "
            // " counts as not typed, so the mode returns to false and a generated phrase is
            // prepared as in `begin`.
            const bool typed = flow.customPhraseMode_.value() &&
                               !trimWhitespaceAndNewlines(flow.recoveryPhrase_.value()).empty();
            if (!typed) {
                flow.customPhraseMode_.set(false);
                flow.saveNotice_.set(std::nullopt);
            }
            // `prepare` receives its own copy of the phrase, as its first act is to write the
            // field that the phrase was read from.
            flow.prepare(typed ? flow.recoveryPhrase_.value() : flow.phraseGenerator_(), std::move(then));
        });
    });
}

void EncryptDriveFlow::discardIfUnprovisioned(Completion done) {
    onMain([done = std::move(done)](EncryptDriveFlow& self) { self.discardPrepared(done); });
}

// Skips the posting, so the scope is taken out before this returns. It must be called on the main
// thread. The worker call still goes ahead if the flow is released right after.
void EncryptDriveFlow::discardIfUnprovisionedNow() { discardPrepared({}); }

// Also true while a preparation or a reset is awaited, as these show the same step; provisioning
// is refused during them too.
bool EncryptDriveFlow::provisioningUnderWay() const {
    return step_.value().kind == EncryptDriveStep::Case::provisioning;
}

// Gives the prepared scope back to the worker. By default it keeps the scope while the step is
// `provisioning` or `done`, since it may be in use by then. `whateverTheStep` lifts that for
// overlapping preparations, where the step is still `provisioning` although the older scope is no
// longer wanted.
void EncryptDriveFlow::discardPrepared(Completion done, bool whateverTheStep) {
    const auto kind = step_.value().kind;
    const bool keep = kind == EncryptDriveStep::Case::done || kind == EncryptDriveStep::Case::provisioning;
    // With nothing to give back the completion runs at once, so calling this repeatedly does no
    // harm.
    if ((keep && !whateverTheStep) || !preparedScopeId_) return finish(done);
    const std::string scopeId = std::move(*preparedScopeId_);
    preparedScopeId_.reset();
    // The call holds what it sends, not the flow.
    await<EncryptDriveCallDone>(
        [client = client_, path = path_, scopeId] {
            client->discardRecovery(path, scopeId);
            return EncryptDriveCallDone{};
        },
        [done](EncryptDriveFlow&, CallOutcome<EncryptDriveCallDone>) { finish(done); });
}

// MARK: keeping the kit

void EncryptDriveFlow::saveToPasswords(std::shared_ptr<RecoveryKeyStoring> store,
                                       std::optional<std::string> accountID, SaveCompletion done) {
    onMain([store = std::move(store), accountID = std::move(accountID),
            done = std::move(done)](EncryptDriveFlow& self) {
        // A null error means that no failure occurred. The handler may be empty, so it is tested
        // here once for all the exits below.
        const auto report = [done](std::exception_ptr error) {
            if (done) done(std::move(error));
        };
        // Having no kit is reported like success, with a null error, but no save notice is set.
        if (!self.kit_.value()) return report(nullptr);
        if (!store) return report(std::make_exception_ptr(std::invalid_argument("no recovery key store")));
        // The account comes from the identifier and the path together; whether the path was used
        // is passed on, because the label depends on it.
        const auto account = RecoveryKeychainRequest::account(accountID, self.path_);
        const std::string label =
            RecoveryKeychainRequest::label(account.account, account.usedDrivePath, Brand::productName());
        // The kit is copied on the main executor, so what is saved is the kit of this moment even
        // if a new preparation replaces it during the call.
        self.await<EncryptDriveCallDone>(
            [store, account = account.account, label, secret = *self.kit_.value()] {
                store->save(account, label, secret);
                return EncryptDriveCallDone{};
            },
            [report](EncryptDriveFlow& flow, CallOutcome<EncryptDriveCallDone> outcome) {
                // The error goes to the caller and the notice stays unchanged; a text for the user
                // can be set through `noteSaveFailed`.
                if (!outcome.value) return report(outcome.error);
                flow.saveNotice_.set(std::string(Texts::savedKey));
                report(nullptr);
            });
    });
}

// This and `noteSaveFailed` write the field directly, without posting, so they belong on the main
// thread.
void EncryptDriveFlow::noteKitSavedToFile() { saveNotice_.set(std::string(Texts::savedKit)); }

void EncryptDriveFlow::noteSaveFailed(std::string message) { saveNotice_.set(std::move(message)); }

// MARK: confirmation and clipboard

void EncryptDriveFlow::setConfirmationFirst(std::string_view text, bool pasted) {
    // `modify` runs the change before it returns, so capturing by reference is sound and `text`
    // need not outlive this call. Observers are told even if the text is the same.
    confirmation_.modify([&](RecoveryConfirmation& confirmation) { confirmation.setFirst(text, pasted); });
}

void EncryptDriveFlow::setConfirmationSecond(std::string_view text, bool pasted) {
    confirmation_.modify([&](RecoveryConfirmation& confirmation) { confirmation.setSecond(text, pasted); });
}

// Returns the number the watch gives this copy; the caller keeps it and passes it to
// `clipboardShouldClear` later.
std::int64_t EncryptDriveFlow::noteClipboardCopied(std::int64_t changeCount) {
    std::int64_t generation = 0;
    // `modify` applies the change exactly once, whether or not it works on a copy, so `generation`
    // is filled in when it returns.
    clipboard_.modify([&](RecoveryClipboardWatch& watch) { generation = watch.copied(changeCount); });
    return generation;
}

// Asking goes through `modify`, so it is not a silent query: each call writes the watch back and
// announces the field, whatever the answer.
bool EncryptDriveFlow::clipboardShouldClear(std::int64_t generation, std::int64_t currentChangeCount) {
    bool clear = false;
    clipboard_.modify([&](RecoveryClipboardWatch& watch) { clear = watch.shouldClear(generation, currentChangeCount); });
    return clear;
}

}  // namespace orvel::sync_model
