#pragma once

#include <functional>
#include <memory>
#include <string>

#include "OrvelMenuBar/MenuBarIconLabel/MenuBarIconLabel.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelSyncModel/Published.hpp"

class QAction;
class QRect;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace orvel::orvel_menu_bar {

class SyncStore;

// The tray item: an icon drawn by MenuBarIconLabel (its spoken label is the
// tooltip) that opens the dropdown as a popup window on a left click, and a
// context menu for trays that only show menus: the dropdown's header line
// (opens the dropdown), the setup window's quick action and Quit. Lives on
// the main thread; the store is observed there.
class MenuBarExtra {
public:
    // Makes the dropdown's content over the store inside `parent`.
    using DropdownFactory = std::function<QWidget*(std::shared_ptr<SyncStore> store, QWidget* parent)>;

    struct Environment {
        MenuBarIconLabel::Environment icon{platform::bundle::BundleInfo(), platform::system::SystemRoots("/", "/")};
        // Empty: a plain list of the store's projects with their states, which
        // quits on Ctrl+Q (a dropdown that is made takes its own keys).
        DropdownFactory dropdown;
        // Opens (or brings forward) the setup window.
        std::function<void()> openSetupWindow;
        // Ends the application.
        std::function<void()> quit;
    };

    MenuBarExtra(std::shared_ptr<SyncStore> store, Environment environment);
    ~MenuBarExtra();
    MenuBarExtra(const MenuBarExtra&) = delete;
    MenuBarExtra& operator=(const MenuBarExtra&) = delete;

    // Puts the icon in the tray.
    void show();
    // Shows the dropdown as a popup next to the tray icon (or at the cursor
    // when the tray does not tell where the icon is) and starts the store.
    // The popup is as large as its content and follows it, kept on the
    // screen; its content has the keyboard.
    void showDropdown();
    // Closes the dropdown's popup, when it is open.
    void hideDropdown();
    // The available height of the screen under the tray icon (under the
    // cursor when the tray does not tell where the icon is), else of the
    // primary screen; 0 without any screen.
    int availableHeight() const;

    QSystemTrayIcon& trayIcon();
    QMenu& contextMenu();
    // The dropdown's popup window, once it has been shown.
    QWidget* dropdownWindow() const;
    // The icon's label (its state and spoken description).
    const MenuBarIconLabel& iconLabel() const { return *label_; }

    // The product name, " — " and the summary of the projects, or the
    // pending-restart summary while the worker is down for an update.
    static std::string headerLine(const SyncStore& store);

private:
    class Popup;
    void redrawMenu();
    // Where the popup opens: the icon's area, or a point at the cursor.
    QRect anchor() const;

    std::shared_ptr<SyncStore> store_;
    Environment environment_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<Popup> popup_;
    QAction* header_ = nullptr;
    std::unique_ptr<MenuBarIconLabel> label_;
    std::unique_ptr<CoalescedRedraw> menuRedraw_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
