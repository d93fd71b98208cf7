#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelDesign/OrvelQuickAction.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"

class QToolButton;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;

// What the quick actions take from the application and the machine.
struct QuickActionsEnvironment {
    // The running build's information: its service base enables "reconnect".
    platform::bundle::BundleInfo bundle;
    // The main app group of the running build (AppGroup::id over the
    // application's sources); empty or none: the build has no app group.
    std::function<std::optional<std::string>()> appGroupID;
    // The user's home, below which the drive's folder is looked for.
    std::filesystem::path home;
    // The file manager that opens the drive folder or shows a project.
    std::shared_ptr<platform::workspace::DesktopWorkspace> desktop;
    // Evicts the drive's downloaded content (DomainRegistrar::evictDriveContent
    // with no completion); returns at once. Empty: nothing is evicted.
    std::function<void(const sync_model::DomainConfig&)> evictDriveContent;
    // Brings the application in front of the others. Empty: nothing.
    std::function<void()> activateApplication;
};

// The dropdown's strip of quick actions: one borderless icon button per
// OrvelQuickAction, in their order, each with its short title as tooltip and
// its long description as accessible name. It keeps no state: the buttons'
// enabled states are worked out again at each change of the store (at most
// once per turn of the main executor).
class QuickActionsRow : public QWidget {
public:
    using Action = orvel_design::OrvelQuickAction;
    // Opens the window with the given identifier.
    using OpenWindow = std::function<void(std::string_view id)>;

    QuickActionsRow(std::shared_ptr<SyncStore> store, std::function<void()> onReconnect, OpenWindow openWindow,
                    QuickActionsEnvironment environment, QWidget* parent = nullptr);
    ~QuickActionsRow() override;

    const std::shared_ptr<SyncStore> store;
    // What "reconnect" runs (the dropdown passes its sign-in restart).
    const std::function<void()> onReconnect;
    const OpenWindow openWindow;

    // Sets every button's state from the store and the configuration now.
    void render();
    // Whether the action's button is enabled by the current state.
    bool isEnabled(Action action) const;
    // What a click on the action's button does (also when it is disabled:
    // the inputs are checked again here).
    void perform(Action action);

    // The button of the action (its object name is the action's raw value).
    QToolButton* button(Action action) const { return buttons_.at(action); }

    // The drive domain that "freeUpSpace" evicts, for the given app group.
    static sync_model::DomainConfig driveDomain(const std::string& appGroupID);

private:
    std::optional<std::string> appGroupID() const;
    void openDriveFolder();

    QuickActionsEnvironment environment_;
    std::map<Action, QToolButton*> buttons_;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

// The sign-in restart of this computer: arms a pending desktop sign-in in
// `defaults` at the clock's time, builds the sign-in address from the
// bundle's service base with that state and the native redirect, and hands
// it to the process's DesktopAuthSessionBroker. Without an address it stops
// (the armed sign-in stays until consumed or expired); when nothing can be
// armed it starts nothing, since the callback would be refused.
struct DesktopSignInRestart {
    std::shared_ptr<platform::settings::SettingsStore> defaults;
    std::shared_ptr<platform::system::Clock> clock;
    std::shared_ptr<platform::crypto::RandomSource> random;
    platform::bundle::BundleInfo bundle;

    void operator()() const;
};

}  // namespace orvel::orvel_menu_bar
