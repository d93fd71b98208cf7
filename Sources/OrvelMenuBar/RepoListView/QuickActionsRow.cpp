#include "OrvelMenuBar/RepoListView/QuickActionsRow.hpp"

#include <QHBoxLayout>
#include <QString>
#include <QToolButton>
#include <QUrl>

#include <utility>

#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/CoalescedRedraw.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/DesktopAuthSessionBroker.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "Platform/Crypto/CryptoError.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;
using orvel_design::OrvelQuickAction;
using orvel_design::SymbolImages;

namespace {

constexpr int quickActionsSpacing = 12;

}  // namespace

QuickActionsRow::QuickActionsRow(std::shared_ptr<SyncStore> store, std::function<void()> onReconnect,
                                 OpenWindow openWindow, QuickActionsEnvironment environment, QWidget* parent)
    : QWidget(parent),
      store(std::move(store)),
      onReconnect(std::move(onReconnect)),
      openWindow(std::move(openWindow)),
      environment_(std::move(environment)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(quickActionsSpacing);
    for (const Action action : orvel_design::allQuickActions) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(orvel_design::rawValue(action)));
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setIcon(SymbolImages::icon(orvel_design::symbol(action)));
        connect(button, &QToolButton::clicked, this, [this, action] { perform(action); });
        layout->addWidget(button, 0, Qt::AlignVCenter);
        buttons_.emplace(action, button);
    }
    layout->addStretch(1);

    renderRequest_ = std::make_unique<CoalescedRedraw>(this->store->runtime().main, [this] { render(); });
    storeChanges_ = renderRequest_->observe(this->store->objectWillChange);
    render();
}

QuickActionsRow::~QuickActionsRow() = default;

std::optional<std::string> QuickActionsRow::appGroupID() const {
    if (!environment_.appGroupID) return std::nullopt;
    return environment_.appGroupID();
}

bool QuickActionsRow::isEnabled(Action action) const {
    switch (action) {
        case OrvelQuickAction::transferHistory:
        case OrvelQuickAction::openDriveFolder:
        case OrvelQuickAction::panel:
            return true;
        case OrvelQuickAction::syncNow:
        case OrvelQuickAction::timeline:
            return !store->repos->empty();
        case OrvelQuickAction::reconnect:
            return sm::ApiBase::desktopAuthURL(sm::ApiBase::fromBundle(environment_.bundle)).has_value();
        case OrvelQuickAction::freeUpSpace:
            return appGroupID().has_value();
    }
    return false;
}

void QuickActionsRow::render() {
    for (const auto& [action, button] : buttons_) {
        // The product name in these texts is read afresh on each redraw.
        button->setToolTip(utf8(orvel_design::title(action)));
        button->setAccessibleName(utf8(orvel_design::description(action)));
        button->setEnabled(isEnabled(action));
    }
}

sm::DomainConfig QuickActionsRow::driveDomain(const std::string& appGroupID) {
    return sm::DomainConfig::quillbankWithAppGroupContainer(appGroupID);
}

void QuickActionsRow::perform(Action action) {
    switch (action) {
        case OrvelQuickAction::transferHistory:
            store->openTransferHistory();
            return;
        case OrvelQuickAction::syncNow:
            // Returns at once: the run goes on in the store.
            store->syncAll();
            return;
        case OrvelQuickAction::timeline: {
            const auto& repos = *store->repos;
            if (!repos.empty()) store->openTimeTravel(repos.front().repoID);
            return;
        }
        case OrvelQuickAction::openDriveFolder:
            openDriveFolder();
            return;
        case OrvelQuickAction::reconnect:
            if (onReconnect) onReconnect();
            return;
        case OrvelQuickAction::freeUpSpace: {
            const auto group = appGroupID();
            if (group && environment_.evictDriveContent) environment_.evictDriveContent(driveDomain(*group));
            return;
        }
        case OrvelQuickAction::panel:
            if (openWindow) openWindow(OrvelMenuBarApp::panelWindowID);
            if (environment_.activateApplication) environment_.activateApplication();
            return;
    }
}

void QuickActionsRow::openDriveFolder() {
    if (!environment_.desktop) return;
    if (const auto folder = driveMountFolderURL(environment_.home)) {
        // A file address, so the file manager shows the folder.
        const QUrl address = QUrl::fromLocalFile(QString::fromStdString(folder->string()));
        environment_.desktop->openURL(address.toString(QUrl::FullyEncoded).toStdString());
        return;
    }
    const auto& repos = *store->repos;
    if (repos.empty()) return;
    // A path the worker sent is shown only when it is a plain absolute path.
    if (const auto path = revealablePath(repos.front().localPath)) environment_.desktop->revealItems({*path});
}

void DesktopSignInRestart::operator()() const {
    if (!defaults || !clock || !random) return;
    std::string state;
    try {
        state = sm::DesktopEnrollPending::arm(*defaults, *clock, *random);
    } catch (const platform::settings::SettingsError&) {
        return;
    } catch (const platform::crypto::CryptoError&) {
        return;
    }
    const auto url = sm::ApiBase::desktopAuthURL(sm::ApiBase::fromBundle(bundle), state, true);
    if (!url) return;
    DesktopAuthSessionBroker::shared().start(*url);
}

}  // namespace orvel::orvel_menu_bar
