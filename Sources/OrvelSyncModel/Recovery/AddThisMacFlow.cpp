/*
 * Exchanges the two hand-carried codes that enrol a Mac in an encrypted Drive. Writes and
 * operations post themselves to the main executor; an operation then makes its worker call on the
 * call executor and returns to the main executor to publish the code, if it produced one, and then
 * the step. The published fields are the shared state and need no lock, because they change on the
 * main executor alone. When operations overlap, the outcome applied last decides the step.
 */
#include "OrvelSyncModel/Recovery/AddThisMacFlow.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/TextTrimming.hpp"

namespace orvel::sync_model {

namespace {

// The user text of a failed grant: a holder that has not unlocked the Drive
// gets its own.
std::string grantFailureText(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the concrete type of the error is found. `error` must not be null, so
        // callers come here only with an outcome that has no value.
        std::rethrow_exception(error);
    } catch (const DaemonProtocolError& refusal) {
        if (refusal.errorCase() == DaemonProtocolError::Case::scopeLocked) {
            return std::string(AddThisMacFlow::Texts::holderLocked);
        }
    } catch (...) {
    }
    // Reached by refusals with another case as well as by errors of other types, since both leave
    // the try block without returning.
    return DaemonErrorMessage::describe(error);
}

}  // namespace

std::shared_ptr<AddThisMacFlow> AddThisMacFlow::create(std::string path, std::shared_ptr<DaemonClient> client,
                                                       std::shared_ptr<MainExecutor> mainExecutor,
                                                       std::shared_ptr<BackgroundExecutor> callExecutor) {
    if (!client || !mainExecutor || !callExecutor) {
        throw std::invalid_argument("the add-this-Mac flow needs a worker client and both executors");
    }
    // The constructor is private, so std::make_shared cannot reach it. The flow must be owned by a
    // shared_ptr, because the posting helpers depend on weak_from_this().
    return std::shared_ptr<AddThisMacFlow>(
        new AddThisMacFlow(std::move(path), std::move(client), std::move(mainExecutor), std::move(callExecutor)));
}

AddThisMacFlow::AddThisMacFlow(std::string path, std::shared_ptr<DaemonClient> client,
                               std::shared_ptr<MainExecutor> mainExecutor,
                               std::shared_ptr<BackgroundExecutor> callExecutor)
    : path_(std::move(path)),
      client_(std::move(client)),
      mainExecutor_(std::move(mainExecutor)),
      callExecutor_(std::move(callExecutor)) {}

// MARK: plumbing

void AddThisMacFlow::complete(const Completion& done) {
    if (done) done();
}

// Passes a weak reference, so work waiting in the queue does not keep the flow alive.
void AddThisMacFlow::onMain(std::function<void(AddThisMacFlow&)> operation) {
    postToOwnerOnMain<AddThisMacFlow>(*mainExecutor_, weak_from_this(), std::move(operation));
}

template <class R>
void AddThisMacFlow::await(std::function<R(DaemonClient&)> call,
                           std::function<void(AddThisMacFlow&, CallOutcome<R>)> then) {
    // The call gets its own share of the client and does not touch the flow, so it can run off the
    // main thread and outlive the flow.
    callThenApplyOnMain<AddThisMacFlow, R>(
        *callExecutor_, mainExecutor_, weak_from_this(),
        [client = client_, call = std::move(call)] { return call(*client); }, std::move(then));
}

// MARK: the application's writes

void AddThisMacFlow::setRole(AddThisMacRole role, Completion done) {
    onMain([role, done = std::move(done)](AddThisMacFlow& self) {
        self.role_.set(role);
        complete(done);
    });
}

void AddThisMacFlow::setPastedRequestToken(std::string code, Completion done) {
    onMain([code = std::move(code), done = std::move(done)](AddThisMacFlow& self) {
        self.pastedRequestToken_.set(code);
        complete(done);
    });
}

void AddThisMacFlow::setPastedGrantToken(std::string code, Completion done) {
    onMain([code = std::move(code), done = std::move(done)](AddThisMacFlow& self) {
        self.pastedGrantToken_.set(code);
        complete(done);
    });
}

// MARK: operations

void AddThisMacFlow::createRequest(Completion done) {
    onMain([done = std::move(done)](AddThisMacFlow& self) {
        // The path is copied into the call while still on the main executor; the worker thread
        // reads no member of the flow.
        self.await<EnrollRequestResult>(
            [path = self.path_](DaemonClient& client) { return client.enrollRequest(path); },
            [done](AddThisMacFlow& flow, CallOutcome<EnrollRequestResult> outcome) {
                if (outcome.value) {
                    // The code is stored before the step changes, so an observer reacting to
                    // `requestReady` already finds it. A failure leaves an earlier code in place.
                    flow.requestToken_.set(std::move(outcome.value->requestToken));
                    flow.step_.set(AddThisMacStep::requestReady());
                } else {
                    flow.step_.set(AddThisMacStep::failed(DaemonErrorMessage::describe(outcome.error)));
                }
                complete(done);
            });
    });
}

void AddThisMacFlow::createGrant(Completion done) {
    onMain([done = std::move(done)](AddThisMacFlow& self) {
        // The pasted text is read when the operation runs, not when it was requested. "  abc\n" is
        // sent as "abc", while the published field keeps the text as pasted.
        std::string code(trimWhitespaceAndNewlines(self.pastedRequestToken_.value()));
        // Blank text ends the operation without a worker call or a step change, but the completion
        // still runs.
        if (code.empty()) return complete(done);
        self.await<EnrollDeviceResult>(
            [path = self.path_, code = std::move(code)](DaemonClient& client) {
                return client.enrollDevice(path, code);
            },
            [done](AddThisMacFlow& flow, CallOutcome<EnrollDeviceResult> outcome) {
                if (outcome.value) {
                    flow.grantToken_.set(std::move(outcome.value->grantToken));
                    flow.step_.set(AddThisMacStep::grantReady());
                } else {
                    flow.step_.set(AddThisMacStep::failed(grantFailureText(outcome.error)));
                }
                complete(done);
            });
    });
}

void AddThisMacFlow::finish(Completion done) {
    onMain([done = std::move(done)](AddThisMacFlow& self) {
        // Trimming works on a copy here too, so a stray newline from the clipboard does not reach
        // the worker.
        std::string code(trimWhitespaceAndNewlines(self.pastedGrantToken_.value()));
        if (code.empty()) return complete(done);
        self.await<EnrollFinishResult>(
            [path = self.path_, code = std::move(code)](DaemonClient& client) {
                return client.enrollFinish(path, code);
            },
            [done](AddThisMacFlow& flow, CallOutcome<EnrollFinishResult> outcome) {
                if (outcome.value) {
                    flow.step_.set(AddThisMacStep::finished(outcome.value->scopeId));
                } else {
                    flow.step_.set(AddThisMacStep::failed(DaemonErrorMessage::describe(outcome.error)));
                }
                complete(done);
            });
    });
}

}  // namespace orvel::sync_model
