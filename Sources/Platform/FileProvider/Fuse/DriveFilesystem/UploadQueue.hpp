#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The drive's unsent changes in the order they were made, and which of them
// may go to the extension now.
namespace orvel::platform::file_provider::fuse::detail {

// One change of the local replica still to be sent. Entries are named by
// the inodes of the drive (which never repeat, across restarts too).
struct QueuedChange {
    enum class Kind { create, content, move, remove };

    std::uint64_t sequence = 0;
    Kind kind = Kind::content;
    std::uint64_t node = 0;
    // The folder and name the entry leaves (move, remove) and takes
    // (create, move); 0 when there is none.
    std::uint64_t from = 0;
    std::string fromName;
    std::uint64_t to = 0;
    std::string name;

    // Not kept across restarts.
    bool started = false;
    // Whether an earlier attempt may have reached the worker: it was not
    // answered (the worker could not be reached, or the host ended).
    bool uncertain = false;
    int attempts = 0;
    // A move refused at a version the item has since left elsewhere goes
    // again at the newer one this many times (see check()).
    int newerBases = 0;
    // How many times its check could not ask the worker (see check()).
    int unchecked = 0;
    // The worker's refusal of the last attempt, told when the check that
    // follows it finds the entry refused.
    std::string refusal;
};

std::string_view kindText(QueuedChange::Kind kind) noexcept;

// The entries and the keys they touch: the entry's own item, the folders it
// leaves and enters (but the root), and the names it frees and takes. An
// entry may go once it is the oldest unfinished entry on every one of its
// keys, which keeps the changes of one item in order, a child after the
// create of its folder, a folder's removal after its children's, one entry
// at a time in a folder (a create there may move the folder's version), and
// a name taken only after it was freed.
class UploadQueue {
public:
    explicit UploadQueue(std::uint64_t rootNode) : root_(rootNode) {}

    // Adds an entry at the end (sequence 0) or at its own sequence (one
    // restored from the journal); answers its sequence.
    std::uint64_t add(QueuedChange change);
    QueuedChange* find(std::uint64_t sequence);
    const QueuedChange* find(std::uint64_t sequence) const;
    // Removes a finished entry.
    void finish(std::uint64_t sequence);
    // Gives an entry that has not started another place and name to take.
    void retarget(std::uint64_t sequence, std::uint64_t to, const std::string& name);

    // The entries that may go now and have not started, oldest first, until
    // `visit` answers false.
    void forEachReady(const std::function<bool(std::uint64_t sequence)>& visit) const;
    // The unfinished entries of a node, oldest first.
    std::vector<std::uint64_t> ofNode(std::uint64_t node) const;
    // The unfinished entries that wait for this one on one of its keys,
    // oldest first.
    std::vector<std::uint64_t> behind(std::uint64_t sequence) const;
    // Whether an entry other than the node's own touches the node as a
    // folder, or one touches the name `name` in folder `folder`.
    bool othersInFolder(std::uint64_t folder) const;
    bool touchesName(std::uint64_t folder, const std::string& name) const;
    // The unfinished entries that free or take that name, oldest first.
    std::vector<std::uint64_t> touchingName(std::uint64_t folder, const std::string& name) const;

    bool empty() const { return changes_.empty(); }
    std::size_t size() const { return changes_.size(); }
    std::uint64_t lastSequence() const { return last_; }
    const std::map<std::uint64_t, QueuedChange>& entries() const { return changes_; }

private:
    std::vector<std::string> keysOf(const QueuedChange& change) const;
    void link(const QueuedChange& change);
    void unlink(const QueuedChange& change);
    void recheck(std::uint64_t sequence);

    std::uint64_t root_;
    std::uint64_t last_ = 0;
    std::map<std::uint64_t, QueuedChange> changes_;
    std::map<std::string, std::set<std::uint64_t>> chains_;
    // The entries that are the oldest on every key they have.
    std::set<std::uint64_t> eligible_;
};

}  // namespace orvel::platform::file_provider::fuse::detail
