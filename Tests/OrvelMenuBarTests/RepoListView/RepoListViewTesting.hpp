#pragma once

// What the dropdown's tests share: projects, stand-ins for the views made
// elsewhere, the elements the dropdown reads, and a fixture that makes the
// dropdown over a store with those stand-ins installed.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace repo_list_view_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::RepoListView;
using orvel::orvel_menu_bar::RepoListViewEnvironment;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using Overlay = SyncStore::Overlay;

inline sm::RepoStatus project(const std::string& id, const std::string& name, const std::string& path) {
    return sm::RepoStatus{id, name, path, sm::RepoSyncState::live(), std::nullopt, false, false};
}

// A widget standing for a view made elsewhere, named after what it was made
// for so a test can tell which one is shown.
inline QWidget* stand(QWidget* parent, const std::string& name) {
    auto* widget = new QLabel(QString::fromStdString(name), parent);
    widget->setObjectName(QString::fromStdString(name));
    widget->setAccessibleName(QString::fromStdString(name));
    return widget;
}

// The named elements of the dropdown in reading order (containers without
// a name left out), as a screen reader announces them.
inline std::vector<orvel::test_support::AccessibleElement> namedElements(QWidget& view) {
    std::vector<orvel::test_support::AccessibleElement> named;
    for (auto& element : orvel::test_support::accessibleElements(view)) {
        if (!element.name.empty()) named.push_back(std::move(element));
    }
    return named;
}

// The dropdown's own elements: everything up to Quit (an onboarding sheet
// over it is read after).
inline std::vector<orvel::test_support::AccessibleElement> dropdownElements(QWidget& view) {
    std::vector<orvel::test_support::AccessibleElement> named = namedElements(view);
    const std::string quit = "Quit " + sm::Brand::productName();
    const auto end = std::find_if(named.begin(), named.end(), [&](const auto& element) {
        return element.role == QAccessible::Button && element.name == quit;
    });
    if (end != named.end()) named.erase(end + 1, named.end());
    return named;
}

// Runs the main and Qt tasks until both are quiet.
inline void settleBoth(StoreFixture& fixture) {
    for (int i = 0; i < 3; ++i) {
        fixture.settle();
        QApplication::processEvents();
    }
}

class RepoListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvel::test_support::offscreenApplication();
        environment.timelineScrubber = [](auto, std::string id, QWidget* parent) {
            return stand(parent, "timeline " + id);
        };
        environment.encryptDrive = [](auto, std::string path, std::optional<std::string> id, QWidget* parent) {
            return stand(parent, "encrypt " + path + " " + id.value_or("-"));
        };
        environment.addThisMac = [](auto, sm::RepoStatus repo, QWidget* parent) {
            return stand(parent, "add-mac " + repo.repoID);
        };
        environment.recoverDriveKey = [this](auto, std::string path, std::function<void()> onClose,
                                             QWidget* parent) {
            closeRecover = std::move(onClose);
            return stand(parent, "recover-key " + path);
        };
        environment.encryptionDriveRow = [this](auto, sm::RepoStatus repo, RepoListViewEnvironment::Tier tier,
                                                RepoListViewEnvironment::DriveRowActions actions, QWidget* parent) {
            driveActions[repo.repoID] = actions;
            return stand(parent, "drive-row " + repo.repoID +
                                     (tier == RepoListViewEnvironment::Tier::plaintext ? " plaintext" : " ciphertext"));
        };
        environment.encryptNewDrive = [](auto, QWidget* parent) { return stand(parent, "encrypt-new-drive"); };
        environment.recoverDrive = [](auto, QWidget* parent) { return stand(parent, "recover-drive"); };
        environment.quit = [this] { ++quits; };
        environment.availableHeight = [this] { return screenHeight; };
    }

    void TearDown() override { OrvelMenuBarApp::upgradeRestartPending = nullptr; }

    std::unique_ptr<RepoListView> shownView() {
        auto view = std::make_unique<RepoListView>(f.store, environment);
        view->show();
        settle();
        return view;
    }

    void settle() {
        f.settle();
        QApplication::processEvents();
        f.settle();
        QApplication::processEvents();
    }

    bool shown(const RepoListView& view, const char* name) const {
        const auto* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
        return widget && widget->isVisibleTo(&view);
    }

    StoreFixture f;
    RepoListViewEnvironment environment;
    std::function<void()> closeRecover;
    std::map<std::string, RepoListViewEnvironment::DriveRowActions> driveActions;
    int quits = 0;
    int screenHeight = 900;
};

}  // namespace repo_list_view_tests
