/*
 * Matches the rows kept from the last snapshot to the projects of a new one by identifier, so that
 * a project that stays listed keeps its widget. apply() claims an old row for each mention or has
 * one made, deletes the rows nobody claimed, and then replaces entries_. Both apply() and find()
 * look rows up through first_, which holds positions in entries_, so index() may run only after
 * that replacement.
 */
#include "OrvelMenuBar/RepoListView/RepoRowSet.hpp"

#include <utility>

#include "OrvelMenuBar/RepoListView/RepoRow.hpp"

namespace orvel::orvel_menu_bar {

RepoRowSet::Update RepoRowSet::apply(const std::vector<sync_model::RepoStatus>& repos, sync_model::UnixTime now,
                                     const Make& make, const Drop& drop) {
    Update update;
    std::vector<Entry> next;
    next.reserve(repos.size());
    std::vector<char> taken(entries_.size(), 0);
    for (const sync_model::RepoStatus& repo : repos) {
        std::size_t at = entries_.size();
        if (const auto found = first_.find(repo.repoID); found != first_.end()) {
            // The project's first row, or for a second mention its next
            // row not yet taken.
            at = found->second;
            if (taken[at] != 0) {
                // With rows A, B, A and a snapshot naming A twice, the second A finds row 0 taken,
                // passes B and claims row 2; a third A would run to the end and get a new row.
                do {
                    ++at;
                } while (at < entries_.size() && (taken[at] != 0 || entries_[at].repoID != repo.repoID));
            }
        }
        RepoRow* row = nullptr;
        if (at < entries_.size()) {
            taken[at] = 1;
            row = entries_[at].row;
            if (!(row->repo() == repo)) {
                row->setRepo(repo, now);
                ++update.updated;
            }
        } else {
            row = make(repo);
            ++update.made;
        }
        next.push_back(Entry{repo.repoID, row});
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (taken[i] != 0) continue;
        if (drop) drop(*entries_[i].row);
        delete entries_[i].row;
        ++update.removed;
    }
    update.reordered = update.made > 0 || update.removed > 0 || next.size() != entries_.size();
    for (std::size_t i = 0; !update.reordered && i < next.size(); ++i) {
        update.reordered = next[i].row != entries_[i].row;
    }
    entries_ = std::move(next);
    // Without a reorder each row stands where it stood, for the same identifier, so the positions
    // in first_ still hold.
    if (update.reordered) index();
    return update;
}

void RepoRowSet::index() {
    first_.clear();
    first_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) first_.try_emplace(entries_[i].repoID, i);
}

std::vector<RepoRow*> RepoRowSet::rows() const {
    std::vector<RepoRow*> rows;
    rows.reserve(entries_.size());
    for (const Entry& entry : entries_) rows.push_back(entry.row);
    return rows;
}

RepoRow* RepoRowSet::find(const std::string& repoID) const {
    const auto found = first_.find(repoID);
    return found == first_.end() ? nullptr : entries_[found->second].row;
}

}  // namespace orvel::orvel_menu_bar
