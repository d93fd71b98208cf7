#pragma once

#include <QIcon>
#include <QImage>

#include <functional>
#include <memory>
#include <string>

#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::orvel_menu_bar {

class SyncStore;

// Whether the icon reports an expired sign-in: a service is configured in
// the bundle and the credentials file is unreadable or not signed in.
bool menuBarAuthExpired(const platform::bundle::BundleInfo& bundle, const platform::system::SystemRoots& roots);

// The width in points of the progress bar's fill: 5 while the progress is
// unknown; otherwise the bar's 16 points times the fraction clamped to 0 ... 1,
// but never below a 2-point dot (a fraction that is not a number counts as 0).
double progressFillWidth(const sync_model::MenuBarTransferProgress& progress);

// The tray icon's label: the state's symbol with, while a transfer runs, a
// 16 by 2 progress bar under it, and one spoken description.
//
// The image is a square canvas of `canvasPoints` (trays ask for 22-point
// icons). The symbol, `symbolPoints` square, is centred horizontally with its
// top `symbolTop` points down, in the same place in every state so that it
// does not jump when a transfer starts or ends. During a transfer the bar
// lies 1 point below the symbol, centred horizontally: the track over its
// whole width, the fill from its leading edge, both with 1-point rounded
// ends. The symbol takes the palette's window text colour, except for
// attention, which is drawn in the system orange.
class MenuBarIconLabel {
public:
    static constexpr int canvasPoints = 22;
    static constexpr int symbolPoints = 16;
    static constexpr int symbolTop = 1;
    static constexpr int barSpacing = 1;
    static constexpr int barWidth = 16;
    static constexpr int barHeight = 2;
    static constexpr double barCornerRadius = 1.0;
    static constexpr double indeterminateFillWidth = 5.0;
    static constexpr double minimumFillWidth = 2.0;
    // The bar's leading edge and top, in points from the canvas's corner.
    static constexpr int barLeft = (canvasPoints - barWidth) / 2;
    static constexpr int barTop = symbolTop + symbolPoints + barSpacing;

    struct Environment {
        platform::bundle::BundleInfo bundle;
        platform::system::SystemRoots roots;
    };
    // Receives the new image and its accessibility label (main thread).
    using Apply = std::function<void(const QIcon& icon, const std::string& accessibilityLabel)>;

    // Observes the store and calls `apply` with the label of its state, at
    // once and then only when the state changes. Each publish of the store
    // posts one recomputation (however many fields a burst writes) to the
    // store's main executor, which reads the credentials file again. Made,
    // used and dropped on that executor's thread.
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
