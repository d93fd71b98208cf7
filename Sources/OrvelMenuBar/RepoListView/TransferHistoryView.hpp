#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/ActivityHistory.hpp"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class OverlayHeader;

// The dropdown's panel of the worker's completed transfers: what the store's
// `historyLoad` holds (loading, no transfers, a failure, a worker too old to
// keep a history, or one row per transfer in the store's order inside a
// scrolling region at most 320 points high). It keeps no state of its own:
// it redraws from the store on its change notifications, at most once per
// turn of the main executor, computing each row's age for the store clock's
// time of that redraw, and keeps each transfer's row (keyed by the entry's
// identity) across redraws. Its header's back button closes the panel.
class TransferHistoryView final : public QWidget {
public:
    explicit TransferHistoryView(std::shared_ptr<SyncStore> store, QWidget* parent = nullptr);
    ~TransferHistoryView() override;

    const std::shared_ptr<SyncStore> store;

    // The most the list of rows grows before it scrolls.
    static constexpr int listHeightLimit = 320;

    // Draws the store's state now.
    void render();

    OverlayHeader* header() const noexcept { return header_; }
    // "Loading history…" or "No completed transfers yet." (hidden otherwise).
    QLabel* caption() const noexcept { return caption_; }
    // The failure's message beside its symbol (hidden otherwise).
    QWidget* failure() const noexcept { return failure_; }
    QLabel* failureText() const noexcept { return failureText_; }
    // The prompt to update a worker that keeps no history (hidden otherwise).
    QWidget* olderWorker() const noexcept { return olderWorker_; }
    QLabel* olderWorkerText() const noexcept { return olderWorkerText_; }
    // The scrolling region of the rows (hidden without rows).
    QScrollArea* list() const noexcept { return list_; }
    // The rows in the order shown.
    std::vector<QWidget*> rows() const;
    // How many rows were made since the view was built.
    int rowsMade() const noexcept { return rowsMade_; }

    // A transfer's duration: below ten seconds with one decimal ("2.4s"),
    // from ten seconds on in whole seconds, halves away from zero ("11s");
    // anything below one millisecond counts as none ("0.0s").
    static std::string durationText(std::int64_t ms);
    // "<files> · <duration> · <age>", the age counted up to `now`.
    static std::string detailText(const sync_model::SyncActivityEvent& event, sync_model::UnixTime now);
    // "<repo>: sent|received <files> in <duration>, <age>."
    static std::string accessibilityLabel(const sync_model::ActivityHistoryEntry& entry, sync_model::UnixTime now);

private:
    struct Row;

    void renderRows(const std::vector<sync_model::ActivityHistoryEntry>& entries, sync_model::UnixTime now);
    std::unique_ptr<Row> makeRow();
    void fitList();
    sync_model::UnixTime now() const;

    OverlayHeader* header_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* failure_ = nullptr;
    QLabel* failureText_ = nullptr;
    QWidget* olderWorker_ = nullptr;
    QLabel* olderWorkerText_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    // Rows in the order shown, keyed by entry identity and, for an identity
    // listed twice, by its occurrence.
    std::vector<std::pair<std::pair<std::string, int>, std::unique_ptr<Row>>> rows_;
    int rowsMade_ = 0;
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
