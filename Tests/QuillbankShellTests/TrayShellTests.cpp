/*
 * Builds the tray menu offscreen for several launch states and compares its items, written as
 * short strings, with the expected list. The state lives in static members of OrvelMenuBarApp, so
 * it has to be set before each TrayShell is constructed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "Quillbank/Shell/ShellEvents.hpp"
#include "Quillbank/Shell/TrayShell.hpp"

using orvel::orvel_menu_bar::OrvelMenuBarApp;

TEST(TrayShell, MenuShowsTheNoticeTheDemoBadgeAndQuit) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "tray-shell-tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    const orvel::quillbank::ShellEvents events(orvel::platform::system::Environment{});

    struct Case {
        std::optional<std::string> notice;
        bool demo;
        std::vector<std::string> items;  // "-" for a separator; "!" marks a disabled item with an icon
    };
    const Case cases[] = {
        {std::nullopt, false, {"-", "Quit"}},
        {std::nullopt, true, {"Demo", "-", "Quit"}},
        {"Reinstall a verified Quillbank build.", false, {"!Reinstall a verified Quillbank build.", "-", "Quit"}},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left in the static members.
        OrvelMenuBarApp::reset();
        OrvelMenuBarApp::launchNotice = c.notice;
        OrvelMenuBarApp::isDemo = c.demo;
        orvel::quillbank::TrayShell shell(events);
        std::vector<std::string> items;
        for (QAction* action : shell.menu().actions()) {
            if (action->isSeparator()) {
                items.push_back("-");
                continue;
            }
            // Demo is disabled as well but expected without "!", so only the notice may carry an
            // icon.
            const bool marked = !action->isEnabled() && !action->icon().isNull();
            items.push_back((marked ? "!" : "") + action->text().toStdString());
            // Separators have left the loop body by now; of the remaining items, Quit alone can be
            // chosen.
            EXPECT_EQ(action->isEnabled(), action->text() == QStringLiteral("Quit"));
        }
        EXPECT_EQ(items, c.items);
    }
    // Static state would otherwise leak into later tests of the same process.
    OrvelMenuBarApp::reset();
}
