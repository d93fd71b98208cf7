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
#include "OrvelSyncModel/Recovery/RecoverDriveStep.hpp"
#include "OrvelSyncModel/Recovery/RecoveryKeyStoring.hpp"

namespace orvel::sync_model {

// The state behind recovering an encrypted Drive's key on this Mac from
// recovery material (the recovery kit text or the phrase, typed, pasted, read
// from a QR image or filled from the keychain). One flow per recovery view.
// Every operation runs on the main executor (it may be called from any
// thread; it posts itself there), blocking calls (the worker, the key store)
// run on the call executor and their outcome is applied back on the main
// executor, so the published fields change only there. Nothing throws: a
// failure ends in `step` or `notice`. The material is never logged.
class RecoverDriveFlow final : public std::enable_shared_from_this<RecoverDriveFlow> {
public:
    // Runs on the main executor once an operation has ended.
    using Completion = std::function<void()>;

    // The texts the flow shows.
    struct Texts {
        Texts() = delete;
        static constexpr std::string_view passwordsFailed = "Passwords couldn\u2019t open the recovery key.";
        static constexpr std::string_view filledFromPasswords = "Filled from Passwords. Nothing left this Mac.";
        static constexpr std::string_view passwordsHasNoKey = "Passwords has no recovery key for this account.";
    };

    // A flow for the Drive folder at `path`, in its initial state (`enter`,
    // no material, no notice). All three collaborators must be given.
    static std::shared_ptr<RecoverDriveFlow> create(std::string path, std::shared_ptr<DaemonClient> client,
                                                    std::shared_ptr<MainExecutor> mainExecutor,
                                                    std::shared_ptr<BackgroundExecutor> callExecutor);

    RecoverDriveFlow(const RecoverDriveFlow&) = delete;
    RecoverDriveFlow& operator=(const RecoverDriveFlow&) = delete;

    // Published fields: read them, and subscribe to them, on the main thread.
    // The recovery material (a secret).
    const Published<std::string>& material() const noexcept { return material_; }
    const Published<RecoverDriveStep>& step() const noexcept { return step_; }
    // A one-line message under the field; set only by `fillFromPasswords`
    // and `note`, never cleared.
    const Published<std::optional<std::string>>& notice() const noexcept { return notice_; }

    // Whether the material, trimmed of white space and line breaks, has any
    // text. Main thread.
    bool canRecover() const;

    // Operations: each posts itself to the main executor and calls `done`
    // there when it has ended.
    // The application's write of the material (text field, QR reader).
    void setMaterial(std::string material, Completion done = {});
    // Fills the material from the store's item for the account: the account
    // identifier trimmed when any text is left, otherwise the Drive path.
    void fillFromPasswords(std::shared_ptr<RecoveryKeyStoring> store, std::optional<std::string> accountID,
                           Completion done = {});
    // Back to `enter`; the notice is kept.
    void editAgain(Completion done = {});
    // Shows the application's own message.
    void note(std::string text, Completion done = {});
    // Sends the trimmed material to the worker; blank material does nothing.
    // Ends in `done` with the scope identifier or `failed` with the user
    // text, and empties the material either way.
    void recover(Completion done = {});

private:
    RecoverDriveFlow(std::string path, std::shared_ptr<DaemonClient> client, std::shared_ptr<MainExecutor> mainExecutor,
                     std::shared_ptr<BackgroundExecutor> callExecutor);

    template <class R>
    using CallOutcome = sync_model::CallOutcome<R>;

    // Runs `call` on the call executor, then `then` with its outcome on the
    // main executor (unless the flow is gone by then).
    template <class R>
    void await(std::function<R()> call, std::function<void(RecoverDriveFlow&, CallOutcome<R>)> then);
    void onMain(std::function<void(RecoverDriveFlow&)> operation);
    static void complete(const Completion& done);

    std::string path_;
    std::shared_ptr<DaemonClient> client_;
    std::shared_ptr<MainExecutor> mainExecutor_;
    std::shared_ptr<BackgroundExecutor> callExecutor_;

    Published<std::string> material_;
    Published<RecoverDriveStep> step_{RecoverDriveStep::enter()};
    Published<std::optional<std::string>> notice_;
};

}  // namespace orvel::sync_model
