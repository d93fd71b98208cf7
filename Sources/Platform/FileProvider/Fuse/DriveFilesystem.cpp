#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider::fuse {

namespace {

struct PageResult {
    std::vector<ItemPointer> items;
    std::optional<FileProviderPage> nextPage;
    std::optional<ExtensionError> error;
};

struct ChangeResult {
    std::vector<ItemPointer> updated;
    std::vector<std::string> deleted;
    SyncAnchor anchor;
    bool moreComing = false;
    std::optional<ExtensionError> error;
};

struct FetchResult {
    std::optional<std::filesystem::path> contents;
    ItemPointer item;
    std::optional<ExtensionError> error;
};

struct MutationResult {
    ItemPointer item;
    bool shouldFetchContent = false;
    std::optional<ExtensionError> error;
};

// Collects one page of a listing and delivers it on the finishing call.
class PageObserver final : public EnumerationObserver {
public:
    explicit PageObserver(std::function<void(PageResult)> deliver) : deliver_(std::move(deliver)) {}

    void didEnumerateItems(std::vector<ItemPointer> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) {
            if (item) {
                items_.push_back(std::move(item));
            }
        }
    }
    void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
        std::vector<ItemPointer> items;
        {
            std::lock_guard lock(mutex_);
            items.swap(items_);
        }
        deliver_(PageResult{std::move(items), std::move(nextPage), std::nullopt});
    }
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

bool isAnchorExpired(const ExtensionError& error) {
    return error.domain() == ExtensionError::fileProviderDomain && error.code() == ExtensionError::Code::syncAnchorExpired;
}

std::int64_t fileSize(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

}  // namespace

std::string localItemIdentifier(std::uint64_t inode) { return "__fp/fs/fileID(" + std::to_string(inode) + ")"; }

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
    std::optional<std::filesystem::path> materialized;
    ItemVersion materializedVersion;
    // The copy open for writing, and how far it was written and sent.
    std::optional<std::filesystem::path> working;
    std::uint64_t generation = 0;
    std::uint64_t sentGeneration = 0;
    int openHandles = 0;
    int openWriters = 0;
    std::int64_t modifiedMillis = 0;

    bool dirty() const { return working && generation != sentGeneration; }
};

struct DriveFilesystem::State {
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
    std::map<std::uint64_t, std::shared_ptr<Node>> nodes;
    std::map<std::string, std::uint64_t> byIdentifier;
    std::map<std::pair<std::string, std::string>, std::uint64_t> byName;
    std::map<std::uint64_t, Handle> handles;
    std::uint64_t nextInode = rootInode + 1;
    std::uint64_t nextHandle = 1;
    std::optional<SyncAnchor> anchor;

    // The deadline of a call made now: taken before the call, since the
    // extension may answer (or the clock move) before the call returns.
    std::int64_t deadline() const { return clock->monotonicMillis() + options.callTimeout.count(); }

    template <class T>
    std::optional<T> await(CompletionSlot<T>& slot, std::int64_t deadlineMillis) {
        return slot.wait(*clock, deadlineMillis);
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
    std::uint64_t inodeOf(const std::string& identifier) const {
        const auto found = byIdentifier.find(identifier);
        return found == byIdentifier.end() ? 0 : found->second;
    }
    bool hasChildren(const Node& folder) const {
        const auto found = byName.lower_bound({folder.identifier, std::string()});
        return found != byName.end() && found->first.first == folder.identifier;
    }

    void link(const Node& node) {
        if (node.inode != rootInode && node.linked) {
            byName[{node.parentIdentifier, node.name}] = node.inode;
        }
    }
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
        const bool writable = node.item ? (node.item->capabilities() & ItemCapabilities::allowsWriting) != 0
                                        : node.inode != rootInode;
        if (node.isFolder) {
            attributes.permissions = writable ? 0755 : 0555;
        } else {
            attributes.permissions = writable ? 0644 : 0444;
            if (node.working) {
                attributes.size = static_cast<std::uint64_t>(fileSize(*node.working));
            } else if (node.item && node.item->documentSize()) {
                attributes.size = static_cast<std::uint64_t>(std::max<std::int64_t>(*node.item->documentSize(), 0));
            }
        }
        attributes.modifiedMillis = node.modifiedMillis;
        return attributes;
    }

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
        if (const std::uint64_t known = inodeOf(identifier)) {
            target = node(known);
        }
        if (!target && inodeHint != 0) {
            target = node(inodeHint);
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
        const bool contentChanged =
            target->item && target->item->itemVersion().contentVersion != item->itemVersion().contentVersion;
        target->item = item;
        target->isFolder = item->isFolder() || target->inode == rootInode;
        if (target->inode == rootInode) {
            return target;
        }
        const std::string parentIdentifier = item->parentItemIdentifier();
        const std::string name = item->filename();
        if (fresh || parentIdentifier != target->parentIdentifier || name != target->name) {
            if (wasKnownLocation && invalidations && !target->name.empty()) {
                invalidations->push_back({inodeOf(target->parentIdentifier), target->name, target->inode});
            }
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
                invalidations->push_back({0, std::string(), target->inode});
            }
        }
        return target;
    }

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
        if (gone->inode == rootInode || !gone->linked) {
            return;
        }
        if (invalidations) {
            invalidations->push_back({inodeOf(gone->parentIdentifier), gone->name, gone->inode});
        }
        unlinkName(*gone);
        byIdentifier.erase(gone->identifier);
        gone->linked = false;
        if (gone->openHandles == 0) {
            dropFiles(*gone);
            nodes.erase(gone->inode);
        }
    }
};

DriveFilesystem::DriveFilesystem(std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<system::Clock> clock,
                                 std::shared_ptr<HostFileStore> files, Options options)
    : state_(std::make_unique<State>()) {
    state_->extension = std::move(extension);
    state_->clock = std::move(clock);
    state_->files = std::move(files);
    state_->options = options;
    auto root = state_->newNode(rootInode);
    root->identifier = std::string(FileProviderItemIdentifier::rootContainer);
    root->isFolder = true;
    state_->byIdentifier[root->identifier] = rootInode;
}

DriveFilesystem::~DriveFilesystem() {
    std::lock_guard lock(state_->mutex);
    for (auto& [handle, opened] : state_->handles) {
        ::close(opened.descriptor);
    }
    for (auto& [inode, node] : state_->nodes) {
        state_->dropFiles(*node);
    }
}

namespace {

bool validName(std::string_view name) { return unicode::isValidUtf8(name); }

}  // namespace

// Lists a container from its initial page to the last; runs without the lock.
namespace {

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
    std::lock_guard lock(state.mutex);
    state.upsert(answer->first, 0, nullptr);
    return 0;
}

// Lists a folder's children once; later requests are served from the cache.
// The root's first listing also reads the root item when it is missing; a
// failure there leaves the root read-only.
int ensureListed(State& state, std::uint64_t inode) {
    bool readRoot = false;
    {
        std::lock_guard lock(state.mutex);
        auto root = state.node(DriveFilesystem::rootInode);
        readRoot = inode == DriveFilesystem::rootInode && !root->listed && !root->item;
    }
    if (readRoot) {
        readRootItem(state);
    }
    std::string identifier;
    {
        std::lock_guard lock(state.mutex);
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
    }
    std::vector<ItemPointer> items;
    if (const int error = listAll(state, identifier, items)) {
        return error;
    }
    std::lock_guard lock(state.mutex);
    auto folder = state.node(inode);
    if (!folder) {
        return ENOENT;
    }
    std::set<std::string> seen;
    for (const auto& item : items) {
        seen.insert(item->itemIdentifier());
        state.upsert(item, 0, nullptr);
    }
    // Children the cache held that the listing no longer has are gone;
    // files created here and not yet sent stay.
    std::vector<std::shared_ptr<Node>> stale;
    for (auto it = state.byName.lower_bound({identifier, std::string()});
         it != state.byName.end() && it->first.first == identifier; ++it) {
        auto child = state.node(it->second);
        if (child && child->item && !seen.contains(child->identifier)) {
            stale.push_back(child);
        }
    }
    for (const auto& child : stale) {
        state.remove(child, nullptr);
    }
    folder->listed = true;
    return 0;
}

// The file to read the node's content from: the copy being written, else
// the materialised content of the cached version, fetched when missing.
HostReply<std::filesystem::path> ensureReadable(State& state, const std::shared_ptr<Node>& node) {
    using Reply = HostReply<std::filesystem::path>;
    std::string identifier;
    ItemVersion version;
    {
        std::lock_guard lock(state.mutex);
        if (node->working) {
            return Reply{0, *node->working};
        }
        if (!node->item) {
            return Reply::failure(EIO);
        }
        version = node->item->itemVersion();
        if (node->materialized && node->materializedVersion == version) {
            return Reply{0, *node->materialized};
        }
        identifier = node->identifier;
    }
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
        adopted = files->adopt(*answer->contents);
    } catch (const HostFileStoreError&) {
        files->remove(*answer->contents);
        return Reply::failure(EIO);
    }
    std::lock_guard lock(state.mutex);
    if (answer->item && answer->item->itemIdentifier() == node->identifier) {
        state.upsert(answer->item, 0, nullptr);
        version = answer->item->itemVersion();
    }
    if (node->materialized) {
        files->remove(*node->materialized);
    }
    node->materialized = adopted;
    node->materializedVersion = version;
    if (!node->linked && node->openHandles == 0) {
        state.dropFiles(*node);
        return Reply::failure(ENOENT);
    }
    return Reply{0, adopted};
}

// Makes the node's copy for writing (empty when truncating).
int ensureWorking(State& state, const std::shared_ptr<Node>& node, bool truncate) {
    {
        std::lock_guard lock(state.mutex);
        if (node->working) {
            if (truncate) {
                if (::truncate(node->working->c_str(), 0) != 0) {
                    return EIO;
                }
                ++node->generation;
            }
            return 0;
        }
    }
    std::filesystem::path copy;
    try {
        if (truncate) {
            auto made = state.files->createFile();
            ::close(made.descriptor);
            copy = made.path;
        } else {
            auto source = ensureReadable(state, node);
            if (!source.ok()) {
                return source.error;
            }
            copy = state.files->duplicate(source.value);
        }
    } catch (const HostFileStoreError&) {
        return EIO;
    }
    std::lock_guard lock(state.mutex);
    if (node->working) {
        // Another opener made one meanwhile.
        state.files->remove(copy);
        if (truncate && ::truncate(node->working->c_str(), 0) != 0) {
            return EIO;
        }
    } else {
        node->working = copy;
    }
    if (truncate) {
        ++node->generation;
    }
    return 0;
}

// Sends the written copy: a file created here goes out as a creation with
// its contents, any other as a modification of the contents at the cached
// version. The extension reads a snapshot, which becomes the materialised
// content of the version it answers.
int send(State& state, const std::shared_ptr<Node>& node) {
    std::uint64_t generation = 0;
    std::filesystem::path working;
    ItemPointer item;
    std::string parentIdentifier;
    std::string name;
    {
        std::lock_guard lock(state.mutex);
        if (!node->linked || !node->dirty()) {
            return 0;
        }
        generation = node->generation;
        working = *node->working;
        item = node->item;
        parentIdentifier = node->parentIdentifier;
        name = node->name;
    }
    std::filesystem::path snapshot;
    try {
        snapshot = state.files->duplicate(working);
    } catch (const HostFileStoreError&) {
        return EIO;
    }
    auto files = state.files;
    CompletionSlot<MutationResult> slot([files, snapshot](MutationResult&) { files->remove(snapshot); });
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    auto completion = [deliver](ItemPointer answered, std::uint32_t, bool shouldFetchContent,
                                std::optional<ExtensionError> error) {
        deliver(MutationResult{std::move(answered), shouldFetchContent, std::move(error)});
    };
    const auto size = fileSize(snapshot);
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
        state.extension->modifyItem(changed, item->itemVersion(), ItemFields::contents, snapshot, completion);
    }
    auto answer = state.await(slot, deadline);
    if (!answer) {
        // The snapshot stays until the late completion, if any, comes.
        return EIO;
    }
    if (answer->error || !answer->item) {
        files->remove(snapshot);
        return answer->error ? hostErrno(*answer->error) : EIO;
    }
    std::lock_guard lock(state.mutex);
    state.upsert(answer->item, node->inode, nullptr);
    if (node->materialized) {
        files->remove(*node->materialized);
        node->materialized.reset();
    }
    if (answer->shouldFetchContent) {
        files->remove(snapshot);
    } else {
        node->materialized = snapshot;
        node->materializedVersion = answer->item->itemVersion();
    }
    node->sentGeneration = generation;
    if (node->openWriters == 0 && !node->dirty() && node->working) {
        files->remove(*node->working);
        node->working.reset();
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
    std::vector<ItemPointer> items;
    if (const int error = listAll(state, std::string(FileProviderItemIdentifier::workingSet), items)) {
        return Reply::failure(error);
    }
    std::vector<KernelInvalidation> invalidations;
    std::lock_guard lock(state.mutex);
    std::set<std::string> seen;
    for (const auto& item : items) {
        seen.insert(item->itemIdentifier());
        state.upsert(item, 0, &invalidations);
    }
    std::vector<std::shared_ptr<Node>> gone;
    for (const auto& [inode, node] : state.nodes) {
        if (inode != DriveFilesystem::rootInode && node->linked && node->item && !seen.contains(node->identifier)) {
            gone.push_back(node);
        }
    }
    for (const auto& node : gone) {
        state.remove(node, &invalidations);
    }
    state.anchor = std::move(*anchor);
    return Reply{0, std::move(invalidations)};
}

}  // namespace

int DriveFilesystem::start() {
    if (const int error = readRootItem(*state_)) {
        return error;
    }
    auto relisted = signalWorkingSet();
    return relisted.error;
}


HostReply<EntryAttributes> DriveFilesystem::lookup(std::uint64_t parent, std::string_view name) {
    using Reply = HostReply<EntryAttributes>;
    if (!validName(name)) {
        return Reply::failure(EINVAL);
    }
    if (const int error = ensureListed(*state_, parent)) {
        return Reply::failure(error);
    }
    std::lock_guard lock(state_->mutex);
    auto folder = state_->node(parent);
    auto found = folder ? state_->child(*folder, std::string(name)) : nullptr;
    if (!found) {
        return Reply::failure(ENOENT);
    }
    return Reply{0, state_->attributes(*found)};
}

HostReply<EntryAttributes> DriveFilesystem::getattr(std::uint64_t inode) {
    using Reply = HostReply<EntryAttributes>;
    std::lock_guard lock(state_->mutex);
    auto node = state_->node(inode);
    if (!node) {
        return Reply::failure(ENOENT);
    }
    return Reply{0, state_->attributes(*node)};
}

HostReply<std::vector<DirectoryEntry>> DriveFilesystem::readdir(std::uint64_t inode) {
    using Reply = HostReply<std::vector<DirectoryEntry>>;
    if (const int error = ensureListed(*state_, inode)) {
        return Reply::failure(error);
    }
    std::lock_guard lock(state_->mutex);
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
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    std::shared_ptr<Node> node;
    {
        std::lock_guard lock(state_->mutex);
        node = state_->node(inode);
        if (!node || !node->linked) {
            return Reply::failure(ENOENT);
        }
        if (node->isFolder) {
            return Reply::failure(EISDIR);
        }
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
        path = readable.value;
    }
    std::lock_guard lock(state_->mutex);
    if (!error && writable) {
        path = *node->working;  // kept while this opener counts as a writer
    }
    const int descriptor = error ? -1 : ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (!error && descriptor < 0) {
        error = EIO;
    }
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

HostReply<std::string> DriveFilesystem::read(std::uint64_t handle, std::uint64_t offset, std::size_t size) {
    using Reply = HostReply<std::string>;
    int descriptor = -1;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->handles.find(handle);
        if (found == state_->handles.end()) {
            return Reply::failure(EBADF);
        }
        descriptor = found->second.descriptor;
    }
    std::string bytes(size, '\0');
    std::size_t done = 0;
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
        std::lock_guard lock(state_->mutex);
        const auto found = state_->handles.find(handle);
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
            return Reply::failure(errno == ENOSPC ? ENOSPC : EIO);
        }
        done += static_cast<std::size_t>(put);
    }
    std::lock_guard lock(state_->mutex);
    if (node) {
        ++node->generation;
        node->modifiedMillis = state_->clock->wallMillis();
    }
    return Reply{0, done};
}

int DriveFilesystem::release(std::uint64_t handle) {
    std::shared_ptr<Node> node;
    bool writable = false;
    {
        std::lock_guard lock(state_->mutex);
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
        if (writable) {
            --node->openWriters;
        }
    }
    const int error = writable ? send(*state_, node) : 0;
    std::lock_guard lock(state_->mutex);
    --node->openHandles;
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

int DriveFilesystem::fsync(std::uint64_t handle) {
    std::shared_ptr<Node> node;
    {
        std::lock_guard lock(state_->mutex);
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
        std::lock_guard lock(state_->mutex);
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
        ++node->openHandles;
        ++node->openWriters;
    }
    int error = ensureWorking(*state_, node, size == 0);
    bool sendNow = false;
    {
        std::lock_guard lock(state_->mutex);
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
    std::lock_guard lock(state_->mutex);
    --node->openHandles;
    --node->openWriters;
    if (error) {
        return Reply::failure(error);
    }
    if (node->openWriters == 0 && node->working && !node->dirty() && node->item) {
        state_->files->remove(*node->working);
        node->working.reset();
    }
    return Reply{0, state_->attributes(*node)};
}

HostReply<OpenedFile> DriveFilesystem::create(std::uint64_t parent, std::string_view name, int flags) {
    using Reply = HostReply<OpenedFile>;
    (void)flags;
    if (!validName(name)) {
        return Reply::failure(EINVAL);
    }
    if (const int error = ensureListed(*state_, parent)) {
        return Reply::failure(error);
    }
    HostFileStore::NewFile made;
    try {
        made = state_->files->createFile();
    } catch (const HostFileStoreError&) {
        return Reply::failure(EIO);
    }
    std::lock_guard lock(state_->mutex);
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
    node->generation = 1;
    node->openHandles = 1;
    node->openWriters = 1;
    state_->byIdentifier[node->identifier] = node->inode;
    state_->link(*node);
    const std::uint64_t handle = state_->nextHandle++;
    state_->handles[handle] = State::Handle{node->inode, made.descriptor, true};
    return Reply{0, OpenedFile{handle, state_->attributes(*node)}};
}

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
        std::lock_guard lock(state_->mutex);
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
    std::lock_guard lock(state_->mutex);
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
        std::lock_guard lock(state.mutex);
        if (!node->linked) {
            return ENOENT;
        }
        if (!node->item) {
            state.remove(node, nullptr);
            return 0;
        }
        identifier = node->identifier;
        version = node->item->itemVersion();
    }
    CompletionSlot<std::optional<ExtensionError>> slot;
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->deleteItem(identifier, version, 0,
                                [deliver](std::optional<ExtensionError> error) { deliver(std::move(error)); });
    auto answer = state.await(slot, deadline);
    if (!answer) {
        return EIO;
    }
    if (*answer) {
        return hostErrno(**answer);
    }
    std::lock_guard lock(state.mutex);
    state.remove(node, nullptr);
    return 0;
}

std::shared_ptr<Node> childOf(State& state, std::uint64_t parent, std::string_view name) {
    std::lock_guard lock(state.mutex);
    auto folder = state.node(parent);
    return folder ? state.child(*folder, std::string(name)) : nullptr;
}

}  // namespace

int DriveFilesystem::rename(std::uint64_t parent, std::string_view name, std::uint64_t newParent,
                            std::string_view newName, bool noReplace) {
    if (!validName(name) || !validName(newName)) {
        return EINVAL;
    }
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
    if (target == source) {
        return 0;
    }
    if (target) {
        if (noReplace) {
            return EEXIST;
        }
        if (target->isFolder && !source->isFolder) {
            return EISDIR;
        }
        if (!target->isFolder && source->isFolder) {
            return ENOTDIR;
        }
        if (target->isFolder) {
            if (const int error = ensureListed(*state_, target->inode)) {
                return error;
            }
            std::lock_guard lock(state_->mutex);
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
        std::lock_guard lock(state_->mutex);
        auto folder = state_->node(newParent);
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
    std::lock_guard lock(state_->mutex);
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
    if (node->isFolder) {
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
    if (!node->isFolder) {
        return ENOTDIR;
    }
    if (const int error = ensureListed(*state_, node->inode)) {
        return error;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->hasChildren(*node)) {
            return ENOTEMPTY;
        }
    }
    return deleteEntry(*state_, node);
}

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
        std::lock_guard lock(state_->mutex);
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
            std::lock_guard lock(state_->mutex);
            for (const auto& item : answer->updated) {
                state_->upsert(item, 0, &reply.value);
            }
            for (const auto& identifier : answer->deleted) {
                if (auto gone = state_->node(state_->inodeOf(identifier))) {
                    state_->remove(gone, &reply.value);
                }
            }
            state_->anchor = answer->anchor;
        }
        if (!answer->moreComing || answer->anchor == *anchor) {
            break;
        }
        anchor = answer->anchor;
    }
    enumerator->invalidate();
    return reply;
}

std::vector<DriveFilesystem::UnsentFile> DriveFilesystem::unsentFiles() const {
    std::lock_guard lock(state_->mutex);
    std::vector<UnsentFile> unsent;
    for (const auto& [inode, node] : state_->nodes) {
        if (node->linked && node->dirty()) {
            unsent.push_back({node->parentIdentifier, node->name, *node->working});
        }
    }
    return unsent;
}

}  // namespace orvel::platform::file_provider::fuse
