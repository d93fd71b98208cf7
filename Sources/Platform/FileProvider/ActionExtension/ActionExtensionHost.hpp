#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "Platform/FileProvider/ActionExtension/ActionControllerClasses.hpp"
#include "Platform/System/Environment.hpp"

namespace orvel::platform::file_provider {

// The main routine of an action extension's executable. It reads the one
// request line (ActionRequest) from its request descriptor, creates the
// principal view controller class by name with a context for the request,
// prepares it for the request's action and items, shows its view as a
// window and runs the event loop until the request ends:
//   completed              the controller completed the request;
//   notCompleted           it cancelled the request, or the window was
//                          closed before the request ended;
//   requestRefused         the request line was refused (nothing is shown);
//   noDisplay              there is no display to show the window on;
//   controllerUnavailable  no class of that name, it made no controller, or
//                          the controller failed to prepare.
// Every outcome but completion writes one line to standard error,
// "<program>: <what happened>". Runs on the calling thread, which becomes
// the main thread; uses the QApplication when one exists, else makes one
// from argc and argv for the run.
struct ActionExtensionHost {
    ActionExtensionHost() = delete;

    static constexpr int completed = 0;
    static constexpr int notCompleted = 1;
    static constexpr int requestRefused = 65;
    static constexpr int noDisplay = 69;
    static constexpr int controllerUnavailable = 70;

    struct Options {
        // The first word of every line written to standard error.
        std::string programName;
        // The class the controller is created by.
        std::string principalClass;
        // Where the request line comes from.
        int requestDescriptor = STDIN_FILENO;
        // Tells whether a display exists (DISPLAY, WAYLAND_DISPLAY or an
        // explicit QT_QPA_PLATFORM) when no QApplication exists yet.
        system::Environment environment;
        // Standard error; writes to the process's when empty.
        std::function<void(std::string_view)> standardError;
    };

    static int run(int& argc, char** argv, const ActionControllerClasses& classes, const Options& options);
};

}  // namespace orvel::platform::file_provider
