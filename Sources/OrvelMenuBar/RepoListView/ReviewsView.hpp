#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class OverlayHeader;

// The dropdown's panel of a project's reviews: what the store's
// `reviewsRender` holds (loading, a notice, no reviews, or one row per
// review), with "Approve" and "Request changes" on every review that waits
// ("in_review"). It keeps no state of its own: it redraws from the store on
// its change notifications, at most once per turn of the main executor, and
// keeps each review's row (keyed by its identifier) across redraws.
class ReviewsView : public QWidget {
public:
    ReviewsView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr);
    ~ReviewsView() override;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // Draws the store's state now.
    void render();

    // How many review rows were made since the view was built (a redraw that
    // only changes rows makes none).
    int rowsMade() const noexcept { return rowsMade_; }

    // The panel's header: its back button and title.
    OverlayHeader* header() const noexcept { return header_; }

    // "Reviews — " and the project's listed name, else its identifier.
    std::string title() const;

    // What assistive technologies read for a review's row and its two
    // buttons, around the review's title and state as the worker sent them.
    static std::string rowAccessibleName(const sync_model::ReviewSummary& review);
    static std::string approveAccessibleName(std::string_view title);
    static std::string requestChangesAccessibleName(std::string_view title);

private:
    struct Row;

    void fieldsChanged();
    void renderRows(const std::vector<sync_model::ReviewSummary>& reviews);
    std::unique_ptr<Row> makeRow();
    void updateRow(Row& row, const sync_model::ReviewSummary& review);

    OverlayHeader* header_ = nullptr;
    QLabel* notice_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    // Rows in the order shown, keyed by review identifier and, for an
    // identifier listed twice, by its occurrence.
    std::vector<std::pair<std::pair<std::string, int>, std::unique_ptr<Row>>> rows_;
    int rowsMade_ = 0;
    // One render per turn of the main thread, made at the first request.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;
};

}  // namespace orvel::orvel_menu_bar
