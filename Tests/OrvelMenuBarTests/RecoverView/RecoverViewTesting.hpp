#pragma once

// What the recover view's tests share: deletion records as the worker
// finds them, a listed project, the English date format of UTC, and the
// panel of project "a" hosted alone at the dropdown's width over a store
// fixture, with its parts found by name.

#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QString>
#include <QTimeZone>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace recover_view_tests {

using orvel::orvel_menu_bar::RecoverView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// 2023-11-14 22:13:20 UTC.
constexpr sm::UnixTime deletedAt{1'700'000'000};

inline sm::GhostHit ghost(std::string path, std::string reason = "delete",
                   std::optional<std::string> lastLive = std::string("live1"), std::string commit = "kill1") {
    return sm::GhostHit{std::move(path), "hash-" + commit, std::move(commit), std::move(reason), deletedAt,
                        std::move(lastLive)};
}

inline sm::RepoStatus listed(const std::string& name, bool pathRestore = true) {
    sm::RepoStatus repo;
    repo.repoID = "a";
    repo.name = name;
    repo.localPath = "/home/u/atlas";
    repo.pathRestore = pathRestore;
    return repo;
}

inline RecoverView::TimeFormat utcEnglish() { return {QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone::utc()}; }

inline std::string qtText(const QString& value) { return value.toStdString(); }

// A store listing project "a" ("Atlas", single-file restore on) with its
// recovery panel open, and the panel hosted alone at the dropdown's width.
struct Panel {
    explicit Panel(std::string repoID = "a") : repoID(std::move(repoID)) {
        orvel::test_support::offscreenApplication();
        f.store->repos.set({listed("Atlas")});
        f.store->openRecover(this->repoID);
        f.settle();
        build();
    }

    void build() {
        view.emplace(f.store, repoID, nullptr, utcEnglish());
        view->setFixedWidth(360);
        view->show();
        f.settle();
    }

    template <class T>
    T* child(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* field() const { return child<QLineEdit>("query"); }
    std::vector<QWidget*> rows() const {
        std::vector<QWidget*> shown;
        for (QWidget* row : view->findChildren<QWidget*>(QStringLiteral("hitRow"))) {
            if (row->isVisible()) shown.push_back(row);
        }
        return shown;
    }
    static std::string rowText(QWidget* row, const char* name) {
        return qtText(row->findChild<QLabel*>(QString::fromLatin1(name))->text());
    }
    static QPushButton* restoreButton(QWidget* row) { return row->findChild<QPushButton*>(QStringLiteral("restore")); }
    std::string message() const { return qtText(child<QLabel>("message")->text()); }
    bool visible(const char* name) const { return child<QWidget>(name)->isVisible(); }

    void showHits(std::vector<sm::GhostHit> hits, std::string query = "q") {
        f.store->ghostRepoID.set(repoID);
        f.store->ghostQuery.set(std::move(query));
        f.store->ghostHits.set(std::move(hits));
        f.settle();
    }

    std::string repoID;
    StoreFixture f;
    std::optional<RecoverView> view;
};

}  // namespace recover_view_tests
