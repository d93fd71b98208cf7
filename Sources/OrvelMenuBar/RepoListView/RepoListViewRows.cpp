// The rows of the dropdown's main list: the drive rows, the connection
// notice, the project rows and what shows around them.
#include <QApplication>
#include <QPointer>

#include <algorithm>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/DaemonDownRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBar/RepoListView/RepoListViewSections.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/RepoListView/RowOrder.hpp"
#include "OrvelMenuBar/RepoListView/UpgradeRestartNoticeRow.hpp"

namespace orvel::orvel_menu_bar {

namespace sm = sync_model;

namespace {

// More new rows than this at once are made in a hidden list.
constexpr std::size_t bulkRows = 8;

}  // namespace

void RepoListView::renderMainList(sm::DaemonConnectionNotice notice) {
    Sections& s = *sections_;
    const std::vector<sm::RepoStatus>& repos = *store->repos;
    const bool restartPending = notice == sm::DaemonConnectionNotice::restartToFinishUpdate();

    renderDriveRows(repos);
    s.driveBox->setVisible(!repos.empty());

    // The connection notice row, made again when the notice changes.
    if (s.shownNotice != notice) {
        s.shownNotice = notice;
        if (s.noticeRow) {
            s.noticeRow->hide();
            s.noticeRow->deleteLater();
            s.noticeRow = nullptr;
        }
        if (restartPending) {
            s.noticeRow = new UpgradeRestartNoticeRow(sm::DaemonConnectionNotice::restartToFinishUpdatePresentation(),
                                                      s.noticeBox);
        } else if (*store->daemonUnreachable) {
            s.noticeRow = new DaemonDownRow(store, sm::DaemonConnectionNotice::daemonDownPresentation(), s.noticeBox);
        }
        if (s.noticeRow) s.noticeLayout->addWidget(s.noticeRow);
    }
    s.noticeBox->setVisible(s.noticeRow != nullptr);

    renderRepoRows(repos);
    s.projects->setVisible(!repos.empty());
    s.empty->setVisible(repos.empty() && !restartPending);

    const sm::RestorePhase& phase = *store->restorePhase;
    s.restore->setVisible(phase.isRunning() || phase.feedback().has_value());
    s.progressRow->setVisible(phase.isRunning());

    const std::optional<std::string>& lastError = *store->lastError;
    if (lastError && !restartPending) {
        const QString text = utf8(*lastError);
        if (s.errorText->text() != text) s.errorText->setText(text);
        s.error->findChild<QWidget*>(QStringLiteral("error"))->setAccessibleName(text);
        s.error->show();
    } else {
        s.error->hide();
    }

    s.firstRepoID = repos.empty() ? std::string() : repos.front().repoID;
    s.more->setVisible(!repos.empty());
}

void RepoListView::renderRepoRows(const std::vector<sm::RepoStatus>& repos) {
    Sections& s = *sections_;
    const sm::UnixTime time = now();
    std::vector<std::pair<std::string, RepoRow*>> kept;
    kept.reserve(repos.size());
    bool reordered = false;
    // The rows in view first: until the dropdown's first paint, new rows are
    // made only until they fill the screen's height, the others once it has
    // painted, so that hundreds of projects do not hold up its opening. Rows
    // already made are kept and updated.
    const int screen = painted_ ? 0 : std::max(1, screenHeight() - heightAboveRows());
    int madeHeight = 0;
    const auto rowHeight = [](QWidget& row) { return heightAtWidth(row) + spacing; };
    // Many rows made at once in a shown list (those left for after the first
    // paint): each one shown by itself would lay out every row before it, so
    // the list is hidden while they are made and shown once, its focus kept.
    QWidget* rowsBox = s.rowsLayout->parentWidget();
    const bool bulk = screen == 0 && rowsBox->isVisible() && repos.size() > repoRows_.size() + bulkRows;
    const QPointer<QWidget> focused =
        bulk && rowsBox->isAncestorOf(QApplication::focusWidget()) ? QApplication::focusWidget() : nullptr;
    if (bulk) rowsBox->hide();
    for (std::size_t i = 0; i < repos.size(); ++i) {
        const sm::RepoStatus& repo = repos[i];
        const auto found = std::find_if(repoRows_.begin(), repoRows_.end(),
                                        [&](const auto& entry) { return entry.first == repo.repoID; });
        RepoRow* row = nullptr;
        if (found != repoRows_.end() && found->second) {
            row = found->second;
            found->second = nullptr;
            if (!(row->repo() == repo)) row->setRepo(repo, time);
            if (screen > 0) madeHeight += rowHeight(*row);
        } else {
            if (screen > 0 && madeHeight >= screen) {
                rowsPending_ = true;
                continue;
            }
            const std::string id = repo.repoID;
            std::weak_ptr<SyncStore> weak = store;
            row = new RepoRow(
                repo,
                [weak, id] {
                    if (const auto st = weak.lock()) st->syncNow(id);
                },
                [weak, id] {
                    if (const auto st = weak.lock()) st->overlay.set(SyncStore::Overlay::resolveConflicts(id));
                },
                [weak, id] {
                    if (const auto st = weak.lock()) st->openTimeTravel(id);
                },
                [this, id] { revealProject(id); }, time, s.rowsLayout->parentWidget());
            ticker_->add(*row);
            reordered = true;
            if (screen > 0) madeHeight += rowHeight(*row);
        }
        if (s.rowsLayout->indexOf(row) != static_cast<int>(kept.size())) reordered = true;
        kept.emplace_back(repo.repoID, row);
    }
    for (auto& [id, row] : repoRows_) {
        if (!row) continue;
        ticker_->remove(*row);
        s.rowsLayout->removeWidget(row);
        delete row;
        reordered = true;
    }
    repoRows_ = std::move(kept);
    if (reordered) {
        std::vector<QWidget*> ordered;
        ordered.reserve(repoRows_.size());
        for (const auto& entry : repoRows_) ordered.push_back(entry.second);
        placeRowsInOrder(*s.rowsLayout, ordered);
    }
    if (bulk) {
        rowsBox->show();
        if (focused) focused->setFocus(Qt::OtherFocusReason);
    }
}

void RepoListView::renderDriveRows(const std::vector<sm::RepoStatus>& repos) {
    Sections& s = *sections_;
    const auto& tiers = *store->encryptionTiers;
    std::vector<DriveRow> kept;
    kept.reserve(repos.size());
    for (const sm::RepoStatus& repo : repos) {
        const auto tierEntry = tiers.find(repo.repoID);
        const auto tier = tierEntry == tiers.end() ? RepoListViewEnvironment::Tier::plaintext : tierEntry->second;
        const auto found = std::find_if(driveRows_.begin(), driveRows_.end(),
                                        [&](const DriveRow& row) { return row.repoID == repo.repoID; });
        if (found != driveRows_.end() && found->widget && found->repo == repo && found->tier == tier) {
            kept.push_back(*found);
            found->widget = nullptr;
            continue;
        }
        QWidget* widget = nullptr;
        if (environment_.encryptionDriveRow) {
            const std::string id = repo.repoID;
            const std::string path = repo.localPath;
            RepoListViewEnvironment::DriveRowActions actions{
                [this, id] { encryptProject(id); },
                [this, id] { store->overlay.set(SyncStore::Overlay::addThisMac(id)); },
                [this, path] { store->overlay.set(SyncStore::Overlay::recoverDriveKey(path)); }};
            widget = environment_.encryptionDriveRow(store, repo, tier, std::move(actions), s.driveBox);
        }
        kept.push_back(DriveRow{repo.repoID, repo, tier, widget});
    }
    for (DriveRow& row : driveRows_) {
        if (!row.widget) continue;
        s.driveLayout->removeWidget(row.widget);
        delete row.widget;
    }
    driveRows_ = std::move(kept);
    std::vector<QWidget*> ordered;
    ordered.reserve(driveRows_.size());
    for (const DriveRow& row : driveRows_) {
        if (row.widget) ordered.push_back(row.widget);
    }
    placeRowsInOrder(*s.driveLayout, ordered);
}

std::vector<RepoRow*> RepoListView::repoRows() const {
    std::vector<RepoRow*> rows;
    rows.reserve(repoRows_.size());
    for (const auto& entry : repoRows_) rows.push_back(entry.second);
    return rows;
}

void RepoListView::revealProject(const std::string& repoID) {
    // The store looks the project up again and hands on only a path of sound
    // form; a project gone since the row was drawn is left alone.
    store->revealInFinder(repoID);
}

void RepoListView::encryptProject(const std::string& repoID) {
    if (const auto repo = store->repo(repoID)) {
        store->overlay.set(SyncStore::Overlay::encryptDrive(repo->localPath, repoID));
    }
}

}  // namespace orvel::orvel_menu_bar
