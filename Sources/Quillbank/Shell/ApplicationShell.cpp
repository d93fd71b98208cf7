/*
 * Passes launch, activation and opened URLs on to the tray application it holds, and writes the
 * first two to the shell's events.
 */
#include "Quillbank/Shell/ApplicationShell.hpp"

#include <unistd.h>

#include <QTimer>

#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarOpenURLDelegate.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"

namespace orvel::quillbank {

ApplicationShell::ApplicationShell(const ShellEvents& events, orvel_menu_bar::OrvelMenuBarAppEnvironment environment)
    : events_(events), application_(std::move(environment)) {}

ApplicationShell::~ApplicationShell() = default;

void ApplicationShell::show() {
    application_.launch();
    // A zero timer fires only when the event loop turns; with context_ as its receiver, it is
    // dropped if the shell goes first.
    QTimer::singleShot(0, &context_, [&events = events_] { events.write("tray-shown pid=" + std::to_string(::getpid())); });
}

void ApplicationShell::activate() {
    application_.activate();
    events_.write("activated");
}

void ApplicationShell::open(const std::vector<std::string>& urls) { application_.openURLDelegate->application(urls); }

}  // namespace orvel::quillbank
