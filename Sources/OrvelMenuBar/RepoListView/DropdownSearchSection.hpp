#pragma once

#include <QWidget>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelMenuBar/RepoListView/SearchHitRow.hpp"
#include "OrvelSyncModel/Published.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;

// The dropdown's one search field over the drive's paths, the projects'
// deleted files and their content. Typing is debounced: once the text has
// stayed the same for `debounceDelay` on the store's timer, the store
// searches it exactly as typed (also an emptied field). Under the field it
// lists what the store's latest search published, for as long as the store's
// query is not empty: the first `shownHits` hits, or the no-matches line, and
// the store's notice. Return in the field does nothing.
class DropdownSearchSection final : public QWidget {
public:
    DropdownSearchSection(std::shared_ptr<SyncStore> store, SearchHitRow::DriveFolderLookup driveFolder,
                          QWidget* parent = nullptr);
    ~DropdownSearchSection() override;
    DropdownSearchSection(const DropdownSearchSection&) = delete;
    DropdownSearchSection& operator=(const DropdownSearchSection&) = delete;

    const std::shared_ptr<SyncStore> store;

    // The text in the field, as UTF-8.
    std::string query() const;
    // The rows shown, in order.
    std::vector<SearchHitRow*> rows() const;

    // "No matches for “query”."
    static std::string noMatches(std::string_view query);

    static constexpr std::chrono::nanoseconds debounceDelay = std::chrono::milliseconds(250);
    static constexpr std::size_t shownHits = 8;
    static constexpr std::string_view placeholder = "Search drive, deleted files, timeline";
    static constexpr std::string_view fieldLabel = "Search the drive, historical deletion records, and the timeline";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void queryChanged(const QString& text);
    void fieldsChanged();
    void render();
    void renderHits(const std::vector<sync_model::DropdownSearchHit>& hits);

    SearchHitRow::DriveFolderLookup driveFolder_;
    // The text the pending search was started for.
    QString query_;
    // The pending search, cancelled by the next change of the text.
    std::shared_ptr<TaskHandle> debounce_;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;

    QLineEdit* field_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* results_ = nullptr;
    QWidget* hitList_ = nullptr;
    QVBoxLayout* hitLayout_ = nullptr;
    QLabel* noMatches_ = nullptr;
    QLabel* notice_ = nullptr;
    std::vector<std::pair<std::string, SearchHitRow*>> rows_;
};

}  // namespace orvel::orvel_menu_bar
