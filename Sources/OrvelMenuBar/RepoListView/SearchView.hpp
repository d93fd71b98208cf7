#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Published.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CoalescedRedraw;
class OverlayHeader;

// The dropdown's panel that searches one project's timeline and deleted
// files and lists the hits, each marked verified or unverified. It holds only
// the text being typed; the results and what is shown live in the store
// (`searchRender`). A hit row has no action.
class SearchView final : public QWidget {
public:
    SearchView(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr);
    ~SearchView() override;
    SearchView(const SearchView&) = delete;
    SearchView& operator=(const SearchView&) = delete;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // The panel's header: its back button and title.
    OverlayHeader* header() const noexcept { return header_; }

    // "Search — " and the project's listed name, else its identifier.
    std::string title() const;

    // The text being typed, as UTF-8.
    std::string query() const;

    // Starts a search as a later task of the store's main executor, which
    // searches the field's text as it is when the task runs (not trimmed).
    // Every call starts its own search.
    void startSearch();

    // The texts of a hit row: its second line and its accessibility sentence.
    static std::string hitDetail(const sync_model::OmniHit& hit);
    static std::string hitAccessibleName(const sync_model::OmniHit& hit);

    static constexpr std::string_view titlePrefix = "Search \u2014 ";
    static constexpr std::string_view fieldPlaceholder = "Search timeline and deleted files";
    static constexpr std::string_view searchButtonTitle = "Search";

protected:
    // Return (or Enter) anywhere in the panel that no control takes starts a
    // search, as "Search" does: "Search" is the panel's default action.
    void keyPressEvent(QKeyEvent* event) override;

private:
    class HitRow;

    void fieldsChanged();
    void render();
    void renderHits(const std::vector<sync_model::OmniHit>& hits);
    void showMessage(const std::string& text);

    // Flags this view's posted tasks: they do nothing once it is gone.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
    // One render per turn of the main thread, made at the first request.
    std::unique_ptr<CoalescedRedraw> renderRequest_;
    sync_model::ChangeConnection storeChanges_;

    OverlayHeader* header_ = nullptr;

    QLineEdit* field_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* hitList_ = nullptr;
    QVBoxLayout* hitLayout_ = nullptr;
    // The rows shown, in the store's order, each keyed by its hit's `id`.
    std::vector<std::pair<std::string, HitRow*>> rows_;
};

}  // namespace orvel::orvel_menu_bar
