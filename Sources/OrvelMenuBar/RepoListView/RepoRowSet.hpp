#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/UnixTime.hpp"

namespace orvel::orvel_menu_bar {

class RepoRow;

// The project rows of a list, keyed by project identifier and kept across
// status snapshots: each snapshot gives a row made for a new project, a new
// value to a row whose project changed (and to no other row), and the end of
// the rows whose project is gone. A project named twice in one snapshot gets
// a row per mention, the kept ones in their order.
//
// The set neither lays the rows out nor owns them between snapshots (they
// belong to the widget that holds them); it deletes the rows it drops.
class RepoRowSet {
public:
    // Makes the row of a new project (its parent and closures are the
    // caller's), and what happens to a row before it is deleted.
    using Make = std::function<RepoRow*(const sync_model::RepoStatus&)>;
    using Drop = std::function<void(RepoRow&)>;

    // What one snapshot did.
    struct Update {
        int made = 0;
        int updated = 0;
        int removed = 0;
        // Whether the rows now stand in another order than before (a row
        // made or removed counts): the caller places them again.
        bool reordered = false;
    };

    RepoRowSet() = default;
    RepoRowSet(const RepoRowSet&) = delete;
    RepoRowSet& operator=(const RepoRowSet&) = delete;

    // Brings the rows to `repos`, in its order; `now` is the time the
    // updated rows draw their activity lines for.
    Update apply(const std::vector<sync_model::RepoStatus>& repos, sync_model::UnixTime now, const Make& make,
                 const Drop& drop = {});

    // The rows in the order of the last snapshot.
    std::vector<RepoRow*> rows() const;
    // The first row of a project; null when none shows it.
    RepoRow* find(const std::string& repoID) const;
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::string repoID;
        RepoRow* row = nullptr;
    };
    // Where a project's first row stands in `entries_`, made again only
    // when the rows change order.
    void index();

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> first_;
};

}  // namespace orvel::orvel_menu_bar
