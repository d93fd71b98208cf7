// orvel-file-provider-ui: the drive's action extension, started by the file
// manager for one action on items of the drive.
//
// Reads one request line from standard input,
//   {"actionIdentifier":"com.vorne.orvel.action.resolve-conflict","itemIdentifiers":["<item>"]}
// shows the action's sheet as a window and ends with status 0 once the sheet
// completes the request (its Close button, or Return). A refused request
// line ends with 65 and nothing shown, no display with 69, a controller that
// cannot be made with 70; a window closed otherwise with 1. Each of those
// writes one line to standard error.

#include "OrvelFileProviderUI/FileProviderUIStub.hpp"
#include "Platform/FileProvider/ActionExtension/ActionControllerClasses.hpp"
#include "Platform/FileProvider/ActionExtension/ActionExtensionHost.hpp"
#include "Platform/System/Environment.hpp"

int main(int argc, char** argv) {
    using orvel::orvel_file_provider_ui::OrvelConflictResolveViewController;
    using orvel::platform::file_provider::ActionExtensionHost;

    orvel::platform::file_provider::ActionControllerClasses classes;
    OrvelConflictResolveViewController::registerClass(classes, &OrvelConflictResolveViewController::processWorkerSocketURL);
    ActionExtensionHost::Options options;
    options.programName = "orvel-file-provider-ui";
    options.principalClass = std::string(OrvelConflictResolveViewController::className);
    options.environment = orvel::platform::system::Environment::fromProcess();
    return ActionExtensionHost::run(argc, argv, classes, options);
}
