/*
 * Carries recovery material from the user or a key store to the worker and publishes how that
 * went. Each operation hops to the main executor, where it reads or sets the published fields; the
 * two that block copy what they need, run the call on the other executor and apply its outcome
 * back on the main one. Completions run last, so they see the final state.
 */
#include "OrvelSyncModel/Recovery/RecoverDriveFlow.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeychainRequest.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {

std::shared_ptr<RecoverDriveFlow> RecoverDriveFlow::create(std::string path, std::shared_ptr<DaemonClient> client,
                                                           std::shared_ptr<MainExecutor> mainExecutor,
                                                           std::shared_ptr<BackgroundExecutor> callExecutor) {
    // Checked once here, so the operations use all three without testing them again.
    if (!client || !mainExecutor || !callExecutor) {
        throw std::invalid_argument("the recover-drive flow needs a worker client and both executors");
    }
    // The constructor is private, which rules out make_shared; shared ownership is required
    // because weak_from_this yields an empty pointer without it.
    return std::shared_ptr<RecoverDriveFlow>(
        new RecoverDriveFlow(std::move(path), std::move(client), std::move(mainExecutor), std::move(callExecutor)));
}

RecoverDriveFlow::RecoverDriveFlow(std::string path, std::shared_ptr<DaemonClient> client,
                                   std::shared_ptr<MainExecutor> mainExecutor,
                                   std::shared_ptr<BackgroundExecutor> callExecutor)
    : path_(std::move(path)),
      client_(std::move(client)),
      mainExecutor_(std::move(mainExecutor)),
      callExecutor_(std::move(callExecutor)) {}

// Trims just as recover does, so true here means recover would send something for the same
// material.
bool RecoverDriveFlow::canRecover() const { return !trimWhitespaceAndNewlines(material_.value()).empty(); }

// MARK: plumbing

void RecoverDriveFlow::complete(const Completion& done) {
    if (done) done();
}

void RecoverDriveFlow::onMain(std::function<void(RecoverDriveFlow&)> operation) {
    postToOwnerOnMain<RecoverDriveFlow>(*mainExecutor_, weak_from_this(), std::move(operation));
}

template <class R>
void RecoverDriveFlow::await(std::function<R()> call, std::function<void(RecoverDriveFlow&, CallOutcome<R>)> then) {
    // The flow is passed weakly, so a slow call does not keep it alive; if it is gone when the
    // call ends, neither the outcome nor the completion inside `then` is applied.
    callThenApplyOnMain<RecoverDriveFlow, R>(*callExecutor_, mainExecutor_, weak_from_this(), std::move(call), std::move(then));
}

// MARK: operations

void RecoverDriveFlow::setMaterial(std::string material, Completion done) {
    onMain([material = std::move(material), done = std::move(done)](RecoverDriveFlow& self) {
        self.material_.set(material);
        complete(done);
    });
}

void RecoverDriveFlow::fillFromPasswords(std::shared_ptr<RecoveryKeyStoring> store,
                                         std::optional<std::string> accountID, Completion done) {
    onMain([store = std::move(store), accountID = std::move(accountID), done = std::move(done)](RecoverDriveFlow& self) {
        // Worked out on the main executor, so the background call holds its own copy of the
        // account and never touches the flow.
        const std::string account = RecoveryKeychainRequest::account(accountID, self.path_).account;
        self.await<std::optional<std::string>>(
            [store, account] {
                // Thrown inside the call, a null store takes the same route as a failing one and
                // ends in the passwordsFailed notice.
                if (!store) throw std::invalid_argument("no recovery key store");
                return store->load(account);
            },
            [done](RecoverDriveFlow& flow, CallOutcome<std::optional<std::string>> outcome) {
                // Two optionals are nested: the outer one is empty when the call failed, the inner
                // one when the store has no item. An empty stored secret counts as no key, and
                // only a found key replaces the material.
                if (!outcome.value) {
                    flow.notice_.set(std::string(Texts::passwordsFailed));
                } else if (*outcome.value && !(*outcome.value)->empty()) {
                    flow.material_.set(std::move(**outcome.value));
                    flow.notice_.set(std::string(Texts::filledFromPasswords));
                } else {
                    flow.notice_.set(std::string(Texts::passwordsHasNoKey));
                }
                complete(done);
            });
    });
}

void RecoverDriveFlow::editAgain(Completion done) {
    onMain([done = std::move(done)](RecoverDriveFlow& self) {
        // Changes only the step; material entered since the last recovery stays.
        self.step_.set(RecoverDriveStep::enter());
        complete(done);
    });
}

void RecoverDriveFlow::note(std::string text, Completion done) {
    onMain([text = std::move(text), done = std::move(done)](RecoverDriveFlow& self) {
        self.notice_.set(text);
        complete(done);
    });
}

void RecoverDriveFlow::recover(Completion done) {
    onMain([done = std::move(done)](RecoverDriveFlow& self) {
        std::string material(trimWhitespaceAndNewlines(self.material_.value()));
        // Blank material still runs the completion, but the step stays as it was and the worker is
        // not asked.
        if (material.empty()) return complete(done);
        self.step_.set(RecoverDriveStep::recovering());
        self.await<RecoveryEnrollResult>(
            [client = self.client_, path = self.path_, material = std::move(material)] {
                return client->recoverScope(path, material);
            },
            [done](RecoverDriveFlow& flow, CallOutcome<RecoveryEnrollResult> outcome) {
                if (outcome.value) {
                    flow.step_.set(RecoverDriveStep::done(outcome.value->scopeId));
                } else {
                    flow.step_.set(RecoverDriveStep::failed(DaemonErrorMessage::describe(outcome.error)));
                }
                // Emptied after a failure too, so the secret does not linger in the published
                // field and another attempt needs it entered again.
                flow.material_.set(std::string());
                complete(done);
            });
    });
}

}  // namespace orvel::sync_model
