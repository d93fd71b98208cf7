#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace orvel::orvel_menu_bar {

class CappedScrollArea;
class SyncStore;

// What the deleted-file section lists for the store's last search. Pure.
struct DeletedFileSearchPresentation {
    enum class Results { help, noRecords, rows };

    struct Row {
        std::string ghostID;
        std::string path;
        // "deleted 3d ago · delete", and the unavailable sentence when no
        // restore is offered.
        std::string detail;
        bool offersRestore = false;
        // "Restore " + the display name + " as it was before it was deleted".
        std::string restoreSpoken;
        // The help text and spoken label of "Inspect point…".
        std::string inspectHelp;
        std::string inspectSpoken;
        bool operator==(const Row&) const = default;
    };

    Results results = Results::help;
    // The help or no-records text.
    std::string message;
    std::vector<Row> rows;
    // A restore runs: every "Restore" is disabled.
    bool restoring = false;

    static constexpr std::string_view heading = "Deleted-file history";
    static constexpr std::string_view placeholder = "Search deleted-file history";
    static constexpr std::string_view fieldSpoken = "Search historical deletion records";
    static constexpr std::string_view findTitle = "Find";
    static constexpr std::string_view inspectTitle = "Inspect point\u2026";
    static constexpr std::string_view helpText =
        "Search a filename or fragment. Restore is offered when the record names the version from before the file "
        "was deleted.";
    static std::string noRecords(std::string_view query);

    // The results of the search `query` (as the store sent it) that found
    // `hits`, in their order, for the project `repo` (absent: not listed).
    static DeletedFileSearchPresentation of(std::string_view query, const std::vector<sync_model::GhostHit>& hits,
                                            const std::optional<sync_model::RepoStatus>& repo, sync_model::UnixTime now,
                                            bool restoring);

    bool operator==(const DeletedFileSearchPresentation&) const = default;
};

// The timeline's deleted-file history: its heading, the search field with
// "Find", and the store's records of the last search made for this project
// (records found for another project are not this project's: they show as
// no search). Each record offers "Restore" when that file can be restored
// on its own (proposing the restore to the store, which the restore
// confirmation then asks about) and "Inspect point…", which scrubs the
// timeline to the last milestone before the deletion.
//
// A search runs as a task of the store's main executor and searches the
// field's text as typed. Return in the field starts one search; so does
// "Find", which is also what Return does elsewhere in the timeline
// (`find`).
class DeletedFileSearch final : public QWidget {
public:
    static constexpr int maximumResultsHeight = 150;

    DeletedFileSearch(std::shared_ptr<SyncStore> store, std::string repoID, QWidget* parent = nullptr);
    ~DeletedFileSearch() override;

    const std::shared_ptr<SyncStore> store;
    const std::string repoID;

    // The field's text, as UTF-8.
    std::string query() const;
    // The field's submit: a search of the field's text through the shared
    // search task body.
    void submit();
    // "Find": a search of the field's text.
    void find();
    // A record's "Restore" and "Inspect point…".
    void restore(const std::string& ghostID, const std::string& path);
    void inspect(const std::string& ghostID, const std::string& path);

    // Draws the store's state now.
    void render();

    QLineEdit* field() const noexcept { return field_; }
    QPushButton* findButton() const noexcept { return find_; }
    QLabel* messageLabel() const noexcept { return message_; }
    CappedScrollArea* results() const noexcept { return results_; }
    std::vector<QWidget*> rows() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    class ResultRow;

    sync_model::UnixTime now() const;
    const std::vector<sync_model::GhostHit>& hits() const;

    // Flags this section's posted tasks: they do nothing once it is gone.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
    QLineEdit* field_ = nullptr;
    QPushButton* find_ = nullptr;
    QLabel* message_ = nullptr;
    CappedScrollArea* results_ = nullptr;
    QWidget* rowBox_ = nullptr;
    QVBoxLayout* rowLayout_ = nullptr;
    std::vector<std::pair<std::pair<std::string, int>, ResultRow*>> rows_;
    std::optional<DeletedFileSearchPresentation> shown_;
};

}  // namespace orvel::orvel_menu_bar
