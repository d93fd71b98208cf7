#include "OrvelMenuBar/MenuBarIconLabel/MenuBarIconLabel.hpp"

#include <QPixmap>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Brand.hpp"

namespace orvel::orvel_menu_bar {

// Placeholder until the label is drawn: idle, no image.
struct MenuBarIconLabel::State {
    sync_model::MenuBarIconState current = sync_model::MenuBarIconState::idle();
};

bool menuBarAuthExpired(const platform::bundle::BundleInfo&, const platform::system::SystemRoots&) { return false; }

MenuBarIconLabel::MenuBarIconLabel(std::shared_ptr<SyncStore>, Environment, Apply apply)
    : state_(std::make_shared<State>()) {
    if (apply) apply(QIcon(QPixmap::fromImage(render(state_->current))), accessibilityLabel(state_->current));
}

MenuBarIconLabel::~MenuBarIconLabel() = default;

sync_model::MenuBarIconState MenuBarIconLabel::state() const { return state_->current; }

QImage MenuBarIconLabel::render(const sync_model::MenuBarIconState&, qreal) {
    QImage image(16, 22, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

std::string MenuBarIconLabel::accessibilityLabel(const sync_model::MenuBarIconState& state) {
    return sync_model::Brand::productName() + ": " + state.accessibilityLabel();
}

}  // namespace orvel::orvel_menu_bar
