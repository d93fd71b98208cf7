#pragma once

#include <QIcon>
#include <QImage>

#include <functional>
#include <memory>
#include <string>

#include "OrvelSyncModel/MenuBarReducer.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::orvel_menu_bar {

class SyncStore;

// Whether the icon reports an expired sign-in: a service is configured in
// the bundle and the credentials file is unreadable or not signed in.
bool menuBarAuthExpired(const platform::bundle::BundleInfo& bundle, const platform::system::SystemRoots& roots);

// The tray icon's label: the state's symbol with, while a transfer runs, a
// 16 by 2 progress bar under it, and one spoken description.
class MenuBarIconLabel {
public:
    struct Environment {
        platform::bundle::BundleInfo bundle;
        platform::system::SystemRoots roots;
    };
    // Receives the new image and its accessibility label (main thread).
    using Apply = std::function<void(const QIcon& icon, const std::string& accessibilityLabel)>;

    // Observes the store and calls `apply` with the label of its state, at
    // once and then only when the state changes.
    MenuBarIconLabel(std::shared_ptr<SyncStore> store, Environment environment, Apply apply);
    ~MenuBarIconLabel();
    MenuBarIconLabel(const MenuBarIconLabel&) = delete;
    MenuBarIconLabel& operator=(const MenuBarIconLabel&) = delete;

    // The state drawn now.
    sync_model::MenuBarIconState state() const;

    // The label's image for a state.
    static QImage render(const sync_model::MenuBarIconState& state, qreal devicePixelRatio = 1.0);
    // The product name, ": " and the state's description.
    static std::string accessibilityLabel(const sync_model::MenuBarIconState& state);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvel::orvel_menu_bar
