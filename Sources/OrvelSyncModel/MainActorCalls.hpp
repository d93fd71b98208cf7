#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"

namespace orvel::sync_model {

// The plumbing shared by the flows and view models whose state lives on the
// main executor while their blocking calls (worker, keychain, network) run on
// a call executor. The owner is held weakly: work queued for an owner that is
// gone by the time it runs is dropped.

// The outcome of one blocking call, back on the main executor: `value` on
// success, `error` otherwise.
template <class R>
struct CallOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

// Runs `operation` with the owner on the main executor.
template <class Owner>
void postToOwnerOnMain(MainExecutor& mainExecutor, std::weak_ptr<Owner> owner,
                       std::function<void(Owner&)> operation) {
    mainExecutor.post([owner = std::move(owner), operation = std::move(operation)] {
        if (const auto self = owner.lock()) operation(*self);
    });
}

// Runs `call` on the call executor, then `then` with its outcome and the owner
// on the main executor.
template <class Owner, class R>
void callThenApplyOnMain(BackgroundExecutor& callExecutor, std::shared_ptr<MainExecutor> mainExecutor,
                         std::weak_ptr<Owner> owner, std::function<R()> call,
                         std::function<void(Owner&, CallOutcome<R>)> then) {
    callExecutor.post([call = std::move(call), then = std::move(then), owner = std::move(owner),
                       mainExecutor = std::move(mainExecutor)] {
        CallOutcome<R> outcome;
        try {
            outcome.value.emplace(call());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        mainExecutor->post([owner, then, outcome = std::move(outcome)] {
            if (const auto self = owner.lock()) then(*self, outcome);
        });
    });
}

}  // namespace orvel::sync_model
