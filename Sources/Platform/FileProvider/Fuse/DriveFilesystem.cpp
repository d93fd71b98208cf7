/*
 * Turns file-system requests by inode and handle into calls on a ReplicatedExtension, whose
 * answers arrive through callbacks, and keeps a cached tree of nodes between the two. A node ties
 * an inode to an extension identifier, a parent and name, and up to two local files: fetched
 * content and a copy being written. Requests copy what they need under the state lock, release it
 * while waiting for the extension up to a deadline, then take it again and check what changed
 * before recording the answer. Writing raises a node's generation; fsync, the release of a writing
 * handle, or a truncate without other writers sends the copy. Working-set signals bring in changes
 * made elsewhere and return what the kernel has to forget.
 */
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider::fuse {

namespace {

// One page of a listing. An absent nextPage ends the listing only when error is empty as well, so
// listAll tests error first.
struct PageResult {
    std::vector<ItemPointer> items;
    std::optional<FileProviderPage> nextPage;
    std::optional<ExtensionError> error;
};

// One batch of changes. When error is set the lists are empty and the anchor is a default one, so
// neither may be recorded.
struct ChangeResult {
    std::vector<ItemPointer> updated;
    std::vector<std::string> deleted;
    SyncAnchor anchor;
    bool moreComing = false;
    std::optional<ExtensionError> error;
};

// The answer to a fetch. A file may come together with an error, and the host has to dispose of it
// in that case too.
struct FetchResult {
    std::optional<std::filesystem::path> contents;
    ItemPointer item;
    std::optional<ExtensionError> error;
};

// The answer to a creation or modification. When shouldFetchContent is set for a send, recordSent
// discards the snapshot and the next read fetches the content; mkdir and rename do not look at it.
struct MutationResult {
    ItemPointer item;
    bool shouldFetchContent = false;
    std::optional<ExtensionError> error;
};

// Collects one page of a listing and delivers it on the finishing call.
class PageObserver final : public EnumerationObserver {
public:
    explicit PageObserver(std::function<void(PageResult)> deliver) : deliver_(std::move(deliver)) {}

    // May be called several times before the finishing call, each time adding to the page. Null
    // items are dropped here, so the code that walks a listing dereferences its items without a
    // check.
    void didEnumerateItems(std::vector<ItemPointer> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item) {
                items_.push_back(std::move(item));
            }
        }
    }
    // The items are swapped out under the lock and delivered after it is released, so the receiver
    // does not run with this mutex held.
    void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
        std::vector<ItemPointer> items;
        {
            std::lock_guard lock(mutex_);
            items.swap(items_);
        }
        deliver_(PageResult{std::move(items), std::move(nextPage), std::nullopt});
    }
    // Items gathered before the error are left behind: a page that fails counts as failed as a
    // whole.
    void finishEnumeratingWithError(ExtensionError error) override {
        deliver_(PageResult{{}, std::nullopt, std::move(error)});
    }

private:
    std::function<void(PageResult)> deliver_;
    std::mutex mutex_;
    std::vector<ItemPointer> items_;
};

// Collects one answer of a change request.
class ChangesObserver final : public ChangeObserver {
public:
    explicit ChangesObserver(std::function<void(ChangeResult)> deliver) : deliver_(std::move(deliver)) {}

    // Updates and deletions gather in separate lists, so their order relative to each other is
    // lost. signalWorkingSet applies a batch's updates before its deletions.
    void didUpdateItems(std::vector<ItemPointer> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item) {
                result_.updated.push_back(std::move(item));
            }
        }
    }
    void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers) {
            result_.deleted.push_back(std::move(identifier));
        }
    }
    // Takes the gathered lists under the lock, completes the local result with the anchor and the
    // flag, and delivers it unlocked.
    void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) override {
        ChangeResult result;
        {
            std::lock_guard lock(mutex_);
            result = std::move(result_);
        }
        result.anchor = std::move(anchor);
        result.moreComing = moreComing;
        deliver_(std::move(result));
    }
    // Starts from a new result instead of the gathered one, so part of a failed batch does not
    // reach the cache while the stored anchor stays before it.
    void finishEnumeratingWithError(ExtensionError error) override {
        ChangeResult result;
        result.error = std::move(error);
        deliver_(std::move(result));
    }

private:
    std::function<void(ChangeResult)> deliver_;
    std::mutex mutex_;
    ChangeResult result_;
};

// The domain is compared as well as the code, since a code has a meaning only within its domain.
// This is the one error that signalWorkingSet answers with a full listing; others go back to the
// caller as an errno.
bool isAnchorExpired(const ExtensionError& error) {
    return error.domain() == ExtensionError::fileProviderDomain && error.code() == ExtensionError::Code::syncAnchorExpired;
}

// Gives 0 when the file cannot be examined, the same as for an empty file.
std::int64_t fileSize(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

}  // namespace

// The identifier of an entry the extension has not named yet. It is as unique as the inode it is
// built from: inode 7 gives "__fp/fs/fileID(7)". upsert replaces it once the extension answers
// with its own.
std::string localItemIdentifier(std::uint64_t inode) { return "__fp/fs/fileID(" + std::to_string(inode) + ")"; }

// One entry of the cached tree. Its fields are guarded by State::mutex, except inode, which is set
// at creation and read without the lock. Shared pointers keep a node valid across waits even after
// it left the maps, so code coming back from a wait has to look at linked before it relies on the
// entry still existing.
struct DriveFilesystem::Node {
    std::uint64_t inode = 0;
    std::string identifier;
    std::string parentIdentifier;
    std::string name;
    bool isFolder = false;
    // Absent while a file created here has not been accepted by the extension.
    ItemPointer item;
    // False once deleted; the node stays while handles are open.
    bool linked = true;
    // Whether the folder's children were listed.
    bool listed = false;
    // A local file with content known to the extension, either fetched or left from an accepted
    // send. It serves reads only while the contentVersion of materializedVersion equals that of
    // the item, so the two fields have to change together.
    std::optional<std::filesystem::path> materialized;
    ItemVersion materializedVersion;
    // The copy open for writing, and how far it was written and sent.
    std::optional<std::filesystem::path> working;
    // Counts changes to the written copy, while sentGeneration holds the count covered by the last
    // accepted send. With 3 sent and one more write during that send, generation is 4 and the node
    // is still dirty.
    std::uint64_t generation = 0;
    std::uint64_t sentGeneration = 0;
    // The version the written copy was made from (then the version each
    // accepted send answered): a modification goes out at this version.
    ItemVersion workingBase;
    // A send whose answer has not come, not even after its deadline: no
    // second send goes out until it does.
    bool sending = false;
    // Counts open handles and also an open or truncate in progress. While it is above zero, remove
    // leaves a deleted node and its files in place.
    int openHandles = 0;
    // The part of openHandles that may write. The written copy is not tidied away after a send
    // while this is above zero, because those writers hold descriptors to that very file.
    int openWriters = 0;
    std::int64_t modifiedMillis = 0;

    // Without a written copy there is nothing to send, whatever the two counters say.
    bool dirty() const { return working && generation != sentGeneration; }
};

namespace {

// A send's answer that came after its deadline, kept until the host next
// takes its lock.
struct LateSend {
    // Keeps the node alive until the answer is recorded, so that an entry deleted in the meantime
    // is still recognised by linked being false.
    std::shared_ptr<DriveFilesystem::Node> node;
    std::uint64_t generation = 0;
    std::filesystem::path snapshot;
    MutationResult result;
};

// Shared with the completions of sends, so a late answer never needs the
// host (which may be gone): the host takes what arrived under its own lock.
struct LateSends {
    // The store is held here as well as by the host, because the completion of a send may outlive
    // the host and the destructor below still needs it.
    std::shared_ptr<HostFileStore> files;
    std::mutex mutex;
    std::vector<LateSend> arrived;

    // Answers that no acquire picked up still have their snapshots on disk. They are removed when
    // the last holder goes, be it the host or a completion.
    ~LateSends() {
        for (const auto& late : arrived) {
            files->remove(late.snapshot);
        }
    }
};

std::string errnoName(int error) { return std::strerror(error); }

}  // namespace

// What the operations share. The mutex guards the maps, counters, anchor and nodes and is not
// recursive, so a function that calls acquire must not be entered with it held. The lock order is
// this mutex first and lateSends->mutex second; the completion of a late send takes just the
// second.
struct DriveFilesystem::State {
    // An open handle owns its descriptor: release closes it, and the destructor of State closes
    // those still open.
    struct Handle {
        std::uint64_t inode = 0;
        int descriptor = -1;
        bool writable = false;
    };

    std::shared_ptr<ReplicatedExtension> extension;
    std::shared_ptr<system::Clock> clock;
    std::shared_ptr<HostFileStore> files;
    Options options;

    mutable std::mutex mutex;
    std::shared_ptr<LateSends> lateSends;
    // Keeps every node reachable by inode. A deleted node with open handles stays here although it
    // is gone from byIdentifier and byName, so requests by inode go on working until the last
    // release.
    std::map<std::uint64_t, std::shared_ptr<Node>> nodes;
    std::map<std::string, std::uint64_t> byIdentifier;
    // Maps a parent identifier and a name to an inode. The order of the map matters: the children
    // of one folder lie next to each other, and a search from an empty name lands on the first of
    // them.
    std::map<std::pair<std::string, std::string>, std::uint64_t> byName;
    std::map<std::uint64_t, Handle> handles;
    // Only grows. An inode is not given out twice, so a number the kernel still remembers cannot
    // come to mean a different entry.
    std::uint64_t nextInode = rootInode + 1;
    std::uint64_t nextHandle = 1;
    // The point the next change request starts from. It is absent until a full listing of the
    // working set has succeeded.
    std::optional<SyncAnchor> anchor;

    // The deadline of a call made now: taken before the call, since the
    // extension may answer (or the clock move) before the call returns.
    std::int64_t deadline() const { return clock->monotonicMillis() + options.callTimeout.count(); }

    // Must be called without the mutex held, or other requests would stand still until the answer
    // or the deadline. An empty result means that the deadline passed first.
    template <class T>
    std::optional<T> await(CompletionSlot<T>& slot, std::int64_t deadlineMillis) {
        return slot.wait(*clock, deadlineMillis);
    }

    void note(log::Level level, const std::string& message) const {
        if (options.logger) {
            options.logger->log(level, message);
        }
    }

    // Takes the lock, first recording the late answers to sends that came
    // since it was last taken.
    std::unique_lock<std::mutex> acquire() {
        std::unique_lock held(mutex);
        std::vector<LateSend> arrived;
        {
            // The inner lock is held just for the swap, so completions arriving now do not wait
            // while the earlier answers are recorded and files are removed.
            std::lock_guard lateLock(lateSends->mutex);
            arrived.swap(lateSends->arrived);
        }
        for (auto& late : arrived) {
            recordLateSend(late);
        }
        return held;
    }

    // All below with the lock held.
    std::shared_ptr<Node> node(std::uint64_t inode) const {
        const auto found = nodes.find(inode);
        return found == nodes.end() ? nullptr : found->second;
    }
    std::shared_ptr<Node> child(const Node& parent, const std::string& name) const {
        const auto found = byName.find({parent.identifier, name});
        return found == byName.end() ? nullptr : node(found->second);
    }
    // 0 means that the identifier is unknown, and upsert reads it that way.
    std::uint64_t inodeOf(const std::string& identifier) const {
        const auto found = byIdentifier.find(identifier);
        return found == byIdentifier.end() ? 0 : found->second;
    }
    // Looks for the first key at or after the folder's identifier with an empty name. With the
    // keys (A, x) and (B, y), asking for A finds (A, x) and the identifiers match. The answer
    // covers what is cached, so callers run ensureListed on the folder first.
    bool hasChildren(const Node& folder) const {
        const auto found = byName.lower_bound({folder.identifier, std::string()});
        return found != byName.end() && found->first.first == folder.identifier;
    }

    // The root has no entry by name. An entry linked under a name already in use takes the key
    // over, which is why unlinkName compares inodes.
    void link(const Node& node) {
        if (node.inode != rootInode && node.linked) {
            byName[{node.parentIdentifier, node.name}] = node.inode;
        }
    }
    // Erases the key only while it still points to this node. If another node has taken the name
    // since, that node's entry has to survive.
    void unlinkName(const Node& node) {
        const auto found = byName.find({node.parentIdentifier, node.name});
        if (found != byName.end() && found->second == node.inode) {
            byName.erase(found);
        }
    }

    EntryAttributes attributes(const Node& node) const {
        EntryAttributes attributes;
        attributes.inode = node.inode;
        attributes.isFolder = node.isFolder;
        // With an item, its allowsWriting bit decides. Without one, a file created here is
        // writable while it waits to be accepted, but a root whose item was not read is read-only.
        const bool writable = node.item ? (node.item->capabilities() & ItemCapabilities::allowsWriting) != 0
                                        : node.inode != rootInode;
        if (node.isFolder) {
            attributes.permissions = writable ? 0755 : 0555;
        } else {
            attributes.permissions = writable ? 0644 : 0444;
            // The size of the written copy goes before the item's, so a writer sees the length of
            // its own unsent bytes. A negative documentSize is raised to 0 before the cast, which
            // would otherwise turn -1 into an enormous unsigned size.
            if (node.working) {
                attributes.size = static_cast<std::uint64_t>(fileSize(*node.working));
            } else if (node.item && node.item->documentSize()) {
                attributes.size = static_cast<std::uint64_t>(std::max<std::int64_t>(*node.item->documentSize(), 0));
            }
        }
        attributes.modifiedMillis = node.modifiedMillis;
        return attributes;
    }

    // Enters the node by inode only. The caller has to set the identifier, add it to byIdentifier
    // and link the name, or the node cannot be found by either.
    std::shared_ptr<Node> newNode(std::uint64_t inode) {
        auto made = std::make_shared<Node>();
        made->inode = inode;
        made->modifiedMillis = clock->wallMillis();
        nodes[inode] = made;
        return made;
    }

    // Records an item the extension gave: a known identifier updates its
    // node (moving its name when it moved), an unknown one takes the node of
    // `inodeHint` (a local item now named by the extension) or a new inode.
    std::shared_ptr<Node> upsert(const ItemPointer& item, std::uint64_t inodeHint,
                                 std::vector<KernelInvalidation>* invalidations) {
        const std::string identifier = item->itemIdentifier();
        std::shared_ptr<Node> target;
        // A known identifier goes before the hint. recordSent depends on this and first removes
        // any other node that carries the identifier, since the answer would otherwise land on
        // that one.
        if (const std::uint64_t known = inodeOf(identifier)) {
            target = node(known);
        }
        if (!target && inodeHint != 0) {
            target = node(inodeHint);
            // mkdir reserves an inode without making a node, so the hint may have none yet. For a
            // file sent from here the node exists: it keeps its inode and open handles and merely
            // changes its identifier, and the old key goes so that the local identifier no longer
            // finds it.
            if (!target) {
                target = newNode(inodeHint);
            } else {
                byIdentifier.erase(target->identifier);
            }
            target->identifier = identifier;
            byIdentifier[identifier] = target->inode;
        }
        bool fresh = false;
        if (!target) {
            target = newNode(nextInode++);
            target->identifier = identifier;
            byIdentifier[identifier] = target->inode;
            fresh = true;
        }
        const bool wasKnownLocation = !fresh && target->inode != rootInode;
        // Has to be worked out before the item is replaced below. A node that had no item counts
        // as unchanged, since there is no earlier version to compare with.
        const bool contentChanged =
            target->item && target->item->itemVersion().contentVersion != item->itemVersion().contentVersion;
        target->item = item;
        // The root remains a folder whatever its item says. It has no parent or name to record, so
        // it returns before the linking below.
        target->isFolder = item->isFolder() || target->inode == rootInode;
        if (target->inode == rootInode) {
            return target;
        }
        const std::string parentIdentifier = item->parentItemIdentifier();
        const std::string name = item->filename();
        // A move reports both places: the old name, which no longer leads here, and the new one,
        // for which the kernel may remember that nothing was there. Moving "a" from folder 5 to
        // folder 6 gives an invalidation for "a" in 5 and another for "a" in 6.
        if (fresh || parentIdentifier != target->parentIdentifier || name != target->name) {
            // A node just made for a hinted inode is not marked fresh but has no earlier name, so
            // the empty name is tested as well.
            if (wasKnownLocation && invalidations && !target->name.empty()) {
                invalidations->push_back({inodeOf(target->parentIdentifier), target->name, target->inode});
            }
            // Has to come before the parent and name are changed, because the old key is looked up
            // from them.
            unlinkName(*target);
            target->parentIdentifier = parentIdentifier;
            target->name = name;
            target->linked = true;
            link(*target);
            if (invalidations) {
                invalidations->push_back({inodeOf(parentIdentifier), name, target->inode});
            }
            target->modifiedMillis = clock->wallMillis();
        }
        if (contentChanged) {
            target->modifiedMillis = clock->wallMillis();
            if (invalidations) {
                // Parent 0 with an empty name marks a change of the entry's content, as opposed to
                // a change of a name in a folder.
                invalidations->push_back({0, std::string(), target->inode});
            }
        }
        return target;
    }

    // Clears each path after removing its file, so a second call does nothing. Callers see to it
    // that no handle is open on the node any more.
    void dropFiles(Node& node) {
        if (node.materialized) {
            files->remove(*node.materialized);
            node.materialized.reset();
        }
        if (node.working) {
            files->remove(*node.working);
            node.working.reset();
        }
    }

    // Forgets a deleted entry; its files go once no handle holds it.
    void remove(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
        // The root cannot be removed, and removing an entry twice does nothing, so callers need
        // not know whether a signal or another request got there first.
        if (gone->inode == rootInode || !gone->linked) {
            return;
        }
        if (invalidations) {
            invalidations->push_back({inodeOf(gone->parentIdentifier), gone->name, gone->inode});
        }
        unlinkName(*gone);
        byIdentifier.erase(gone->identifier);
        gone->linked = false;
        // With handles open, the node stays in nodes with its files, and the one who gives up the
        // last handle drops the files and erases it.
        if (gone->openHandles == 0) {
            dropFiles(*gone);
            nodes.erase(gone->inode);
        }
    }

    // Forgets an entry the extension no longer has. A file holding written
    // changes it has not accepted stays, as a file made here and not yet
    // sent: the next send creates it again with the user's bytes.
    void removeElsewhere(const std::shared_ptr<Node>& gone, std::vector<KernelInvalidation>* invalidations) {
        if (gone->inode == rootInode || !gone->linked || gone->isFolder || !gone->dirty()) {
            remove(gone, invalidations);
            return;
        }
        // With a local identifier and no item, the node looks just like a file made here, which is
        // what leads send to createItem instead of modifyItem. The inode and the name stay, so
        // open handles and lookups go on as before.
        byIdentifier.erase(gone->identifier);
        gone->identifier = localItemIdentifier(gone->inode);
        byIdentifier[gone->identifier] = gone->inode;
        gone->item.reset();
        gone->workingBase = ItemVersion{};
        if (gone->materialized) {
            files->remove(*gone->materialized);
            gone->materialized.reset();
        }
        if (invalidations) {
            invalidations->push_back({0, std::string(), gone->inode});
        }
        note(log::Level::notice, "'" + gone->name +
                                     "' was removed elsewhere while it held changes not yet sent; it is kept and "
                                     "will be created again");
    }

    // Records an accepted send: the extension's item, the snapshot sent as
    // the content of the version answered, and the written copy as sent up
    // to `generation`.
    void recordSent(const std::shared_ptr<Node>& node, std::uint64_t generation, const std::filesystem::path& snapshot,
                    const MutationResult& result) {
        // An entry the extension's item reached meanwhile (through a
        // working-set signal) is this node's own: one inode stays.
        const std::uint64_t other = inodeOf(result.item->itemIdentifier());
        if (other != 0 && other != node->inode) {
            if (auto duplicate = this->node(other)) {
                remove(duplicate, nullptr);
            }
        }
        upsert(result.item, node->inode, nullptr);
        // upsert links a node only when its place changed. If the duplicate removed above had
        // taken over the same parent and name, its removal erased the key, and without this call
        // the file could no longer be found by name.
        link(*node);
        if (node->materialized) {
            files->remove(*node->materialized);
            node->materialized.reset();
        }
        // The snapshot holds exactly what the extension accepted, so it can serve reads without a
        // download. The written copy could not stand in for it, since it may have been written
        // again during the send.
        if (result.shouldFetchContent) {
            files->remove(snapshot);
        } else {
            node->materialized = snapshot;
            node->materializedVersion = result.item->itemVersion();
        }
        // Records the generation that was sent and not the current one. If 5 went out and a write
        // has made it 6, the node stays dirty and the next send carries the rest.
        node->sentGeneration = generation;
        // The next modification builds on the version just answered. With the older base it would
        // name a version that this send has already replaced.
        node->workingBase = result.item->itemVersion();
        // The copy goes only when no writer has it open and it holds nothing newer than what was
        // sent.
        if (node->openWriters == 0 && !node->dirty() && node->working) {
            files->remove(*node->working);
            node->working.reset();
        }
    }

    void recordLateSend(LateSend& late) {
        auto& node = *late.node;
        // Cleared for every outcome, because send refuses the file for as long as this is set.
        // This runs inside acquire, so nothing called from here may take the state lock again.
        node.sending = false;
        // A refusal leaves both generations as they were, so the node is still dirty and the next
        // fsync or release tries again.
        if (late.result.error || !late.result.item || !node.linked) {
            files->remove(late.snapshot);
            if (node.linked) {
                note(log::Level::error, "the send of '" + node.name +
                                            "' was refused after its deadline; it stays unsent for the next try");
            }
            return;
        }
        recordSent(late.node, late.generation, late.snapshot, late.result);
        note(log::Level::notice,
             "the send of '" + node.name + "' was accepted after its deadline; its new version is recorded");
    }

    // Closes the descriptors before removing the files behind them. Written copies go too,
    // including those not yet sent, so whoever wants to keep them has to ask unsentFiles and copy
    // the files before the host is destroyed.
    ~State() {
        for (auto& [handle, opened] : handles) {
            ::close(opened.descriptor);
        }
        for (auto& [inode, node] : nodes) {
            dropFiles(*node);
        }
    }
};

DriveFilesystem::DriveFilesystem(std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<system::Clock> clock,
                                 std::shared_ptr<HostFileStore> files, Options options)
    : state_(std::make_unique<State>()) {
    state_->extension = std::move(extension);
    state_->clock = std::move(clock);
    state_->files = std::move(files);
    state_->options = std::move(options);
    state_->lateSends = std::make_shared<LateSends>();
    state_->lateSends->files = state_->files;
    // The root node exists from the start but without an item. Until readRootItem has brought one,
    // create and mkdir in the root answer EROFS.
    auto root = state_->newNode(rootInode);
    root->identifier = std::string(FileProviderItemIdentifier::rootContainer);
    root->isFolder = true;
    state_->byIdentifier[root->identifier] = rootInode;
}

// Defaulted here, where State is a complete type, because the unique_ptr needs that to destroy it.
DriveFilesystem::~DriveFilesystem() = default;

namespace {

bool validName(std::string_view name) { return unicode::isValidUtf8(name); }

}  // namespace

// Lists a container from its initial page to the last; runs without the lock.
namespace {

// Returns 0 or an errno. After an error, out may hold the pages that arrived before it, and the
// callers discard them. It serves folders and the working set alike, since both are containers
// with an enumerator.
int listAll(DriveFilesystem::State& state, const std::string& container, std::vector<ItemPointer>& out) {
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
    for (;;) {
        // Each page has its own slot and deadline, so the timeout bounds one page and not the
        // whole listing: three pages may take up to three timeouts.
        CompletionSlot<PageResult> slot;
        const std::int64_t deadline = state.deadline();
        enumerator->enumerateItems(std::make_shared<PageObserver>(slot.deliverer()), page);
        auto answer = state.await(slot, deadline);
        if (!answer) {
            result = EIO;
            break;
        }
        if (answer->error) {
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
    // Each way out of the loop leads here, so the enumerator is invalidated after a failure as
    // well as after the last page.
    enumerator->invalidate();
    return result;
}

}  // namespace

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

// Reads the root item, which says whether the root may be written to.
int readRootItem(State& state) {
    CompletionSlot<std::pair<ItemPointer, std::optional<ExtensionError>>> slot;
    const std::int64_t deadline = state.deadline();
    // The callback captures the deliverer by value and nothing of this frame or the state, since
    // it may be called after this function has given up waiting.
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
    auto lock = state.acquire();
    state.upsert(answer->first, 0, nullptr);
    return 0;
}

// Lists a folder's children once; later requests are served from the cache.
// The root's first listing also reads the root item when it is missing; a
// failure there leaves the root read-only.
int ensureListed(State& state, std::uint64_t inode) {
    bool readRoot = false;
    {
        auto lock = state.acquire();
        // Not tested for null: the constructor makes the root node and remove refuses to take it
        // away.
        auto root = state.node(DriveFilesystem::rootInode);
        readRoot = inode == DriveFilesystem::rootInode && !root->listed && !root->item;
    }
    if (readRoot) {
        readRootItem(state);
    }
    std::string identifier;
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
        // Copied out because listAll waits for the extension and has to run without the lock. The
        // folder is looked up again afterwards, as it may be gone by then.
        identifier = folder->identifier;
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
        state.upsert(item, 0, nullptr);
    }
    // Children the cache held that the listing no longer has are gone;
    // files created here and not yet sent stay.
    std::vector<std::shared_ptr<Node>> stale;
    // Children are gathered first and removed in a second loop, because a removal erases from
    // byName and would pull the current entry from under this iterator.
    for (auto it = state.byName.lower_bound({identifier, std::string()});
         it != state.byName.end() && it->first.first == identifier; ++it) {
        auto child = state.node(it->second);
        if (child && child->item && !seen.contains(child->identifier)) {
            stale.push_back(child);
        }
    }
    for (const auto& child : stale) {
        state.removeElsewhere(child, nullptr);
    }
    // Set only after the whole listing was recorded, so a listing that failed is tried again on
    // the next request.
    folder->listed = true;
    return 0;
}

// A file holding a node's content, and the version that content is of.
struct Readable {
    std::filesystem::path path;
    ItemVersion version;
};

// The file to read the node's content from: the copy being written, else
// the materialised content of the cached version, fetched when missing.
HostReply<Readable> ensureReadable(State& state, const std::shared_ptr<Node>& node) {
    using Reply = HostReply<Readable>;
    std::string identifier;
    ItemVersion version;
    {
        auto lock = state.acquire();
        if (node->working) {
            return Reply{0, {*node->working, node->workingBase}};
        }
        if (!node->item) {
            return Reply::failure(EIO);
        }
        version = node->item->itemVersion();
        // A new name or parent leaves the content as it was.
        if (node->materialized && node->materializedVersion.contentVersion == version.contentVersion) {
            return Reply{0, {*node->materialized, node->materializedVersion}};
        }
        identifier = node->identifier;
    }
    // A shared pointer of its own for the handler below, which may run after the host has let go
    // of the store.
    auto files = state.files;
    CompletionSlot<FetchResult> slot([files](FetchResult& late) {
        // The host takes over what the extension hands it, late or not.
        if (late.contents) {
            files->remove(*late.contents);
        }
    });
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->fetchContents(identifier, version,
                                   [deliver](std::optional<std::filesystem::path> contents, ItemPointer item,
                                             std::optional<ExtensionError> error) {
                                       deliver(FetchResult{std::move(contents), std::move(item), std::move(error)});
                                   });
    auto answer = state.await(slot, deadline);
    if (!answer) {
        return Reply::failure(EIO);
    }
    if (answer->error) {
        if (answer->contents) {
            files->remove(*answer->contents);
        }
        return Reply::failure(hostErrno(*answer->error));
    }
    if (!answer->contents) {
        return Reply::failure(EIO);
    }
    std::filesystem::path adopted;
    try {
        // On success the store's path replaces the one the extension gave. On failure the original
        // is still there and is removed, since nothing else would do it.
        adopted = files->adopt(*answer->contents);
    } catch (const HostFileStoreError&) {
        files->remove(*answer->contents);
        return Reply::failure(EIO);
    }
    auto lock = state.acquire();
    // The content is filed under the version answered, which may be newer than the one asked for:
    // asked for version 1 and given version 2, the file counts as version 2. If the node carries
    // another identifier by now, the item is ignored and the version asked for is kept.
    if (answer->item && answer->item->itemIdentifier() == node->identifier) {
        state.upsert(answer->item, 0, nullptr);
        version = answer->item->itemVersion();
    }
    if (node->materialized) {
        files->remove(*node->materialized);
    }
    node->materialized = adopted;
    node->materializedVersion = version;
    // If the entry was deleted during the fetch and nobody holds it open, remove has already run
    // and will not come back for the new file, so it is dropped here.
    if (!node->linked && node->openHandles == 0) {
        state.dropFiles(*node);
        return Reply::failure(ENOENT);
    }
    return Reply{0, {adopted, version}};
}

// Makes the node's copy for writing (empty when truncating).
// Its base is the version of the content copied, or for an empty copy the
// cached version the writer replaces.
int ensureWorking(State& state, const std::shared_ptr<Node>& node, bool truncate) {
    ItemVersion base;
    {
        auto lock = state.acquire();
        // All writers of a node share one copy. Truncating it in place is a change like any other
        // and raises the generation, so that it gets sent.
        if (node->working) {
            if (truncate) {
                if (::truncate(node->working->c_str(), 0) != 0) {
                    return EIO;
                }
                ++node->generation;
            }
            return 0;
        }
        // The base for an empty copy. When content is copied instead, it is replaced below by the
        // version of the bytes actually read, which may differ from the cached one after a fetch.
        if (node->item) {
            base = node->item->itemVersion();
        }
    }
    std::filesystem::path copy;
    try {
        if (truncate) {
            // Only the path is needed from the new file; open makes its own descriptor later.
            // Truncating thus needs no download of content that would be thrown away.
            auto made = state.files->createFile();
            ::close(made.descriptor);
            copy = made.path;
        } else {
            // Called with the lock released, since ensureReadable takes it itself and may wait for
            // the extension.
            auto source = ensureReadable(state, node);
            if (!source.ok()) {
                return source.error;
            }
            copy = state.files->duplicate(source.value.path);
            base = source.value.version;
        }
    } catch (const HostFileStoreError&) {
        return EIO;
    }
    // The copy was made without the lock, so the node is checked again. The first copy to be
    // recorded stays, because its writer may already have it open, and the one made here is
    // discarded.
    auto lock = state.acquire();
    if (node->working) {
        // Another opener made one meanwhile.
        state.files->remove(copy);
        if (truncate && ::truncate(node->working->c_str(), 0) != 0) {
            return EIO;
        }
    } else {
        node->working = copy;
        node->workingBase = base;
    }
    // Truncating is a change, making a copy is not. A file opened for writing and closed without a
    // write therefore has equal generations and is not sent.
    if (truncate) {
        ++node->generation;
    }
    return 0;
}

// Sends the written copy: a file created here goes out as a creation with
// its contents, any other as a modification of the contents at the version
// the copy was made from. The extension reads a snapshot, which becomes the
// materialised content of the version it answers. An answer after the
// deadline is recorded when it comes; until then the file is not sent again.
int send(State& state, const std::shared_ptr<Node>& node) {
    std::uint64_t generation = 0;
    std::filesystem::path working;
    ItemPointer item;
    ItemVersion base;
    std::string parentIdentifier;
    std::string name;
    {
        auto lock = state.acquire();
        // Having nothing to send is a success, so fsync on an unchanged file gives 0. A deleted
        // entry is not sent either, which keeps a late close from creating it again.
        if (!node->linked || !node->dirty()) {
            return 0;
        }
        if (node->sending) {
            state.note(log::Level::error, "'" + node->name +
                                              "' is not sent again while its last send is unanswered; it stays unsent");
            return EIO;
        }
        generation = node->generation;
        working = *node->working;
        item = node->item;
        base = node->workingBase;
        parentIdentifier = node->parentIdentifier;
        name = node->name;
        // From here on a second send is refused. Each way out has to clear this, except the missed
        // deadline, where recordLateSend does so when the answer comes.
        node->sending = true;
    }
    std::filesystem::path snapshot;
    try {
        // Taken after the generation was read, so the snapshot holds at least the bytes counted by
        // it. A write landing in between may be in the snapshot too, and then merely causes one
        // more send.
        snapshot = state.files->duplicate(working);
    } catch (const HostFileStoreError&) {
        auto lock = state.acquire();
        node->sending = false;
        return EIO;
    }
    auto files = state.files;
    // A late answer is handed over to be recorded; the snapshot is its
    // content. A second answer is only ignored: the snapshot may be the
    // materialised content by then.
    CompletionSlot<MutationResult> slot({}, [late = state.lateSends, node, generation, snapshot](MutationResult& result) {
        std::lock_guard lock(late->mutex);
        late->arrived.push_back(LateSend{node, generation, snapshot, std::move(result)});
    });
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    auto completion = [deliver](ItemPointer answered, std::uint32_t, bool shouldFetchContent,
                                std::optional<ExtensionError> error) {
        deliver(MutationResult{std::move(answered), shouldFetchContent, std::move(error)});
    };
    const auto size = fileSize(snapshot);
    // Without an item the extension has not accepted this file yet, or no longer has it. It goes
    // out under its local identifier, and recordSent gives the node the one answered.
    if (!item) {
        auto created = std::make_shared<BasicFileProviderItem>();
        created->identifier = localItemIdentifier(node->inode);
        created->parentIdentifier = parentIdentifier;
        created->name = name;
        created->type = std::string(ItemContentType::data);
        created->size = size;
        state.extension->createItem(
            created, ItemFields::filename | ItemFields::parentItemIdentifier | ItemFields::contents, snapshot,
            completion);
    } else {
        auto changed = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*item));
        changed->size = size;
        // The version sent is that of the bytes the copy started from, not the item's current one.
        // If the copy was made from version 1 and a signal has brought version 2 since, the
        // extension is told 1 and can see that the two have parted.
        state.extension->modifyItem(changed, base, ItemFields::contents, snapshot, completion);
    }
    auto answer = state.await(slot, deadline);
    if (!answer) {
        // The snapshot stays until the late answer comes; the file stays
        // unsent, and is not sent again, until then.
        state.note(log::Level::error, "the send of '" + name + "' was not answered by its deadline; it stays unsent");
        return EIO;
    }
    auto lock = state.acquire();
    node->sending = false;
    if (answer->error || !answer->item || !node->linked) {
        files->remove(snapshot);
        // The 0 is reached when the extension accepted the file but the entry was deleted here
        // during the send. There is no longer a node to record the answer in, and the writer has
        // nothing to be told.
        return answer->error ? hostErrno(*answer->error) : answer->item ? 0 : EIO;
    }
    state.recordSent(node, generation, snapshot, *answer);
    return 0;
}

// Lists the working set again to its last page: every item seen is updated,
// every other item the extension once gave is gone.
HostReply<std::vector<KernelInvalidation>> relistWorkingSet(State& state, std::shared_ptr<FileProviderEnumerator> enumerator) {
    using Reply = HostReply<std::vector<KernelInvalidation>>;
    // The anchor is asked for before the listing. A change made while the pages come in then lies
    // after the anchor and is reported by the next signal; with an anchor taken afterwards it
    // could be missed.
    CompletionSlot<SyncAnchor> anchorSlot;
    const std::int64_t deadline = state.deadline();
    auto deliverAnchor = anchorSlot.deliverer();
    enumerator->currentSyncAnchor([deliverAnchor](SyncAnchor anchor) { deliverAnchor(std::move(anchor)); });
    auto anchor = state.await(anchorSlot, deadline);
    if (!anchor) {
        return Reply::failure(EIO);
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
        state.upsert(item, 0, &invalidations);
    }
    std::vector<std::shared_ptr<Node>> gone;
    for (const auto& [inode, node] : state.nodes) {
        // Nodes without an item are files the extension has not accepted, so their absence from
        // the listing says nothing. They are gathered first because removing may erase from the
        // map being walked.
        if (inode != DriveFilesystem::rootInode && node->linked && node->item && !seen.contains(node->identifier)) {
            gone.push_back(node);
        }
    }
    for (const auto& node : gone) {
        state.removeElsewhere(node, &invalidations);
    }
    // Stored last and under the same lock as the updates. A failure above leaves the old anchor,
    // and the next signal starts from there again.
    state.anchor = std::move(*anchor);
    return Reply{0, std::move(invalidations)};
}

}  // namespace

// The root item has to be readable here, whereas ensureListed goes on without it. With no anchor
// stored yet, the signal makes a full listing of the working set; of its answer only the error is
// passed on.
int DriveFilesystem::start() {
    if (const int error = readRootItem(*state_)) {
        return error;
    }
    auto relisted = signalWorkingSet();
    return relisted.error;
}


// Once the parent is listed, a name missing from the cache is taken as absent, so the extension is
// not asked about single names.
HostReply<EntryAttributes> DriveFilesystem::lookup(std::uint64_t parent, std::string_view name) {
    using Reply = HostReply<EntryAttributes>;
    if (!validName(name)) {
        return Reply::failure(EINVAL);
    }
    if (const int error = ensureListed(*state_, parent)) {
        return Reply::failure(error);
    }
    auto lock = state_->acquire();
    auto folder = state_->node(parent);
    auto found = folder ? state_->child(*folder, std::string(name)) : nullptr;
    if (!found) {
        return Reply::failure(ENOENT);
    }
    return Reply{0, state_->attributes(*found)};
}

// Answers from the cache without calling the extension. A deleted file still has attributes here
// while a handle holds it open.
HostReply<EntryAttributes> DriveFilesystem::getattr(std::uint64_t inode) {
    using Reply = HostReply<EntryAttributes>;
    auto lock = state_->acquire();
    auto node = state_->node(inode);
    if (!node) {
        return Reply::failure(ENOENT);
    }
    return Reply{0, state_->attributes(*node)};
}

// Entries come in byte order of their names, as the map keeps them. "." and ".." are not among
// them.
HostReply<std::vector<DirectoryEntry>> DriveFilesystem::readdir(std::uint64_t inode) {
    using Reply = HostReply<std::vector<DirectoryEntry>>;
    if (const int error = ensureListed(*state_, inode)) {
        return Reply::failure(error);
    }
    auto lock = state_->acquire();
    auto folder = state_->node(inode);
    if (!folder) {
        return Reply::failure(ENOENT);
    }
    std::vector<DirectoryEntry> entries;
    for (auto it = state_->byName.lower_bound({folder->identifier, std::string()});
         it != state_->byName.end() && it->first.first == folder->identifier; ++it) {
        if (auto child = state_->node(it->second)) {
            entries.push_back({child->name, state_->attributes(*child)});
        }
    }
    return Reply{0, std::move(entries)};
}

HostReply<OpenedFile> DriveFilesystem::open(std::uint64_t inode, int flags) {
    using Reply = HostReply<OpenedFile>;
    // Any access mode but O_RDONLY counts as writing: O_WRONLY | O_TRUNC masks to O_WRONLY and
    // gives true. O_TRUNC is looked at only for writers.
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    std::shared_ptr<Node> node;
    {
        auto lock = state_->acquire();
        node = state_->node(inode);
        if (!node || !node->linked) {
            return Reply::failure(ENOENT);
        }
        if (node->isFolder) {
            return Reply::failure(EISDIR);
        }
        // A file without an item passes, since it was made here and is still being filled.
        if (writable && node->item && (node->item->capabilities() & ItemCapabilities::allowsWriting) == 0) {
            return Reply::failure(EROFS);
        }
        // Held from here, so the content stays while it is being prepared.
        ++node->openHandles;
        if (writable) {
            ++node->openWriters;
        }
    }
    std::filesystem::path path;
    int error = 0;
    if (writable) {
        error = ensureWorking(*state_, node, (flags & O_TRUNC) != 0);
    } else {
        auto readable = ensureReadable(*state_, node);
        error = readable.error;
        path = readable.value.path;
    }
    auto lock = state_->acquire();
    if (!error && writable) {
        path = *node->working;  // kept while this opener counts as a writer
    }
    // A writer's descriptor is opened for reading too, so read works on a handle that was asked
    // for with O_WRONLY. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic
    // link.
    const int descriptor = error ? -1 : ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (!error && descriptor < 0) {
        error = EIO;
    }
    // Takes back the counts raised at the start. If the entry was deleted meanwhile, remove left
    // the files to the last holder, which may be this failed open.
    if (error) {
        --node->openHandles;
        if (writable) {
            --node->openWriters;
        }
        if (!node->linked && node->openHandles == 0) {
            state_->dropFiles(*node);
            state_->nodes.erase(node->inode);
        }
        return Reply::failure(error);
    }
    const std::uint64_t handle = state_->nextHandle++;
    state_->handles[handle] = State::Handle{inode, descriptor, writable};
    return Reply{0, OpenedFile{handle, state_->attributes(*node)}};
}

// The lock covers only the search for the descriptor, so a slow disk does not hold up other
// requests. This relies on the caller not releasing a handle while a read on it is under way.
HostReply<std::string> DriveFilesystem::read(std::uint64_t handle, std::uint64_t offset, std::size_t size) {
    using Reply = HostReply<std::string>;
    int descriptor = -1;
    {
        auto lock = state_->acquire();
        const auto found = state_->handles.find(handle);
        if (found == state_->handles.end()) {
            return Reply::failure(EBADF);
        }
        descriptor = found->second.descriptor;
    }
    std::string bytes(size, '\0');
    std::size_t done = 0;
    // pread may return less than asked, so it is repeated until the buffer is full or the file
    // ends. For a 10-byte file read at offset 6 with size 8, the first call gives 4 bytes, the
    // next gives 0, and the result is cut to 4.
    while (done < size) {
        const ssize_t got = ::pread(descriptor, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Reply::failure(EIO);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return Reply{0, std::move(bytes)};
}

HostReply<std::size_t> DriveFilesystem::write(std::uint64_t handle, std::uint64_t offset, std::string_view bytes) {
    using Reply = HostReply<std::size_t>;
    int descriptor = -1;
    std::shared_ptr<Node> node;
    {
        auto lock = state_->acquire();
        const auto found = state_->handles.find(handle);
        // A handle opened for reading gets EBADF, as write(2) gives for such a descriptor.
        if (found == state_->handles.end() || !found->second.writable) {
            return Reply::failure(EBADF);
        }
        descriptor = found->second.descriptor;
        node = state_->node(found->second.inode);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full disk is reported as such, since the user can do something about it; other
            // causes become EIO.
            return Reply::failure(errno == ENOSPC ? ENOSPC : EIO);
        }
        done += static_cast<std::size_t>(put);
    }
    auto lock = state_->acquire();
    if (node) {
        // Raised after the bytes are in the file. Raised before, a send running in between could
        // take the new count with the old bytes, and the write would pass for sent.
        ++node->generation;
        node->modifiedMillis = state_->clock->wallMillis();
    }
    return Reply{0, done};
}

int DriveFilesystem::release(std::uint64_t handle) {
    std::shared_ptr<Node> node;
    bool writable = false;
    {
        auto lock = state_->acquire();
        const auto found = state_->handles.find(handle);
        if (found == state_->handles.end()) {
            return EBADF;
        }
        ::close(found->second.descriptor);
        writable = found->second.writable;
        node = state_->node(found->second.inode);
        state_->handles.erase(found);
        if (!node) {
            return 0;
        }
        // Lowered before the send, so that recordSent can drop the copy if this was the last
        // writer. openHandles is lowered only after the send, which keeps the node and its files
        // in place meanwhile.
        if (writable) {
            --node->openWriters;
        }
    }
    const int error = writable ? send(*state_, node) : 0;
    auto lock = state_->acquire();
    if (error != 0) {
        // close(2) has returned: the writer never hears of this. The
        // written copy stays unsent, sent again on the next fsync or release
        // and preserved if the domain is removed first.
        state_->note(log::Level::error, "'" + node->name + "' could not be sent when it was closed (" +
                                            errnoName(error) + "); it stays unsent for the next try");
    }
    --node->openHandles;
    // The entry was deleted while it was open. The last handle to go drops the files and the node
    // that remove left behind.
    if (!node->linked) {
        if (node->openHandles == 0) {
            state_->dropFiles(*node);
            state_->nodes.erase(node->inode);
        }
    } else if (node->openWriters == 0 && node->working && !node->dirty() && node->item) {
        // Nothing left to send: the copy is no longer needed.
        state_->files->remove(*node->working);
        node->working.reset();
    }
    return error;
}

// Sends what is pending on the node through any handle, even one opened for reading. Unlike at
// close, the caller receives the error of a refused or unanswered send.
int DriveFilesystem::fsync(std::uint64_t handle) {
    std::shared_ptr<Node> node;
    {
        auto lock = state_->acquire();
        const auto found = state_->handles.find(handle);
        if (found == state_->handles.end()) {
            return EBADF;
        }
        node = state_->node(found->second.inode);
    }
    return node ? send(*state_, node) : 0;
}

HostReply<EntryAttributes> DriveFilesystem::truncate(std::uint64_t inode, std::uint64_t size) {
    using Reply = HostReply<EntryAttributes>;
    std::shared_ptr<Node> node;
    {
        auto lock = state_->acquire();
        node = state_->node(inode);
        if (!node || !node->linked) {
            return Reply::failure(ENOENT);
        }
        if (node->isFolder) {
            return Reply::failure(EISDIR);
        }
        if (node->item && (node->item->capabilities() & ItemCapabilities::allowsWriting) == 0) {
            return Reply::failure(EROFS);
        }
        // Counts as a writer for the whole call, so that a release or a recorded send does not
        // drop the copy between the steps below.
        ++node->openHandles;
        ++node->openWriters;
    }
    // Size 0 is finished here with an empty copy and no download. Any other size needs the content
    // first: cutting 10 bytes to 4 keeps the first four, and stretching them to 12 adds two zero
    // bytes.
    int error = ensureWorking(*state_, node, size == 0);
    bool sendNow = false;
    {
        auto lock = state_->acquire();
        if (!error && size != 0) {
            if (::truncate(node->working->c_str(), static_cast<off_t>(size)) != 0) {
                error = EIO;
            } else {
                ++node->generation;
            }
        }
        // Sent at once unless a handle open for writing sends it later.
        sendNow = !error && node->openWriters == 1;
    }
    if (sendNow) {
        error = send(*state_, node);
    }
    auto lock = state_->acquire();
    --node->openHandles;
    --node->openWriters;
    if (error) {
        return Reply::failure(error);
    }
    // During the send this call still counted as a writer, so recordSent left the copy in place.
    // With no other writer and nothing unsent it can go now.
    if (node->openWriters == 0 && node->working && !node->dirty() && node->item) {
        state_->files->remove(*node->working);
        node->working.reset();
    }
    return Reply{0, state_->attributes(*node)};
}

// The new file exists only in the cache and the store until an fsync or release sends it; apart
// from listing the parent, the extension is not called.
HostReply<OpenedFile> DriveFilesystem::create(std::uint64_t parent, std::string_view name, int flags) {
    using Reply = HostReply<OpenedFile>;
    (void)flags;
    if (!validName(name)) {
        return Reply::failure(EINVAL);
    }
    if (const int error = ensureListed(*state_, parent)) {
        return Reply::failure(error);
    }
    // Made before the lock is taken, so each refusal below has to close and remove it again.
    HostFileStore::NewFile made;
    try {
        made = state_->files->createFile();
    } catch (const HostFileStoreError&) {
        return Reply::failure(EIO);
    }
    auto lock = state_->acquire();
    auto folder = state_->node(parent);
    int error = 0;
    if (!folder || !folder->linked) {
        error = ENOENT;
    } else if (!folder->item || (folder->item->capabilities() & ItemCapabilities::allowsWriting) == 0) {
        error = EROFS;
    } else if (state_->child(*folder, std::string(name))) {
        error = EEXIST;
    }
    if (error) {
        ::close(made.descriptor);
        state_->files->remove(made.path);
        return Reply::failure(error);
    }
    auto node = state_->newNode(state_->nextInode++);
    node->identifier = localItemIdentifier(node->inode);
    node->parentIdentifier = folder->identifier;
    node->name = std::string(name);
    node->working = made.path;
    // One ahead of sentGeneration, which starts at 0, so the file is dirty from birth and is sent
    // on release even if nothing was ever written to it.
    node->generation = 1;
    node->openHandles = 1;
    node->openWriters = 1;
    state_->byIdentifier[node->identifier] = node->inode;
    state_->link(*node);
    const std::uint64_t handle = state_->nextHandle++;
    state_->handles[handle] = State::Handle{node->inode, made.descriptor, true};
    return Reply{0, OpenedFile{handle, state_->attributes(*node)}};
}

// Unlike a file, a folder is created at the extension at once, and its node appears only when the
// answer is recorded. A refusal therefore leaves nothing in the cache to undo.
HostReply<EntryAttributes> DriveFilesystem::mkdir(std::uint64_t parent, std::string_view name) {
    using Reply = HostReply<EntryAttributes>;
    if (!validName(name)) {
        return Reply::failure(EINVAL);
    }
    if (const int error = ensureListed(*state_, parent)) {
        return Reply::failure(error);
    }
    std::uint64_t inode = 0;
    std::string parentIdentifier;
    {
        auto lock = state_->acquire();
        auto folder = state_->node(parent);
        if (!folder || !folder->linked) {
            return Reply::failure(ENOENT);
        }
        if (!folder->item || (folder->item->capabilities() & ItemCapabilities::allowsWriting) == 0) {
            return Reply::failure(EROFS);
        }
        if (state_->child(*folder, std::string(name))) {
            return Reply::failure(EEXIST);
        }
        // Reserved before the call because the local identifier is built from it. If the creation
        // fails, the number is simply skipped.
        inode = state_->nextInode++;
        parentIdentifier = folder->identifier;
    }
    auto made = std::make_shared<BasicFileProviderItem>();
    made->identifier = localItemIdentifier(inode);
    made->parentIdentifier = parentIdentifier;
    made->name = std::string(name);
    made->type = std::string(ItemContentType::folder);
    CompletionSlot<MutationResult> slot;
    const std::int64_t deadline = state_->deadline();
    auto deliver = slot.deliverer();
    state_->extension->createItem(made, ItemFields::filename | ItemFields::parentItemIdentifier, std::nullopt,
                                  [deliver](ItemPointer item, std::uint32_t, bool shouldFetch,
                                            std::optional<ExtensionError> error) {
                                      deliver(MutationResult{std::move(item), shouldFetch, std::move(error)});
                                  });
    auto answer = state_->await(slot, deadline);
    if (!answer) {
        return Reply::failure(EIO);
    }
    if (answer->error || !answer->item) {
        return Reply::failure(answer->error ? hostErrno(*answer->error) : EIO);
    }
    auto lock = state_->acquire();
    // The reserved inode is just a hint. If a signal has brought the same folder in during the
    // wait, its identifier is known and the node it already has is used.
    auto node = state_->upsert(answer->item, inode, nullptr);
    node->isFolder = true;
    // Just made: it has no children yet.
    node->listed = true;
    return Reply{0, state_->attributes(*node)};
}

namespace {

// Deletes an entry at its cached version; a file created here and never
// sent is only dropped.
int deleteEntry(State& state, const std::shared_ptr<Node>& node) {
    std::string identifier;
    ItemVersion version;
    {
        auto lock = state.acquire();
        if (!node->linked) {
            return ENOENT;
        }
        if (!node->item) {
            state.remove(node, nullptr);
            return 0;
        }
        identifier = node->identifier;
        // Remembered from before the call, so the extension learns which version of the entry the
        // deletion was meant for.
        version = node->item->itemVersion();
    }
    CompletionSlot<std::optional<ExtensionError>> slot;
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->deleteItem(identifier, version, 0,
                                [deliver](std::optional<ExtensionError> error) { deliver(std::move(error)); });
    // An optional within an optional: the outer one is empty when the deadline passed, the inner
    // one when the deletion succeeded.
    auto answer = state.await(slot, deadline);
    if (!answer) {
        return EIO;
    }
    if (*answer) {
        return hostErrno(**answer);
    }
    auto lock = state.acquire();
    // The cache changes only after the extension agreed, so a refused deletion leaves the entry
    // visible.
    state.remove(node, nullptr);
    return 0;
}

// Null stands for an unknown parent as well as an unknown name. The node outlives the lock taken
// here, so it may be unlinked by the time the caller uses it.
std::shared_ptr<Node> childOf(State& state, std::uint64_t parent, std::string_view name) {
    auto lock = state.acquire();
    auto folder = state.node(parent);
    return folder ? state.child(*folder, std::string(name)) : nullptr;
}

// Read under the lock: a change the extension reports may turn a file into
// a folder.
bool isFolder(State& state, const Node& node) {
    auto lock = state.acquire();
    return node.isFolder;
}

}  // namespace

int DriveFilesystem::rename(std::uint64_t parent, std::string_view name, std::uint64_t newParent,
                            std::string_view newName, bool noReplace) {
    if (!validName(name) || !validName(newName)) {
        return EINVAL;
    }
    // Both folders are listed before the search, so that a missing target really means that the
    // new name is free.
    if (const int error = ensureListed(*state_, parent)) {
        return error;
    }
    if (const int error = ensureListed(*state_, newParent)) {
        return error;
    }
    auto source = childOf(*state_, parent, name);
    if (!source) {
        return ENOENT;
    }
    auto target = childOf(*state_, newParent, newName);
    // Both names lead to the same entry, for which rename(2) too does nothing and succeeds. Going
    // on would delete the entry as its own target.
    if (target == source) {
        return 0;
    }
    if (target) {
        if (noReplace) {
            return EEXIST;
        }
        // The rules of rename(2): a file does not replace a folder, nor a folder a file, and a
        // folder is replaced only when it is empty.
        const bool targetIsFolder = isFolder(*state_, *target);
        const bool sourceIsFolder = isFolder(*state_, *source);
        if (targetIsFolder && !sourceIsFolder) {
            return EISDIR;
        }
        if (!targetIsFolder && sourceIsFolder) {
            return ENOTDIR;
        }
        if (targetIsFolder) {
            // A folder that was not listed yet would look empty in the cache, so it is listed
            // before its children are looked for.
            if (const int error = ensureListed(*state_, target->inode)) {
                return error;
            }
            auto lock = state_->acquire();
            if (state_->hasChildren(*target)) {
                return ENOTEMPTY;
            }
        }
        // The entry replaced goes first, at its version; when that fails
        // nothing moves.
        if (const int error = deleteEntry(*state_, target)) {
            return error;
        }
    }
    ItemPointer item;
    std::string newParentIdentifier;
    {
        auto lock = state_->acquire();
        auto folder = state_->node(newParent);
        // The lock was released since the source was found, and a signal or another request may
        // have deleted it.
        if (!folder || !source->linked) {
            return ENOENT;
        }
        newParentIdentifier = folder->identifier;
        if (!source->item) {
            // Not sent yet: it goes out under its new name.
            state_->unlinkName(*source);
            source->parentIdentifier = newParentIdentifier;
            source->name = std::string(newName);
            state_->link(*source);
            return 0;
        }
        item = source->item;
    }
    auto moved = std::make_shared<BasicFileProviderItem>(BasicFileProviderItem::copyOf(*item));
    // Only what differs is flagged. Renaming "a" to "b" in the same folder sends filename alone;
    // moving "a" elsewhere under its old name sends parentItemIdentifier alone.
    std::uint32_t fields = 0;
    if (moved->name != newName) {
        fields |= ItemFields::filename;
        moved->name = std::string(newName);
    }
    if (moved->parentIdentifier != newParentIdentifier) {
        fields |= ItemFields::parentItemIdentifier;
        moved->parentIdentifier = newParentIdentifier;
    }
    CompletionSlot<MutationResult> slot;
    const std::int64_t deadline = state_->deadline();
    auto deliver = slot.deliverer();
    state_->extension->modifyItem(moved, item->itemVersion(), fields, std::nullopt,
                                  [deliver](ItemPointer answered, std::uint32_t, bool shouldFetch,
                                            std::optional<ExtensionError> error) {
                                      deliver(MutationResult{std::move(answered), shouldFetch, std::move(error)});
                                  });
    auto answer = state_->await(slot, deadline);
    if (!answer) {
        return EIO;
    }
    if (answer->error || !answer->item) {
        return answer->error ? hostErrno(*answer->error) : EIO;
    }
    auto lock = state_->acquire();
    // The place recorded is the one in the answered item and not the one asked for, so a name
    // adjusted by the extension is what the cache shows.
    state_->upsert(answer->item, source->inode, nullptr);
    return 0;
}

int DriveFilesystem::unlink(std::uint64_t parent, std::string_view name) {
    if (!validName(name)) {
        return EINVAL;
    }
    if (const int error = ensureListed(*state_, parent)) {
        return error;
    }
    auto node = childOf(*state_, parent, name);
    if (!node) {
        return ENOENT;
    }
    // Folders go through rmdir, which checks that they are empty; this path would delete them with
    // their contents unseen.
    if (isFolder(*state_, *node)) {
        return EISDIR;
    }
    return deleteEntry(*state_, node);
}

int DriveFilesystem::rmdir(std::uint64_t parent, std::string_view name) {
    if (!validName(name)) {
        return EINVAL;
    }
    if (const int error = ensureListed(*state_, parent)) {
        return error;
    }
    auto node = childOf(*state_, parent, name);
    if (!node) {
        return ENOENT;
    }
    if (!isFolder(*state_, *node)) {
        return ENOTDIR;
    }
    // Listed first, since an unlisted folder has no cached children and would pass for empty.
    if (const int error = ensureListed(*state_, node->inode)) {
        return error;
    }
    {
        auto lock = state_->acquire();
        if (state_->hasChildren(*node)) {
            return ENOTEMPTY;
        }
    }
    return deleteEntry(*state_, node);
}

// Brings the cache up to the extension's present state, by changes since the stored anchor or by a
// full listing. An error may come with invalidations: batches applied before it stay applied, the
// anchor has moved past them, and the kernel still has to hear of them.
HostReply<std::vector<KernelInvalidation>> DriveFilesystem::signalWorkingSet() {
    using Reply = HostReply<std::vector<KernelInvalidation>>;
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = state_->extension->enumerator(std::string(FileProviderItemIdentifier::workingSet));
    } catch (const ExtensionError& error) {
        return Reply::failure(hostErrno(error));
    }
    if (!enumerator) {
        return Reply::failure(EIO);
    }
    std::optional<SyncAnchor> anchor;
    {
        auto lock = state_->acquire();
        anchor = state_->anchor;
    }
    Reply reply;
    if (!anchor) {
        reply = relistWorkingSet(*state_, enumerator);
        enumerator->invalidate();
        return reply;
    }
    for (;;) {
        CompletionSlot<ChangeResult> slot;
        const std::int64_t deadline = state_->deadline();
        enumerator->enumerateChanges(std::make_shared<ChangesObserver>(slot.deliverer()), *anchor);
        auto answer = state_->await(slot, deadline);
        if (!answer) {
            reply.error = EIO;
            break;
        }
        if (answer->error) {
            // With the anchor expired, changes since then can no longer be asked for, so the whole
            // working set is compared instead. Its invalidations are added behind those of the
            // batches already applied.
            if (isAnchorExpired(*answer->error)) {
                auto relisted = relistWorkingSet(*state_, enumerator);
                reply.error = relisted.error;
                for (auto& invalidation : relisted.value) {
                    reply.value.push_back(std::move(invalidation));
                }
            } else {
                reply.error = hostErrno(*answer->error);
            }
            break;
        }
        {
            // A batch and its anchor are recorded under one lock, so no other request sees the
            // anchor ahead of the changes it stands for.
            auto lock = state_->acquire();
            for (const auto& item : answer->updated) {
                state_->upsert(item, 0, &reply.value);
            }
            for (const auto& identifier : answer->deleted) {
                // An identifier the cache has not met is skipped, as there is nothing to forget.
                if (auto gone = state_->node(state_->inodeOf(identifier))) {
                    state_->removeElsewhere(gone, &reply.value);
                }
            }
            state_->anchor = answer->anchor;
        }
        // An anchor that did not advance would make the next request the same as this one, so the
        // loop ends there even if more was announced.
        if (!answer->moreComing || answer->anchor == *anchor) {
            break;
        }
        anchor = answer->anchor;
    }
    enumerator->invalidate();
    return reply;
}

std::vector<DriveFilesystem::UnsentFile> DriveFilesystem::unsentFiles() const {
    // Taking the lock through acquire records late answers first, so a file accepted after its
    // deadline is no longer counted as unsent unless it was written again.
    auto lock = state_->acquire();
    std::vector<UnsentFile> unsent;
    for (const auto& [inode, node] : state_->nodes) {
        // Deleted entries are left out even while a handle still holds written bytes. The path
        // given is the live copy, which a later send or the end of the host may remove.
        if (node->linked && node->dirty()) {
            unsent.push_back({node->parentIdentifier, node->name, *node->working});
        }
    }
    return unsent;
}

}  // namespace orvel::platform::file_provider::fuse
