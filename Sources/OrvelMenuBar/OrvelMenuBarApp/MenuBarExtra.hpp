#pragma once

#include <QPoint>

#include <functional>
#include <memory>
#include <string>

#include "OrvelMenuBar/MenuBarIconLabel/MenuBarIconLabel.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelSyncModel/Published.hpp"

class QAction;
class QRect;
class QSize;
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
    // Shows the dropdown as a popup beside the tray icon (see
    // popupGeometry) and starts the store. The popup is as large as its
    // content, within the room beside the icon, and follows it; its content
    // has the keyboard. A left click on the icon shows it, or closes it when
    // it is open.
    void showDropdown();
    // Closes the dropdown's popup, when it is open.
    void hideDropdown();
    // The height the dropdown may take: the room beside the tray icon within
    // the available area of its screen (see popupRoom), or the whole
    // available height where the tray does not tell where the icon is (of
    // the screen under the cursor, else the primary screen); 0 without any
    // screen.
    int availableHeight() const;

    // Where a popup of `content` size goes for an icon at `icon` (an empty
    // rectangle when the tray does not tell) on a screen of `screen` whose
    // `available` area leaves out the desktop's panels: beside the icon, on
    // the side with more room (below on a tie), centred on it and kept
    // within the available area, its height capped at that room, so that
    // the icon is never covered and can close it again. Without an icon: at
    // the corner of the available area nearest the tray, whose edge is the
    // one a panel takes from the screen, else the one nearer the cursor.
    static QRect popupGeometry(const QRect& icon, const QRect& screen, const QRect& available, const QSize& content,
                               const QPoint& cursor);
    // The height such a popup may take: the room on its side of the icon,
    // or the available area's height without an icon.
    static int popupRoom(const QRect& icon, const QRect& available);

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
    // The icon's area on the screen; empty where the tray does not tell.
    QRect iconGeometry() const;
    // Where the popup goes with `content` size, on the screen of the icon
    // (of the cursor without one).
    QRect dropdownGeometry(const QSize& content) const;
    // Where the tray is taken to be without the icon's place: the pointer
    // where it was when the open dropdown was shown, so the popup keeps its
    // corner as it grows while the pointer moves about; the pointer now
    // while the dropdown is closed.
    QPoint trayHint() const;

    std::shared_ptr<SyncStore> store_;
    Environment environment_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<Popup> popup_;
    QPoint shownAt_;
    QAction* header_ = nullptr;
    std::unique_ptr<MenuBarIconLabel> label_;
    std::unique_ptr<CoalescedRedraw> menuRedraw_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
