/*
 * Runs one action request from its input line to an exit code. The request is read and checked
 * before any Qt object exists, so a refused line needs no display. The controller made by name
 * shares a context with the host; ending the request through it records the outcome and quits the
 * event loop, and the host then turns that outcome into its result.
 */
#include "Platform/FileProvider/ActionExtension/ActionExtensionHost.hpp"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "Platform/FileProvider/ActionRequest.hpp"

namespace orvel::platform::file_provider {
namespace {

// The context of the request the host serves: the first call decides how the
// request ended and stops the event loop; later calls change nothing.
class HostActionExtensionContext final : public ActionExtensionContext {
public:
    enum class Outcome { pending, completed, cancelled };

    void completeRequest() override { end(Outcome::completed, std::nullopt); }
    void cancelRequest(const ExtensionError& error) override { end(Outcome::cancelled, error); }

    Outcome outcome() const noexcept { return outcome_; }
    const std::optional<ExtensionError>& error() const noexcept { return error_; }

private:
    void end(Outcome outcome, std::optional<ExtensionError> error) {
        // The first outcome stands: a cancelRequest after completeRequest neither replaces the
        // result nor stores an error.
        if (outcome_ != Outcome::pending) return;
        outcome_ = outcome;
        error_ = std::move(error);
        // Does nothing before the event loop runs; the host looks at the
        // outcome before it starts the loop.
        QCoreApplication::quit();
    }

    Outcome outcome_ = Outcome::pending;
    std::optional<ExtensionError> error_;
};

// Whether QApplication would find a display: a platform named on the command
// line or in the environment, or an X or Wayland display.
bool displayAvailable(int argc, char** argv, const system::Environment& environment) {
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i] == nullptr ? "" : argv[i]);
        if (argument == "-platform" || argument == "--platform") return true;
    }
    return environment.nonEmpty("QT_QPA_PLATFORM") || environment.nonEmpty("DISPLAY") ||
           environment.nonEmpty("WAYLAND_DISPLAY");
}

std::string describe(const ExtensionError& error) {
    std::string text = error.domain() + " " + std::to_string(error.code());
    if (error.localizedDescription()) text += ": " + *error.localizedDescription();
    return text;
}

}  // namespace

int ActionExtensionHost::run(int& argc, char** argv, const ActionControllerClasses& classes,
                             const Options& options) {
    const auto report = [&](const std::string& what) {
        // One line whatever the texts it quotes hold (a cancellation's
        // description, an exception's message).
        std::string line = options.programName + ": " + what;
        // Line breaks inside the message become spaces before the one real newline is added, so
        // "a\nb" is reported as "a b".
        std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        line += "\n";
        if (options.standardError) {
            options.standardError(line);
        } else {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    };

    ActionRequest request;
    try {
        request = decodeActionRequest(readActionRequestLine(options.requestDescriptor));
    } catch (const ActionRequestError& error) {
        report(std::string("the request was refused: ") + error.what());
        return requestRefused;
    }

    // Declared before the context and the controller, so it is destroyed after them: a QWidget
    // must not outlive its QApplication. It stays empty when the process already has an
    // application.
    std::optional<QApplication> ownApplication;
    if (QApplication::instance() == nullptr) {
        if (!displayAvailable(argc, argv, options.environment)) {
            report("no display to show the action on (DISPLAY and WAYLAND_DISPLAY are not set)");
            return noDisplay;
        }
        ownApplication.emplace(argc, argv);
    }

    // The host keeps its own share, so the outcome can still be read whatever the controller does
    // with its copy.
    const auto context = std::make_shared<HostActionExtensionContext>();
    std::unique_ptr<ActionViewController> controller;
    try {
        controller = classes.make(options.principalClass, ActionControllerCoder{context});
    } catch (const std::exception& error) {
        report("the controller class " + options.principalClass + " failed: " + error.what());
        return controllerUnavailable;
    }
    if (!controller) {
        // A null controller has two causes; asking has() tells a missing name from a factory that
        // made nothing.
        report(classes.has(options.principalClass)
                   ? "the controller class " + options.principalClass + " made no controller"
                   : "no controller class " + options.principalClass);
        return controllerUnavailable;
    }

    try {
        controller->prepare(request.actionIdentifier, request.itemIdentifiers);
    } catch (const std::exception& error) {
        report("the controller could not prepare the action: " + std::string(error.what()));
        return controllerUnavailable;
    }
    // The controller may have ended the request while it was made or prepared. A quit before
    // exec() has no effect, so starting the loop then would leave a window open for a finished
    // request.
    if (context->outcome() == HostActionExtensionContext::Outcome::pending) {
        QWidget& window = controller->view();
        window.show();
        window.activateWindow();
        QApplication::exec();
    }

    switch (context->outcome()) {
        case HostActionExtensionContext::Outcome::completed: return completed;
        case HostActionExtensionContext::Outcome::cancelled:
            // The error can be dereferenced because cancelRequest is the only way to this outcome
            // and it stores one.
            report("the request was cancelled: " + describe(*context->error()));
            return notCompleted;
        case HostActionExtensionContext::Outcome::pending: break;
    }
    // Still pending after the loop means that something other than the context ended it, such as
    // Qt quitting when the last window closed.
    report("the window was closed before the request ended");
    return notCompleted;
}

}  // namespace orvel::platform::file_provider
