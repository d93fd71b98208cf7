#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelFileProviderUI/FileProviderUIPreparedState.hpp"
#include "OrvelFileProviderUI/FileProviderUIResolutionError.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/Presentation/ItemConflict.hpp"
#include "Platform/FileProvider/ActionExtension/ActionControllerClasses.hpp"
#include "Platform/FileProvider/ActionExtension/ActionViewController.hpp"

namespace orvel::orvel_file_provider_ui {

// The fixed texts of the action's sheet.
struct FileProviderUICopy {
    FileProviderUICopy() = delete;

    static constexpr std::string_view conflictResolutionUnavailable = "Conflict Resolution Unavailable";
    static constexpr std::string_view finderActionUnavailable = "Finder Action Unavailable";
    static constexpr std::string_view close = "Close";
    static constexpr std::string_view selectedItemPrefix = "Selected item: ";

    // The product name followed by " cannot safely resolve this Finder
    // action yet. ..."; made once per process, on first use, and kept.
    static const std::string& unavailableDetail();
    // "Select exactly one " + the product name + " file to resolve a
    // conflict."; the product name read afresh.
    static std::string selectExactlyOne();
    // "Unsupported Finder action: " + the identifier as given + ".".
    static std::string unsupportedAction(std::string_view actionIdentifier);
};

// Where the worker's socket is, asked once per controller made by the host;
// none when the process has no location for it.
using WorkerSocketURL = std::function<std::optional<std::filesystem::path>()>;

// The controller of the drive's one action, conflict resolution. It prepares
// a sheet for the chosen action and items, which tells that resolution is not
// available, and completes the request when the sheet's Close is pressed. It
// owns a content client on the worker's socket but sends nothing through it.
// Main thread only.
class OrvelConflictResolveViewController final : public platform::file_provider::ActionViewController {
public:
    // The class name the host creates the controller by.
    static constexpr std::string_view className = "OrvelFileProviderUIStub";
    // The one action it serves, compared exactly.
    static constexpr std::string_view resolveConflictActionIdentifier = "com.vorne.orvel.action.resolve-conflict";
    // The content client's socket when the process has no worker socket: a
    // path below a device, which cannot exist.
    static constexpr std::string_view noControlGroupSocketPath = "/dev/null/orvel-no-control-group.sock";
    // Seconds per request of the content client.
    static constexpr double contentRequestTimeout = 30;

    // With the given content client, no conflict and the default state (the
    // title "Conflict Resolution Unavailable", the unavailable detail, no
    // item); no request context until one is set.
    explicit OrvelConflictResolveViewController(std::shared_ptr<sync_model::ContentClient> content);

    // The controller the host decodes: no conflict, the default state and a
    // ContentSocketClient on the worker's socket (`socketURL`'s path, else
    // noControlGroupSocketPath) with a 30-second request timeout, in the
    // coder's request context. None when the coder carries no context.
    static std::unique_ptr<OrvelConflictResolveViewController> decode(
        const platform::file_provider::ActionControllerCoder& coder, const WorkerSocketURL& socketURL);

    // Registers the host's factory, decode with `socketURL`, under className.
    static bool registerClass(platform::file_provider::ActionControllerClasses& classes, WorkerSocketURL socketURL);
    // DaemonIPCGroup's worker socket as this process finds it: its
    // environment, the bundle information and entitlements beside its
    // executable and the group containers of its home folder (none without
    // a home folder).
    static std::optional<std::filesystem::path> processWorkerSocketURL();

    const std::shared_ptr<sync_model::ContentClient>& content() const noexcept { return content_; }
    const FileProviderUIPreparedState& preparedState() const noexcept { return preparedState_; }

    // Chooses the state for the action and its items and shows its sheet in
    // place of any earlier one:
    //   the resolve action with exactly one item: the title "Conflict
    //     Resolution Unavailable", the unavailable detail and that item;
    //   the resolve action with none or several: the same title and "Select
    //     exactly one <product> file to resolve a conflict.", no item;
    //   any other action (letter case counts): "Finder Action Unavailable"
    //     and "Unsupported Finder action: <identifier>.", no item.
    // Never reports an error to the host. Forgets any conflict.
    void prepare(const std::string& actionIdentifier, const std::vector<std::string>& itemIdentifiers) override;

    // Refuses to apply `option`: without a conflict (always, since none is
    // ever given) conflictDataUnavailable with the unavailable detail; with
    // one, none when the option has no action on it, else
    // authorizedHistoricalApplicationUnavailable for the action's item and
    // version. Throws FileProviderUIResolutionError.
    std::optional<sync_model::ConflictResolutionAction> commit(const sync_model::ConflictResolutionOption& option);

    // The sheet's Close: completes the request without an error, whatever
    // the state (nothing happens without a context).
    void closeAction();

protected:
    // The sheet of the current state.
    void loadView() override;

private:
    OrvelConflictResolveViewController(const platform::file_provider::ActionControllerCoder& coder,
                                       std::shared_ptr<sync_model::ContentClient> content);
    static FileProviderUIPreparedState defaultState();
    void installSheet();

    std::shared_ptr<sync_model::ContentClient> content_;
    std::optional<sync_model::ItemConflict> conflict_;
    FileProviderUIPreparedState preparedState_;
};

}  // namespace orvel::orvel_file_provider_ui
