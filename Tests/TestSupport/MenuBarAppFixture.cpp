/*
 * Hands the application an environment made of the fixture's own hand-stepped parts, so a test can
 * drive it and read back what it did.
 */
#include "TestSupport/MenuBarAppFixture.hpp"

#include <utility>

namespace orvel::test_support {

MenuBarAppFixture::MenuBarAppFixture(bool trayAvailable, std::filesystem::path home)
    : home(std::move(home)), trayAvailable(trayAvailable) {}

orvel_menu_bar::OrvelMenuBarAppEnvironment MenuBarAppFixture::environment() const {
    orvel_menu_bar::OrvelMenuBarAppEnvironment environment;
    environment.runtime = {main, background, timer, clock, desktop};
    environment.roots = platform::system::SystemRoots(home, "/");
    // The lambdas capture copies, not the fixture: changing trayAvailable later affects only
    // environments made afterwards.
    environment.systemTrayAvailable = [available = trayAvailable] { return available; };
    environment.standardError = [lines = standardError](const std::string& line) { lines->push_back(line); };
    environment.abort = [count = aborts] { ++*count; };
    environment.quit = [count = quits] { ++*count; };
    // The event loop ends at once, as after a quit.
    environment.exec = [] { return 0; };
    return environment;
}

std::size_t MenuBarAppFixture::settle() {
    std::size_t ran = 0;
    for (;;) {
        // A task on one executor may queue work on the other, so the loop ends only after a round
        // in which neither ran anything.
        const std::size_t round = main->runAll() + background->runAll();
        if (round == 0) return ran;
        ran += round;
    }
}

}  // namespace orvel::test_support
