#include "Platform/FileProvider/Fuse/DriveFilesystem/SendHolds.hpp"

#include <algorithm>
#include <set>

namespace orvel::platform::file_provider::fuse::detail {

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;
using Kind = QueuedChange::Kind;

// Whether an entry into that folder can go now, waits, or never can.
Hold holdOfFolder(const State& state, std::uint64_t inode) {
    if (inode == DriveFilesystem::rootInode) return Hold::none;
    const auto folder = state.node(inode);
    if (!folder) return Hold::never;
    if (folder->created()) return Hold::none;
    return folder->awaitsListing ? Hold::untilListed : Hold::never;
}

}  // namespace

Hold holdOf(const State& state, const QueuedChange& change, const Node* node) {
    if (!node) return Hold::never;
    switch (change.kind) {
        case Kind::create:
            if (!node->isFolder && node->openWriters > 0) return Hold::untilClosed;
            return holdOfFolder(state, change.to);
        case Kind::content:
            if (node->openWriters > 0) return Hold::untilClosed;
            return node->created() ? Hold::none : Hold::never;
        case Kind::move:
            if (!node->created()) return Hold::never;
            return holdOfFolder(state, change.to);
        case Kind::remove:
            if (!node->created()) return Hold::never;
            return node->isFolder && state.keepsMovedOut(*node) ? Hold::untilMovedOut : Hold::none;
    }
    return Hold::never;
}

// That removal, then those of the removed folders its folder is in.
std::vector<std::uint64_t> withRemovalsAbove(const State& state, std::uint64_t sequence) {
    std::vector<std::uint64_t> removals{sequence};
    const auto* removal = state.queue.find(sequence);
    const auto folder = removal ? state.node(removal->node) : nullptr;
    if (const auto above = folder ? state.parentOf(*folder) : nullptr) {
        const auto more = state.removalsFrom(*above);
        removals.insert(removals.end(), more.begin(), more.end());
    }
    return removals;
}

// What a folder's removal that waits for the items moved out of it
// (Hold::untilMovedOut) does for what waits behind it (the lock held). It
// waits for as long as the user leaves such an item where it is, and would
// hold up meanwhile that item's next change, which it waits for (neither
// would ever go), and every change in the folder it was in (one entry at a
// time there). Those go first: the removal goes again behind them, as do
// the removals of the removed folders it is in, which wait for it
// (State::removalsFrom). An entry that takes a name one of those removals
// frees (made there since) goes only once that removal has: while one
// waits, nothing goes first but the item's next change, directly behind
// the removal or behind what is. A node made here at that name that the
// item's next change goes into (the user made the folder again and put the
// item back) can go neither first nor after: it moves on to the next free
// name, as when an item of the extension's holds the name here. Nor does a
// removal let go first only another that waits so: the two would take
// turns for ever.
Passing passingOf(const State& state, std::uint64_t sequence) {
    Passing passing;
    if (!state.queue.find(sequence)) return passing;
    const auto removals = withRemovalsAbove(state, sequence);
    const auto isRemoval = [&](std::uint64_t other) {
        return std::find(removals.begin(), removals.end(), other) != removals.end();
    };
    // The items those folders still keep that the user moved out.
    std::set<std::uint64_t> awaited;
    for (const auto own : removals) {
        const auto left = state.node(state.queue.find(own)->node);
        for (const auto inode : left ? left->movedOut : std::vector<std::uint64_t>()) {
            const auto moved = state.node(inode);
            if (moved && moved->item && state.inodeOf(moved->item->parentItemIdentifier()) == left->inode) {
                awaited.insert(inode);
            }
        }
    }
    bool itemBehind = false;
    bool othersBehind = false;
    std::vector<const QueuedChange*> nameTaken;
    for (const auto own : removals) {
        const auto& left = *state.queue.find(own);
        for (const auto other : state.queue.behind(own)) {
            if (isRemoval(other)) continue;
            const auto& change = *state.queue.find(other);
            if (awaited.contains(change.node)) {
                itemBehind = true;
            } else if ((change.kind == Kind::create || change.kind == Kind::move) && change.to == left.from &&
                       change.name == left.fromName) {
                nameTaken.push_back(&change);
            } else if (holdOf(state, change, state.node(change.node).get()) != Hold::untilMovedOut) {
                othersBehind = true;
            }
        }
    }
    // The items' changes queued since the removal.
    std::vector<const QueuedChange*> later;
    for (const auto inode : awaited) {
        for (const auto own : state.queue.ofNode(inode)) {
            if (own > sequence) later.push_back(state.queue.find(own));
        }
    }
    if (later.empty()) {
        passing.queueAgain = othersBehind && nameTaken.empty();
        return passing;
    }
    for (const auto* taker : nameTaken) {
        const auto made = state.node(taker->node);
        if (!made || made->created() || taker->kind != Kind::create || taker->started || taker->uncertain) continue;
        const bool goesInto = std::any_of(later.begin(), later.end(), [&](const QueuedChange* change) {
            if (change->kind != Kind::create && change->kind != Kind::move) return false;
            auto at = state.node(change->to);
            for (int depth = 0; at && depth < 4096; ++depth) {
                if (at->inode == made->inode) return true;
                if (at->inode == DriveFilesystem::rootInode) return false;
                at = state.parentOf(*at);
            }
            return false;
        });
        if (goesInto) passing.movingOn.push_back(taker->sequence);
    }
    if (!passing.movingOn.empty()) return passing;
    if (!itemBehind) {
        // Behind what waits behind the removal.
        std::vector<std::uint64_t> waiting;
        std::set<std::uint64_t> seen;
        for (const auto own : removals) {
            for (const auto other : state.queue.behind(own)) {
                if (!isRemoval(other) && seen.insert(other).second) waiting.push_back(other);
            }
        }
        while (!waiting.empty() && !itemBehind) {
            const auto next = waiting.back();
            waiting.pop_back();
            itemBehind = awaited.contains(state.queue.find(next)->node);
            for (const auto other : state.queue.behind(next)) {
                if (seen.insert(other).second) waiting.push_back(other);
            }
        }
    }
    passing.queueAgain = itemBehind || (othersBehind && nameTaken.empty());
    return passing;
}

}  // namespace orvel::platform::file_provider::fuse::detail
