#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"
#include "Platform/FileProvider/Fuse/ServingHandOver.hpp"

namespace orvel::platform::file_provider::fuse::detail {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

namespace {

// How many times a listing starts again because the worker's tree moved on
// since its first page, once this host's own sends are answered.
constexpr int listingRestarts = 3;

// Lists a container from its initial page to the last, once; runs without
// the lock. `moved` tells that a later page was refused because the
// worker's tree changed since the first (the worker's pages all belong to
// the generation of the first).
int listOnce(State& state, const std::string& container, std::vector<ItemPointer>& out, bool& moved) {
    moved = false;
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = state.extension->enumerator(container);
    } catch (const ExtensionError& error) {
        return hostErrno(error);
    }
    if (!enumerator) {
        return EIO;
    }
    FileProviderPage page{InitialPage::sortedByName};
    int result = 0;
    for (bool first = true;; first = false) {
        CompletionSlot<PageResult> slot;
        const std::int64_t deadline = state.deadline();
        enumerator->enumerateItems(std::make_shared<PageObserver>(slot.deliverer()), page);
        auto answer = state.await(slot, deadline);
        if (!answer) {
            result = EIO;
            break;
        }
        if (answer->error) {
            moved = !first && isAnchorExpired(*answer->error);
            result = hostErrno(*answer->error);
            break;
        }
        for (auto& item : answer->items) {
            out.push_back(std::move(item));
        }
        if (!answer->nextPage) {
            break;
        }
        if (*answer->nextPage == page) {
            // A page that leads to itself never ends.
            result = EIO;
            break;
        }
        page = std::move(*answer->nextPage);
    }
    enumerator->invalidate();
    return result;
}

// While a listing starts again, the drive's sends wait: each one the worker
// takes moves its tree on, and with many queued a listing of several pages
// would never end. Held for the rest of the listing.
class SendsHeld {
public:
    explicit SendsHeld(State& state) : state_(state) {
        auto lock = state_.acquire();
        ++state_.listingsHoldingSends;
    }
    ~SendsHeld() {
        {
            auto lock = state_.acquire();
            --state_.listingsHoldingSends;
        }
        state_.wakeSender();
    }
    SendsHeld(const SendsHeld&) = delete;
    SendsHeld& operator=(const SendsHeld&) = delete;

    // Waits until no send is out, up to a call's deadline; false when one
    // still is then. On the sender's thread, the sends it has chosen and
    // not handed over yet go only after this listing, and are not waited
    // for.
    bool drained() {
        handOverServing();
        const std::int64_t deadline = state_.deadline();
        auto lock = state_.acquire();
        const bool onSender = state_.sender.get_id() == std::this_thread::get_id();
        for (;;) {
            const std::size_t notOut = onSender ? state_.chosenNotIssued : 0;
            if (state_.inFlight <= notOut || state_.stopping) return state_.inFlight <= notOut;
            const std::int64_t now = state_.clock->monotonicMillis();
            if (now >= deadline) return false;
            // The injected clock may not move with real time.
            const auto step = std::chrono::milliseconds(std::min<std::int64_t>(deadline - now, 20));
            state_.queueChanged.wait_for(lock, step);
        }
    }

private:
    State& state_;
};

}  // namespace

// A listing whose tree moved on at the worker starts again from its first
// page, as the system does when a page has expired, rather than failing
// the program that listed.
int listAll(State& state, const std::string& container, std::vector<ItemPointer>& out) {
    const std::size_t before = out.size();
    std::optional<SendsHeld> held;
    for (int restarts = 0;; ++restarts) {
        bool moved = false;
        const int result = listOnce(state, container, out, moved);
        if (!moved || restarts == listingRestarts) return result;
        out.resize(before);
        if (!held) held.emplace(state);
        if (!held->drained()) return result;
        {
            auto lock = state.acquire();
            state.note(log::Level::notice, "the listing of " + container + " starts again: the worker's tree moved on");
        }
    }
}

namespace {

// Records a listed item, unless a send of its node was accepted since the
// listing began: the listing's item is older than the one accepted.
void upsertListed(State& state, const ItemPointer& item, std::uint64_t acceptedBefore,
                  std::vector<KernelInvalidation>* invalidations) {
    if (auto known = state.node(state.inodeOf(item->itemIdentifier())); known && known->acceptedSerial > acceptedBefore) {
        return;
    }
    state.upsert(item, 0, invalidations);
}

// The root item a lookup answers while the extension cannot be used (its
// lease refused): reading alone. The host never keeps it.
bool isStandInRoot(const FileProviderItem& item) { return item.capabilities() == ItemCapabilities::allowsReading; }

}  // namespace

// Reads the root item, which says whether the root may be written to. Only
// a real answer is kept; a refusal or a stand-in root leaves the root to be
// asked again.
int readRootItem(State& state) {
    CompletionSlot<std::pair<ItemPointer, std::optional<ExtensionError>>> slot;
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->item(std::string(FileProviderItemIdentifier::rootContainer),
                          [deliver](ItemPointer item, std::optional<ExtensionError> error) {
                              deliver({std::move(item), std::move(error)});
                          });
    auto answer = state.await(slot, deadline);
    if (!answer) {
        return EIO;
    }
    if (answer->second) {
        return hostErrno(*answer->second);
    }
    if (!answer->first) {
        return EIO;
    }
    if (isStandInRoot(*answer->first)) {
        return EAGAIN;
    }
    auto lock = state.acquire();
    state.upsert(answer->first, 0, nullptr);
    state.rootAnswered = true;
    return 0;
}

void askForRootAgain(State& state, bool now) {
    {
        auto lock = state.acquire();
        if (state.rootAnswered) {
            return;
        }
        const std::int64_t at = state.clock->monotonicMillis();
        if (!now && at < state.rootAskedAgainAt) {
            return;
        }
        state.rootAskedAgainAt = at + State::rootAskAgainMillis;
    }
    readRootItem(state);
}

// Lists a folder's children once; later requests are served from the cache.
// The root's item is asked for until a real answer comes (see
// askForRootAgain).
int ensureListed(State& state, std::uint64_t inode) {
    if (inode == DriveFilesystem::rootInode) {
        askForRootAgain(state, false);
    }
    std::string identifier;
    std::uint64_t acceptedBefore = 0;
    {
        auto lock = state.acquire();
        auto folder = state.node(inode);
        if (!folder || !folder->linked) {
            return ENOENT;
        }
        if (!folder->isFolder) {
            return ENOTDIR;
        }
        if (folder->listed) {
            return 0;
        }
        identifier = folder->identifier;
        acceptedBefore = state.acceptSerial;
    }
    std::vector<ItemPointer> items;
    if (const int error = listAll(state, identifier, items)) {
        return error;
    }
    auto lock = state.acquire();
    auto folder = state.node(inode);
    if (!folder) {
        return ENOENT;
    }
    if (folder->listed) {
        // Another listing finished first; what was sent since it would look
        // stale to this older one.
        return 0;
    }
    std::set<std::string> seen;
    for (const auto& item : items) {
        seen.insert(item->itemIdentifier());
        upsertListed(state, item, acceptedBefore, nullptr);
    }
    // Children the cache held that the listing no longer has are gone;
    // files created here and not yet sent stay, and so do entries accepted
    // since the listing began.
    std::vector<std::shared_ptr<Node>> stale;
    for (const auto& child : state.childrenOf(*folder)) {
        if (child->item && !seen.contains(child->identifier) && child->acceptedSerial <= acceptedBefore) {
            stale.push_back(child);
        }
    }
    for (const auto& child : stale) {
        state.removeElsewhere(child, nullptr);
    }
    folder->listed = true;
    state.persist(*folder);
    return 0;
}

int listAgain(State& state, const std::string& container, std::vector<KernelInvalidation>* invalidations) {
    std::uint64_t acceptedBefore = 0;
    {
        auto lock = state.acquire();
        acceptedBefore = state.acceptSerial;
    }
    std::vector<ItemPointer> items;
    if (const int error = listAll(state, container, items)) {
        return error;
    }
    auto lock = state.acquire();
    for (const auto& item : items) {
        // Only an item at the name of a node made here is what the listing
        // looks for; the feed keeps the others, and what it told since the
        // listing began (an item removed or renamed elsewhere) is newer
        // than the listing.
        const auto held = state.byName.find({item->parentItemIdentifier(), item->filename()});
        const auto holder = held != state.byName.end() ? state.node(held->second) : nullptr;
        if (!holder || holder->created() || holder->inode == DriveFilesystem::rootInode) continue;
        upsertListed(state, item, acceptedBefore, invalidations);
    }
    return 0;
}

// Lists the working set again to its last page: every item seen is updated,
// every other item the extension once gave is gone.
HostReply<std::vector<KernelInvalidation>> relistWorkingSet(State& state, std::shared_ptr<FileProviderEnumerator> enumerator) {
    using Reply = HostReply<std::vector<KernelInvalidation>>;
    CompletionSlot<SyncAnchor> anchorSlot;
    const std::int64_t deadline = state.deadline();
    auto deliverAnchor = anchorSlot.deliverer();
    enumerator->currentSyncAnchor([deliverAnchor](SyncAnchor anchor) { deliverAnchor(std::move(anchor)); });
    auto anchor = state.await(anchorSlot, deadline);
    if (!anchor) {
        return Reply::failure(EIO);
    }
    std::uint64_t acceptedBefore = 0;
    {
        auto lock = state.acquire();
        acceptedBefore = state.acceptSerial;
    }
    std::vector<ItemPointer> items;
    if (const int error = listAll(state, std::string(FileProviderItemIdentifier::workingSet), items)) {
        return Reply::failure(error);
    }
    std::vector<KernelInvalidation> invalidations;
    auto lock = state.acquire();
    std::set<std::string> seen;
    for (const auto& item : items) {
        seen.insert(item->itemIdentifier());
        upsertListed(state, item, acceptedBefore, &invalidations);
    }
    std::vector<std::shared_ptr<Node>> gone;
    for (const auto& [inode, node] : state.nodes) {
        if (inode != DriveFilesystem::rootInode && node->linked && node->item && !seen.contains(node->identifier) &&
            node->acceptedSerial <= acceptedBefore) {
            gone.push_back(node);
        }
    }
    for (const auto& node : gone) {
        state.removeElsewhere(node, &invalidations);
    }
    // The working set is every item: each folder's children are known now,
    // and served from the replica whether the worker answers or not.
    for (const auto& [inode, node] : state.nodes) {
        if (node->isFolder && node->linked && !node->listed) {
            node->listed = true;
            state.persist(*node);
        }
    }
    state.anchor = std::move(*anchor);
    return Reply{0, std::move(invalidations)};
}

}  // namespace orvel::platform::file_provider::fuse::detail
