/*
 * Orders queued changes so that those touching the same item, folder or name go one after another,
 * while unrelated ones may go side by side. Each change is turned into keys, and every key has a
 * chain of sequence numbers in ascending order. A change is eligible while it heads all of its
 * chains, and finishing it lets the next heads move up. The chains and the eligible set are
 * derived from the changes' fields, so those fields must not be altered while a change is linked,
 * except through retarget.
 */
#include "Platform/FileProvider/Fuse/DriveFilesystem/UploadQueue.hpp"

#include <algorithm>
#include <utility>

namespace orvel::platform::file_provider::fuse::detail {

namespace {

// The leading letter keeps item keys and name keys apart in the one map of chains.
std::string itemKey(std::uint64_t node) { return "i" + std::to_string(node); }
std::string nameKey(std::uint64_t folder, const std::string& name) { return "n" + std::to_string(folder) + "/" + name; }

}  // namespace

std::string_view kindText(QueuedChange::Kind kind) noexcept {
    switch (kind) {
        case QueuedChange::Kind::create: return "create";
        case QueuedChange::Kind::content: return "content";
        case QueuedChange::Kind::move: return "move";
        case QueuedChange::Kind::remove: return "remove";
    }
    return "unknown";
}

// A move of node 7 from folder 3 as "a" to folder 4 as "b" yields i3, i4, i7, n3/a and n4/b, so it
// waits for an earlier create of folder 4. The root gets no folder key: with one, all changes
// directly in it would go one at a time. Its names still get theirs.
std::vector<std::string> UploadQueue::keysOf(const QueuedChange& change) const {
    std::vector<std::string> keys{itemKey(change.node)};
    const auto folder = [&](std::uint64_t node) {
        if (node != 0 && node != root_) keys.push_back(itemKey(node));
    };
    using Kind = QueuedChange::Kind;
    if (change.kind == Kind::move || change.kind == Kind::remove) {
        folder(change.from);
        keys.push_back(nameKey(change.from, change.fromName));
    }
    if (change.kind == Kind::create || change.kind == Kind::move) {
        folder(change.to);
        keys.push_back(nameKey(change.to, change.name));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

void UploadQueue::link(const QueuedChange& change) {
    for (const auto& key : keysOf(change)) {
        chains_[key].insert(change.sequence);
    }
}

void UploadQueue::unlink(const QueuedChange& change) {
    // New heads are rechecked only after the loop, when the change has left every chain, as a head
    // may share several keys with it.
    std::vector<std::uint64_t> heads;
    for (const auto& key : keysOf(change)) {
        auto chain = chains_.find(key);
        if (chain == chains_.end()) continue;
        chain->second.erase(change.sequence);
        if (chain->second.empty()) {
            chains_.erase(chain);
        } else {
            heads.push_back(*chain->second.begin());
        }
    }
    eligible_.erase(change.sequence);
    for (const auto head : heads) recheck(head);
}

void UploadQueue::recheck(std::uint64_t sequence) {
    const auto found = changes_.find(sequence);
    if (found == changes_.end()) return;
    for (const auto& key : keysOf(found->second)) {
        const auto chain = chains_.find(key);
        // No chain is kept empty, so its first element can be read.
        if (chain == chains_.end() || *chain->second.begin() != sequence) {
            eligible_.erase(sequence);
            return;
        }
    }
    eligible_.insert(sequence);
}

std::uint64_t UploadQueue::add(QueuedChange change) {
    if (change.sequence == 0) change.sequence = last_ + 1;
    // A change with the highest number joins the end of its chains and displaces no head, so the
    // others need no recheck.
    const bool last = change.sequence > last_;
    last_ = std::max(last_, change.sequence);
    const auto sequence = change.sequence;
    auto [at, inserted] = changes_.insert_or_assign(sequence, std::move(change));
    link(at->second);
    recheck(sequence);
    if (!last) {
        // An entry put before others may now block the heads of its keys.
        for (const auto& key : keysOf(at->second)) {
            for (const auto other : chains_[key]) {
                if (other != sequence) recheck(other);
            }
        }
    }
    return sequence;
}

QueuedChange* UploadQueue::find(std::uint64_t sequence) {
    const auto found = changes_.find(sequence);
    return found == changes_.end() ? nullptr : &found->second;
}

const QueuedChange* UploadQueue::find(std::uint64_t sequence) const {
    const auto found = changes_.find(sequence);
    return found == changes_.end() ? nullptr : &found->second;
}

void UploadQueue::finish(std::uint64_t sequence) {
    const auto found = changes_.find(sequence);
    if (found == changes_.end()) return;
    // Copied because unlink works out the keys from the change's fields after the entry is erased.
    const QueuedChange change = found->second;
    changes_.erase(found);
    unlink(change);
}

void UploadQueue::retarget(std::uint64_t sequence, std::uint64_t to, const std::string& name) {
    auto* change = find(sequence);
    if (!change || change->started) return;
    // Must come before the fields change, or the chains of the old name would keep this sequence
    // and block later entries.
    unlink(*change);
    change->to = to;
    change->name = name;
    link(*change);
    // Out of its chains, it let the entries behind it become heads: on the
    // keys it has again, they wait for it once more.
    for (const auto& key : keysOf(*change)) {
        // This covers the change itself too, which unlink took out of the eligible set.
        for (const auto other : chains_.at(key)) recheck(other);
    }
}

// A started change stays eligible, since it holds its chains until finished, and is skipped here.
// Calling finish from visit would alter the set being walked.
void UploadQueue::forEachReady(const std::function<bool(std::uint64_t sequence)>& visit) const {
    for (const auto sequence : eligible_) {
        if (!changes_.at(sequence).started && !visit(sequence)) return;
    }
}

std::vector<std::uint64_t> UploadQueue::ofNode(std::uint64_t node) const {
    std::vector<std::uint64_t> out;
    const auto chain = chains_.find(itemKey(node));
    if (chain == chains_.end()) return out;
    for (const auto sequence : chain->second) {
        // A folder's chain also holds changes of items inside it, which are not the folder's own.
        if (changes_.at(sequence).node == node) out.push_back(sequence);
    }
    return out;
}

// Later changes that share a key directly; those waiting only on one of these are not included.
std::vector<std::uint64_t> UploadQueue::behind(std::uint64_t sequence) const {
    std::vector<std::uint64_t> out;
    const auto* change = find(sequence);
    if (!change) return out;
    for (const auto& key : keysOf(*change)) {
        const auto chain = chains_.find(key);
        if (chain == chains_.end()) continue;
        out.insert(out.end(), chain->second.upper_bound(sequence), chain->second.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Answers false for items directly in the root, whose key keysOf leaves out.
bool UploadQueue::othersInFolder(std::uint64_t folder) const {
    const auto chain = chains_.find(itemKey(folder));
    if (chain == chains_.end()) return false;
    return std::any_of(chain->second.begin(), chain->second.end(),
                       [&](std::uint64_t sequence) { return changes_.at(sequence).node != folder; });
}

bool UploadQueue::touchesName(std::uint64_t folder, const std::string& name) const {
    // unlink erases a chain with its last entry, so a present key means a queued change.
    return chains_.contains(nameKey(folder, name));
}

std::vector<std::uint64_t> UploadQueue::touchingName(std::uint64_t folder, const std::string& name) const {
    const auto chain = chains_.find(nameKey(folder, name));
    if (chain == chains_.end()) return {};
    return {chain->second.begin(), chain->second.end()};
}

}  // namespace orvel::platform::file_provider::fuse::detail
