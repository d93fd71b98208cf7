#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/MainActorCalls.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Recovery/EncryptDriveStep.hpp"
#include "OrvelSyncModel/Recovery/RecoveryClipboardWatch.hpp"
#include "OrvelSyncModel/Recovery/RecoveryConfirmation.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeyStoring.hpp"
#include "Platform/Crypto/RandomSource.hpp"

namespace orvel::sync_model {

// The state behind turning on encryption for one Drive folder: a recovery
// phrase (generated, or typed by the user) is prepared with the worker, which
// answers with the phrase it will use, the printable recovery kit and a
// scope; the user re-types two words of the phrase and keeps the kit; then
// the worker provisions the encrypted scope. A Drive folder that is not empty
// can be emptied and provisioned again; a prepared scope that will not be
// provisioned can be given back.
//
// The flow lives on the main executor: read and subscribe to its published
// fields, and call its synchronous operations, on the main thread. The
// asynchronous operations post themselves there (they may be called from any
// thread), run blocking worker and keychain calls on the call executor and
// apply the outcome back on the main executor; `done` runs there when an
// operation has ended. Nothing is locked or cancelled: overlapping
// operations all run to their end, and the last writer wins. Worker failures
// end in a published step, never in an exception. The phrase and the kit
// live only in memory and in the worker; they are never logged.
class EncryptDriveFlow final : public std::enable_shared_from_this<EncryptDriveFlow> {
public:
    // A new phrase; called on the main thread.
    using PhraseGenerator = std::function<std::string()>;
    // Two 1-based word positions for a word count; called on the main thread.
    using ChallengePicker = std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t)>;
    // Empties the Drive folder; blocking, throws on failure; runs on the call
    // executor.
    using ResetOperation = std::function<void()>;
    using Completion = std::function<void()>;
    // The outcome of a keychain save: null, or the store's error unchanged.
    using SaveCompletion = std::function<void(std::exception_ptr)>;

    struct Texts {
        Texts() = delete;
        static constexpr std::string_view savedKit = "Saved the recovery kit.";
        static constexpr std::string_view savedKey = "Saved the recovery key.";
        static constexpr std::string_view resetFailedPrefix = "Reset failed: ";
    };

    // A flow in step `intro` with one freshly generated phrase and a
    // confirmation of its words at positions 1 and 2. Call on the main
    // thread. The application passes RecoveryPhrase::generate over the
    // system's secure random source as the generator and
    // RecoveryChallenge::pick over the same source as the picker. Throws
    // std::invalid_argument when anything is missing.
    static std::shared_ptr<EncryptDriveFlow> create(std::string path, std::shared_ptr<DaemonClient> client,
                                                    PhraseGenerator phraseGenerator, ChallengePicker challengePicker,
                                                    std::shared_ptr<MainExecutor> mainExecutor,
                                                    std::shared_ptr<BackgroundExecutor> callExecutor);

    // The generator and the picker the application passes: generated
    // phrases and challenge positions drawn from `source` (the system's
    // secure random source), which the functions keep alive.
    static PhraseGenerator phraseGenerator(std::shared_ptr<platform::crypto::RandomSource> source);
    static ChallengePicker challengePicker(std::shared_ptr<platform::crypto::RandomSource> source);

    EncryptDriveFlow(const EncryptDriveFlow&) = delete;
    EncryptDriveFlow& operator=(const EncryptDriveFlow&) = delete;

    // Published fields.
    const Published<EncryptDriveStep>& step() const noexcept { return step_; }
    const Published<std::string>& recoveryPhrase() const noexcept { return recoveryPhrase_; }
    const Published<std::optional<std::string>>& kit() const noexcept { return kit_; }
    const Published<bool>& customPhraseMode() const noexcept { return customPhraseMode_; }
    const Published<RecoveryConfirmation>& confirmation() const noexcept { return confirmation_; }
    const Published<std::optional<std::string>>& saveNotice() const noexcept { return saveNotice_; }
    const Published<RecoveryClipboardWatch>& clipboard() const noexcept { return clipboard_; }

    // The confirmation is complete and a kit is present.
    bool canContinueFromRecovery() const;

    // Asynchronous operations.

    // Prepares a freshly generated phrase (mode canonical).
    void begin(Completion done = {});
    // Prepares the phrase the user typed (mode exact, sent as typed); a
    // phrase of only white space and line breaks changes nothing.
    void prepareCustom(Completion done = {});
    // Provisions the prepared scope, only when canContinueFromRecovery(), the
    // scope has not been given back and no provisioning is under way (the
    // step is not `provisioning`); otherwise nothing is done.
    void provision(Completion done = {});
    // Empties the Drive folder with `reset`, then provisions. Only with a
    // complete confirmation, a kit and a prepared scope, and not while the
    // step is `provisioning`: otherwise (or without a reset operation)
    // nothing is done at all, so a drive is never emptied for a phrase whose
    // kit the user has not seen and confirmed, nor twice at once.
    void resetAndRetry(ResetOperation reset, Completion done = {});
    // Empties the Drive folder with `reset` after the worker refused to
    // prepare a recovery for it because it is not empty, then prepares
    // again: the phrase the user typed in custom mode (unless it is blank),
    // otherwise a freshly generated one, as begin() does. Only from step
    // `repoNotEmpty` without a kit (a refused provisioning, which has one,
    // goes through resetAndRetry); otherwise, or without a reset operation,
    // nothing is done at all. A failing reset ends in `failed` with "Reset
    // failed: " and the error's text.
    void resetAndPrepare(ResetOperation reset, Completion done = {});
    // Gives back a prepared scope, unless provisioning is under way or done.
    void discardIfUnprovisioned(Completion done = {});
    // Saves the kit in `store` under the trimmed account identifier, or the
    // Drive folder path when that is blank, and notes it. Without a kit it
    // saves nothing and reports success. A store error is reported unchanged
    // and leaves the notice as it was.
    void saveToPasswords(std::shared_ptr<RecoveryKeyStoring> store, std::optional<std::string> accountID,
                         SaveCompletion done = {});

    // Synchronous operations, on the main thread.

    // What discardIfUnprovisioned does, decided now instead of in a later
    // task: for an owner that is letting the flow go. The worker is asked
    // even when the flow is gone before it answers.
    void discardIfUnprovisionedNow();

    // Switches to a phrase the user types, without the worker: the kit and
    // the notice are cleared and a new confirmation is drawn for its words.
    void useCustomPhrase(const std::string& phrase);
    void setConfirmationFirst(std::string_view text, bool pasted);
    void setConfirmationSecond(std::string_view text, bool pasted);
    void noteKitSavedToFile();
    void noteSaveFailed(std::string message);
    // Records a copy of the kit to the clipboard; returns its generation.
    std::int64_t noteClipboardCopied(std::int64_t changeCount);
    // Whether the clear scheduled for `generation` may wipe the clipboard.
    bool clipboardShouldClear(std::int64_t generation, std::int64_t currentChangeCount);

private:
    EncryptDriveFlow(std::string path, std::shared_ptr<DaemonClient> client, PhraseGenerator phraseGenerator,
                     ChallengePicker challengePicker, std::shared_ptr<MainExecutor> mainExecutor,
                     std::shared_ptr<BackgroundExecutor> callExecutor, std::string initialPhrase);

    template <class R>
    using CallOutcome = sync_model::CallOutcome<R>;

    // Runs `call` on the call executor, then `then` with the outcome on the
    // main executor (unless the flow is gone by then).
    template <class R>
    void await(std::function<R()> call, std::function<void(EncryptDriveFlow&, CallOutcome<R>)> then);
    void onMain(std::function<void(EncryptDriveFlow&)> operation);

    RecoveryConfirmation newConfirmation(const std::string& phrase) const;
    void prepare(std::string phrase, Completion done);
    void requestPreparation(std::string phrase, Completion done);
    void runProvision(Completion done);
    // Gives back the prepared scope, if any; unless `whateverTheStep`, not
    // while provisioning runs or once done.
    void discardPrepared(Completion done, bool whateverTheStep = false);
    // The step shows `provisioning`: a preparation, a reset or a
    // provisioning is on its way.
    bool provisioningUnderWay() const;
    // Runs `reset` on the call executor (the step shows `provisioning`),
    // then `then` on the main executor; a failing reset ends in `failed`.
    void runReset(ResetOperation reset, Completion done, std::function<void(EncryptDriveFlow&, Completion)> then);
    // The step a failed worker call ends in.
    static EncryptDriveStep failureStep(const std::exception_ptr& error);
    static void finish(const Completion& done);

    // Published, in this order.
    Published<EncryptDriveStep> step_;
    Published<std::string> recoveryPhrase_;
    Published<std::optional<std::string>> kit_;
    Published<bool> customPhraseMode_;
    Published<RecoveryConfirmation> confirmation_;
    Published<std::optional<std::string>> saveNotice_;
    Published<RecoveryClipboardWatch> clipboard_;

    std::optional<std::string> preparedScopeId_;
    std::string path_;
    std::shared_ptr<DaemonClient> client_;
    PhraseGenerator phraseGenerator_;
    ChallengePicker challengePicker_;
    std::shared_ptr<MainExecutor> mainExecutor_;
    std::shared_ptr<BackgroundExecutor> callExecutor_;
};

}  // namespace orvel::sync_model
