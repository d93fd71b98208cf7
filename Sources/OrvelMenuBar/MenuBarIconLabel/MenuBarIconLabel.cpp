/*
 * Draws the tray icon for the store's state and hands it, with its spoken text, to a callback. The
 * constructor shows the first state directly; later announcements of the store go through the
 * coalesced redraw to a recomputation, which calls the callback only when the state differs. A
 * shared block holds the last state shown, and the posted work and the subscription reach it
 * without owning it. The drawing depends on nothing but a state, a pixel ratio and the palette, so
 * it needs no label object.
 */
#include "OrvelMenuBar/MenuBarIconLabel/MenuBarIconLabel.hpp"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <utility>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

namespace {

// The label has one foreground colour: the symbol is drawn in it in every
// state; only the transfer bar has colours of its own.
QColor symbolColor() { return QApplication::palette().color(QPalette::WindowText); }

QIcon iconOf(const sync_model::MenuBarIconState& state) {
    QIcon icon;
    // Two pixmaps, 22 and 44 pixels wide, let Qt pick the one that fits the screen instead of
    // scaling a small one up.
    for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(MenuBarIconLabel::render(state, ratio)));
    return icon;
}

}  // namespace

bool menuBarAuthExpired(const platform::bundle::BundleInfo& bundle, const platform::system::SystemRoots& roots) {
    // A build without a service has no sign-in that could expire.
    if (!sync_model::ApiBase::desktopAuthURL(sync_model::ApiBase::fromBundle(bundle))) return false;
    const auto text =
        sync_model::CoordinatorEnvFile::readText(sync_model::DesktopCredentialStatus::defaultEnvFileURL(roots));
    if (!text) return true;
    return !sync_model::DesktopCredentialStatus::parse(*text).isSignedIn;
}

double progressFillWidth(const sync_model::MenuBarTransferProgress& progress) {
    const auto fraction = progress.fraction();
    if (!fraction) return MenuBarIconLabel::indeterminateFillWidth;
    // NaN is replaced first because std::clamp needs values that can be ordered. A fraction of 0.5
    // gives 8 points, 1.7 gives 16, and 0.05 gives 0.8, which is raised to 2.
    const double clamped = std::isnan(*fraction) ? 0.0 : std::clamp(*fraction, 0.0, 1.0);
    return std::max(MenuBarIconLabel::minimumFillWidth, MenuBarIconLabel::barWidth * clamped);
}

// What the label keeps between publishes. Posted recomputations and the
// store subscription hold it weakly: once the label is gone they do nothing.
struct MenuBarIconLabel::State {
    std::shared_ptr<SyncStore> store;
    Environment environment;
    Apply apply;
    // The state last handed to `apply`.
    sync_model::MenuBarIconState current = sync_model::MenuBarIconState::idle();
    // One recomputation per turn of the main executor, however many fields
    // a burst of writes announces.
    std::unique_ptr<CoalescedRedraw> recomputation;
    // Declared after the recomputation, so it is destroyed before the object it feeds.
    sync_model::ChangeConnection subscription;

    State(std::shared_ptr<SyncStore> store, Environment environment, Apply apply)
        : store(std::move(store)), environment(std::move(environment)), apply(std::move(apply)) {}

    // The credentials are read afresh on each call, so a changed sign-in shows at the next
    // recomputation, not at the moment the file changes.
    sync_model::MenuBarIconState compute() const {
        return store->menuBarIconState(menuBarAuthExpired(environment.bundle, environment.roots));
    }

    // The new state is stored before the callback runs, so it is already the current one while the
    // callback works.
    void show(const sync_model::MenuBarIconState& state) {
        current = state;
        if (apply) apply(iconOf(state), accessibilityLabel(state));
    }

    // Reads the store's new state and shows it when it differs.
    void recompute() {
        auto next = compute();
        if (next != current) show(next);
    }
};

MenuBarIconLabel::MenuBarIconLabel(std::shared_ptr<SyncStore> store, Environment environment, Apply apply)
    : state_(std::make_shared<State>(std::move(store), std::move(environment), std::move(apply))) {
    // Shown without a comparison: the stored state starts as idle, so going through recompute
    // would skip a first state that is idle and leave the tray without an icon.
    state_->show(state_->compute());
    // The state block owns this callback through its recomputation. A strong pointer in the
    // capture would close a cycle, and the block would never be freed.
    state_->recomputation = std::make_unique<CoalescedRedraw>(
        state_->store->runtime().main, [weak = std::weak_ptr<State>(state_)] {
            if (const auto state = weak.lock()) state->recompute();
        });
    state_->subscription = state_->recomputation->observe(state_->store->objectWillChange);
}

MenuBarIconLabel::~MenuBarIconLabel() = default;

sync_model::MenuBarIconState MenuBarIconLabel::state() const { return state_->current; }

QImage MenuBarIconLabel::render(const sync_model::MenuBarIconState& state, qreal devicePixelRatio) {
    // At a ratio of 1.5 the 22 points become 33 pixels. The lower bound of 1 keeps a tiny ratio
    // from making a null image, which cannot be painted on.
    const int side = std::max(1, static_cast<int>(std::lround(canvasPoints * devicePixelRatio)));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Set before the painter opens, so that the painter works in points and the layout constants
    // below hold at each ratio.
    image.setDevicePixelRatio(devicePixelRatio);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage symbol = orvel_design::SymbolImages::image(orvel_design::OrvelSymbols::menuBarIcon(state),
                                                            symbolPoints, symbolColor(), devicePixelRatio);
    painter.drawImage(QRectF((canvasPoints - symbolPoints) / 2.0, symbolTop, symbolPoints, symbolPoints), symbol);

    if (state.stateCase() == sync_model::MenuBarIconState::Case::transfer) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(orvel_design::OrvelColors::menuBarTrack());
        painter.drawRoundedRect(QRectF(barLeft, barTop, barWidth, barHeight), barCornerRadius, barCornerRadius);
        painter.setBrush(orvel_design::OrvelColors::menuBarFill());
        // Painted after the track so that it lies on top. Both start 3 points from the left and 18
        // from the top, as 1 + 16 + 1 = 18.
        painter.drawRoundedRect(QRectF(barLeft, barTop, progressFillWidth(state.progress()), barHeight),
                                barCornerRadius, barCornerRadius);
    }
    // Ended by hand, since the painter would otherwise still be active on the image when it is
    // returned.
    painter.end();
    return image;
}

std::string MenuBarIconLabel::accessibilityLabel(const sync_model::MenuBarIconState& state) {
    return sync_model::Brand::productName() + ": " + state.accessibilityLabel();
}

}  // namespace orvel::orvel_menu_bar
