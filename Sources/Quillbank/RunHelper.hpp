#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationDecision.hpp"
#include "Platform/FileProvider/FileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/ServiceManagement/SystemctlRunner.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Quillbank/AppBundle.hpp"
#include "Quillbank/DiagnosticSink.hpp"

// What scripts/run asks of the application's own code when it starts the
// system beside the application (quillbank-run-helper): the drive domain
// registered as the application registers it at launch, and the socket
// bridge's agent loaded on the user's service manager as the application's
// installer loads it, so the application later finds both exactly as it
// would have made them.
namespace orvel::quillbank::RunHelper {

// A request that cannot be carried out: no app group, no answer from the
// drive host, a property list that cannot be written. The text says why.
class RunHelperError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process a request runs for: the bundle whose information and
// entitlements name the app groups, the roots (the home folder), the
// environment and the user.
struct Machine {
    AppBundle bundle;
    platform::system::SystemRoots roots{"/", "/"};
    platform::system::Environment environment;
    uid_t uid = 0;
};

struct DriveRegistration {
    sync_model::DomainRegistrationDecision decision;
    // "<home>/Library/CloudStorage/<display name>": where the drive host
    // mounts the domain.
    std::filesystem::path driveFolder;
};

// Registers the drive domain of the bundle's configuration (the team of
// ORVEL_TEAMID, else the bundle's main app group) on the drive host the way
// the application's launch does: the registrar's launch decision, carried
// out under a transition reservation of the control container, the new
// generation admitted into the control state once the host lists it.
// `log` receives the registrar's unified log records, `standardError` its
// plain lines. Throws RunHelperError for a bundle without an app group; the
// registrar's own errors otherwise.
DriveRegistration registerDrive(const Machine& machine,
                                std::shared_ptr<platform::file_provider::FileProviderSystem> host,
                                std::shared_ptr<platform::log::LogSink> log,
                                std::shared_ptr<platform::log::LogSink> standardError);

// The bridge agent as loadBridge left it.
struct BridgeLoad {
    // The control socket the service manager listens on.
    std::string controlSocket;
    // The agent's unit names, socket first.
    std::vector<std::string> units;
    // Files that did not exist before this load (the property list, the unit
    // files), so that whoever asked for the load can remove them again.
    std::vector<std::filesystem::path> written;
    // Whether a bridge loaded exactly as configured was kept as it was.
    bool kept = false;
};

// Where the user's service manager is reached: `systemctl` (each run given
// "--user" first) and the clock that paces the waits.
struct ServiceManager {
    platform::service_management::SystemctlRunner& systemctl;
    std::shared_ptr<platform::system::Clock> clock;
};

// Loads the socket bridge's agent as the application's installer does: keeps
// a bridge the service manager already runs exactly as configured,
// otherwise writes the bridge's property list (0644) and loads it, which
// writes its socket and service units and starts them. Lines go to
// `diagnostics`. Throws RunHelperError for a bundle without a control group,
// a property list that cannot be written or a load that does not take.
BridgeLoad loadBridge(const Machine& machine, const ServiceManager& manager, DiagnosticSink& diagnostics);

// Unloads the bridge's agent and waits until it has left; false when it is
// still loaded afterwards. Files stay where they are.
bool unloadBridge(const Machine& machine, const ServiceManager& manager, DiagnosticSink& diagnostics);

}  // namespace orvel::quillbank::RunHelper
