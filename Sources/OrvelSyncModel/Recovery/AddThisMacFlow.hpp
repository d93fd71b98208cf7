#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/MainActorCalls.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/Recovery/AddThisMacRole.hpp"
#include "OrvelSyncModel/Recovery/AddThisMacStep.hpp"

namespace orvel::sync_model {

// The state behind adding this Mac to an encrypted Drive by carrying two
// codes by hand: the joining Mac creates a request code, the holder Mac turns
// a pasted request into a grant code, and the joining Mac finishes with the
// pasted grant. The same flow serves both Macs; the codes are opaque and
// never parsed or logged. Every operation runs on the main executor (it may
// be called from any thread; it posts itself there), worker calls run on the
// call executor and their outcome is applied back on the main executor, so
// the published fields change only there. There is no busy step: `step`
// keeps its value while a worker call is awaited. Nothing throws: a failure
// ends in `failed` with a user text.
class AddThisMacFlow final : public std::enable_shared_from_this<AddThisMacFlow> {
public:
    // Runs on the main executor once an operation has ended.
    using Completion = std::function<void()>;

    struct Texts {
        Texts() = delete;
        // A holder Mac whose worker answered "scope_locked".
        static constexpr std::string_view holderLocked = "This Mac has not unlocked the encrypted Drive.";
    };

    // A flow for the Drive folder at `path`, in its initial state. All three
    // collaborators must be given.
    static std::shared_ptr<AddThisMacFlow> create(std::string path, std::shared_ptr<DaemonClient> client,
                                                  std::shared_ptr<MainExecutor> mainExecutor,
                                                  std::shared_ptr<BackgroundExecutor> callExecutor);

    AddThisMacFlow(const AddThisMacFlow&) = delete;
    AddThisMacFlow& operator=(const AddThisMacFlow&) = delete;

    // Published fields: read them, and subscribe to them, on the main thread.
    const Published<AddThisMacRole>& role() const noexcept { return role_; }
    const Published<AddThisMacStep>& step() const noexcept { return step_; }
    // The request code created on this Mac (a secret).
    const Published<std::string>& requestToken() const noexcept { return requestToken_; }
    // The grant code created on this Mac (a secret).
    const Published<std::string>& grantToken() const noexcept { return grantToken_; }
    // The request code pasted on the holder Mac.
    const Published<std::string>& pastedRequestToken() const noexcept { return pastedRequestToken_; }
    // The grant code pasted on the joining Mac.
    const Published<std::string>& pastedGrantToken() const noexcept { return pastedGrantToken_; }

    // The application's writes; each posts itself to the main executor.
    void setRole(AddThisMacRole role, Completion done = {});
    void setPastedRequestToken(std::string code, Completion done = {});
    void setPastedGrantToken(std::string code, Completion done = {});

    // Operations (they do not read `role`): each posts itself to the main
    // executor and calls `done` there when it has ended.
    // Joining Mac: asks the worker for a request code.
    void createRequest(Completion done = {});
    // Holder Mac: turns the trimmed pasted request into a grant code; a blank
    // pasted request does nothing.
    void createGrant(Completion done = {});
    // Joining Mac: finishes with the trimmed pasted grant; a blank pasted
    // grant does nothing.
    void finish(Completion done = {});

private:
    AddThisMacFlow(std::string path, std::shared_ptr<DaemonClient> client, std::shared_ptr<MainExecutor> mainExecutor,
                   std::shared_ptr<BackgroundExecutor> callExecutor);

    template <class R>
    using CallOutcome = sync_model::CallOutcome<R>;

    // Runs `call` with the client on the call executor, then `then` with its
    // outcome on the main executor (unless the flow is gone by then).
    template <class R>
    void await(std::function<R(DaemonClient&)> call, std::function<void(AddThisMacFlow&, CallOutcome<R>)> then);
    void onMain(std::function<void(AddThisMacFlow&)> operation);
    static void complete(const Completion& done);

    std::string path_;
    std::shared_ptr<DaemonClient> client_;
    std::shared_ptr<MainExecutor> mainExecutor_;
    std::shared_ptr<BackgroundExecutor> callExecutor_;

    Published<AddThisMacRole> role_{AddThisMacRole::joining};
    Published<AddThisMacStep> step_{AddThisMacStep::choose()};
    Published<std::string> requestToken_;
    Published<std::string> grantToken_;
    Published<std::string> pastedRequestToken_;
    Published<std::string> pastedGrantToken_;
};

}  // namespace orvel::sync_model
