/*
 * Drives the action's sheet from the host's request to its completion. The registered factory
 * decodes a controller on the worker's socket path; prepare then turns the action and its items
 * into a prepared state, and installSheet builds a fresh view from that state. The view's Close
 * button leads back to closeAction, which completes the request. commit stands apart from this
 * path and ends in an exception or in no action. The rest locates the socket, falling back step by
 * step when parts of the process's surroundings cannot be read.
 */
#include "OrvelFileProviderUI/FileProviderUIStub.hpp"

#include <QWidget>

#include <exception>
#include <system_error>
#include <utility>

#include "OrvelFileProviderUI/ConflictResolveSheet.hpp"
#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"
#include "OrvelSyncModel/UnixTime.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::orvel_file_provider_ui {
namespace {

namespace fp = platform::file_provider;

// Makes an owned string of the string_view constants, as the prepared state and the class registry
// are given strings.
std::string text(std::string_view value) { return std::string(value); }

}  // namespace

// --- Copy ---

const std::string& FileProviderUICopy::unavailableDetail() {
    // Initialised on the first call, which C++ makes thread-safe, so the returned reference stays
    // valid while the process runs.
    static const std::string detail =
        sync_model::Brand::productName() +
        " cannot safely resolve this Finder action yet. Generation-bound hydration is available, but conflict "
        "resolution and restore still require an authorized historical-selection receipt, auto-checkpoint, "
        "conflict CAS, durable application receipt, and verified recovery workflow.";
    return detail;
}

std::string FileProviderUICopy::selectExactlyOne() {
    return "Select exactly one " + sync_model::Brand::productName() + " file to resolve a conflict.";
}

std::string FileProviderUICopy::unsupportedAction(std::string_view actionIdentifier) {
    return "Unsupported Finder action: " + text(actionIdentifier) + ".";
}

// --- Creation ---

OrvelConflictResolveViewController::OrvelConflictResolveViewController(
    std::shared_ptr<sync_model::ContentClient> content)
    : content_(std::move(content)), conflict_(std::nullopt), preparedState_(defaultState()) {}

OrvelConflictResolveViewController::OrvelConflictResolveViewController(const fp::ActionControllerCoder& coder,
                                                                       std::shared_ptr<sync_model::ContentClient> content)
    : fp::ActionViewController(coder), content_(std::move(content)), conflict_(std::nullopt),
      preparedState_(defaultState()) {}

std::unique_ptr<OrvelConflictResolveViewController> OrvelConflictResolveViewController::decode(
    const fp::ActionControllerCoder& coder, const WorkerSocketURL& socketURL) {
    // An empty function counts as no location, just like a function that returns none. The lookup
    // comes before the check of the coder, so it runs even when this call returns null.
    const std::optional<std::filesystem::path> location = socketURL ? socketURL() : std::nullopt;
    const std::string path = location ? location->string() : text(noControlGroupSocketPath);
    auto content = std::make_shared<sync_model::ContentSocketClient>(path, contentRequestTimeout);
    if (!decodable(coder)) return nullptr;
    // The decoding constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<OrvelConflictResolveViewController>(
        new OrvelConflictResolveViewController(coder, std::move(content)));
}

bool OrvelConflictResolveViewController::registerClass(fp::ActionControllerClasses& classes,
                                                       WorkerSocketURL socketURL) {
    // The factory keeps its own copy of socketURL and asks it again for each controller, so a
    // location that changes between two requests is picked up. A null result from decode is passed
    // on as null.
    return classes.add(text(className), [socketURL = std::move(socketURL)](const fp::ActionControllerCoder& coder) {
        return std::unique_ptr<fp::ActionViewController>(decode(coder, socketURL));
    });
}

std::optional<std::filesystem::path> OrvelConflictResolveViewController::processWorkerSocketURL() {
    const auto environment = platform::system::Environment::fromProcess();
    // Offers only the environment's explicit value and leaves the other two sources out, so it
    // depends on neither bundle information nor entitlements.
    const auto explicitOnly = [&] {
        return sync_model::DaemonIPCGroup::resolveSocketURL(
            environment.get(sync_model::DaemonIPCGroup::environmentKey), std::nullopt, std::nullopt);
    };
    try {
        std::error_code error;
        // On Linux this link names the running executable. The error_code overload reports failure
        // through error instead of throwing, and an empty directory is then passed on below.
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        const auto entitlements =
            platform::bundle::Entitlements::fromDirectoryOrEmpty(error ? std::filesystem::path() : executable.parent_path());
        const auto bundle = platform::bundle::MainBundle::info();
        // Kept optional outside the inner try, so that a failure here costs only the group
        // containers and not the bundle information already read.
        std::optional<platform::system::SystemRoots> roots;
        try {
            roots = platform::system::SystemRoots::fromEnvironment(environment);
        } catch (const std::exception&) {
            // No home folder: no group containers either.
        }
        if (!roots) {
            // Stands in for the containers when there are no roots; the bundle, entitlements and
            // environment still take part in the lookup.
            const platform::bundle::UnavailableGroupContainers none;
            return sync_model::DaemonIPCGroup::socketURL({*bundle, entitlements, none, environment});
        }
        const platform::bundle::HomeGroupContainers containers(*roots);
        return sync_model::DaemonIPCGroup::socketURL({*bundle, entitlements, containers, environment});
    } catch (const std::exception&) {
        // Unreadable bundle information or entitlements: only an explicit
        // socket counts.
        return explicitOnly();
    }
}

// The state before any request; both constructors start from it, so loadView has a sheet to show
// even if prepare has not run.
FileProviderUIPreparedState OrvelConflictResolveViewController::defaultState() {
    return FileProviderUIPreparedState::unavailable(text(FileProviderUICopy::conflictResolutionUnavailable),
                                                    FileProviderUICopy::unavailableDetail(), std::nullopt);
}

// --- The request ---

void OrvelConflictResolveViewController::loadView() { installSheet(); }

void OrvelConflictResolveViewController::prepare(const std::string& actionIdentifier,
                                                 const std::vector<std::string>& itemIdentifiers) {
    conflict_.reset();
    FileProviderUIPreparedState state;
    if (actionIdentifier == resolveConflictActionIdentifier) {
        // Both branches keep the same title. One identifier "x" is shown as the selected item; an
        // empty list or two identifiers lead to the request to select exactly one, without an item
        // line.
        state = itemIdentifiers.size() == 1
                    ? FileProviderUIPreparedState::unavailable(text(FileProviderUICopy::conflictResolutionUnavailable),
                                                               FileProviderUICopy::unavailableDetail(),
                                                               itemIdentifiers.front())
                    : FileProviderUIPreparedState::unavailable(text(FileProviderUICopy::conflictResolutionUnavailable),
                                                               FileProviderUICopy::selectExactlyOne(), std::nullopt);
    } else {
        state = FileProviderUIPreparedState::unavailable(text(FileProviderUICopy::finderActionUnavailable),
                                                         FileProviderUICopy::unsupportedAction(actionIdentifier),
                                                         std::nullopt);
    }
    // Stored before installSheet, which builds the view from preparedState_ and would otherwise
    // show the previous request.
    preparedState_ = std::move(state);
    installSheet();
}

void OrvelConflictResolveViewController::installSheet() {
    // The callback holds a bare this, so the sheet must not be clicked after the controller is
    // gone. Each call builds a new sheet; an existing one is not updated in place.
    setView(ConflictResolveSheet::make(preparedState_, [this] { closeAction(); }));
}

std::optional<sync_model::ConflictResolutionAction> OrvelConflictResolveViewController::commit(
    const sync_model::ConflictResolutionOption& option) {
    // Checked before anything else, since the reducer below is given the conflict by dereferencing
    // the optional.
    if (!conflict_) throw FileProviderUIResolutionError::conflictDataUnavailable(FileProviderUICopy::unavailableDetail());
    // Passed as a function, so the clock is read only if the reducer asks for the time. A double
    // holds whole milliseconds exactly up to 2^53, far beyond present dates.
    const auto now = [] {
        const platform::system::SystemClock clock;
        return sync_model::UnixTime::fromMilliseconds(static_cast<double>(clock.wallMillis()));
    };
    const auto action = sync_model::ConflictResolutionReducer::action(option, *conflict_, now,
                                                                      &sync_model::TimelineReducer::defaultCheckpointName);
    // The option yields no action on this conflict, which is reported as an empty result and not
    // as an error. An action that does exist is never returned: its item and version go into the
    // exception.
    if (!action) return std::nullopt;
    throw FileProviderUIResolutionError::authorizedHistoricalApplicationUnavailable(action->itemID(),
                                                                                   action->version());
}

void OrvelConflictResolveViewController::closeAction() {
    // A copy: completing may end the request, and with it this controller's
    // hold on the context.
    if (const auto context = extensionContext()) context->completeRequest();
}

}  // namespace orvel::orvel_file_provider_ui
