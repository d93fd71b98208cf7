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
#include "Platform/FileProvider/Fuse/DriveFilesystem/ContentTransfer.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider::fuse {

using namespace detail;

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

std::string errnoName(int error) { return std::strerror(error); }

}  // namespace

std::string localItemIdentifier(std::uint64_t inode) { return "__fp/fs/fileID(" + std::to_string(inode) + ")"; }

DriveFilesystem::DriveFilesystem(std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<system::Clock> clock,
                                 std::shared_ptr<HostFileStore> files, Options options)
    : state_(std::make_unique<State>()) {
    state_->extension = std::move(extension);
    state_->clock = std::move(clock);
    state_->files = std::move(files);
    state_->options = std::move(options);
    state_->lateSends = std::make_shared<LateSends>();
    state_->lateSends->files = state_->files;
    auto root = state_->newNode(rootInode);
    root->identifier = std::string(FileProviderItemIdentifier::rootContainer);
    root->isFolder = true;
    state_->byIdentifier[root->identifier] = rootInode;
}

DriveFilesystem::~DriveFilesystem() = default;

namespace {

// ENAMETOOLONG for a name longer than any Linux file system takes, EINVAL
// for one that is not UTF-8, else 0.
int nameError(std::string_view name) {
    if (name.size() > DriveFilesystem::maximumNameBytes) {
        return ENAMETOOLONG;
    }
    return unicode::isValidUtf8(name) ? 0 : EINVAL;
}

// Readies `parent` for a call on its entry `name`: the name's error, else
// the errno of listing the folder when it had to be listed; 0 when the call
// may go on. A change in the root asks for a root item only refused so far
// at once.
int readyEntryName(State& state, std::uint64_t parent, std::string_view name, bool changes = false) {
    if (const int error = nameError(name)) {
        return error;
    }
    if (changes && parent == DriveFilesystem::rootInode) {
        askForRootAgain(state, true);
    }
    return ensureListed(state, parent);
}

}  // namespace

int DriveFilesystem::start() {
    askForRootAgain(*state_, true);
    {
        auto lock = state_->acquire();
        if (!state_->rootAnswered) {
            // Asked for again at the next access.
            return EIO;
        }
    }
    auto relisted = signalWorkingSet();
    return relisted.error;
}


HostReply<EntryAttributes> DriveFilesystem::lookup(std::uint64_t parent, std::string_view name) {
    using Reply = HostReply<EntryAttributes>;
    if (const int error = readyEntryName(*state_, parent, name)) {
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

HostReply<EntryAttributes> DriveFilesystem::getattr(std::uint64_t inode) {
    using Reply = HostReply<EntryAttributes>;
    if (inode == rootInode) {
        askForRootAgain(*state_, false);
    }
    auto lock = state_->acquire();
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
        auto lock = state_->acquire();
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
        auto lock = state_->acquire();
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
    auto lock = state_->acquire();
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
        ++node->openHandles;
        ++node->openWriters;
    }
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
    if (node->openWriters == 0 && node->working && !node->dirty() && node->item) {
        state_->files->remove(*node->working);
        node->working.reset();
    }
    return Reply{0, state_->attributes(*node)};
}

HostReply<OpenedFile> DriveFilesystem::create(std::uint64_t parent, std::string_view name, int flags) {
    using Reply = HostReply<OpenedFile>;
    (void)flags;
    if (const int error = readyEntryName(*state_, parent, name, true)) {
        return Reply::failure(error);
    }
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
    if (const int error = readyEntryName(*state_, parent, name, true)) {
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
    auto node = state_->upsert(answer->item, inode, nullptr);
    state_->createdIn(parentIdentifier);
    node->isFolder = true;
    // Just made: it has no children yet.
    node->listed = true;
    return Reply{0, state_->attributes(*node)};
}

namespace {

// Before a folder's own version is sent: when a create in it was accepted
// since its item was read, the item is read again, and its version taken
// when the worker still has the folder where the host knows it (a folder
// moved or renamed elsewhere keeps the version the host knew, so that the
// change elsewhere is never overwritten).
void readMovedFolderVersion(State& state, const std::shared_ptr<Node>& node) {
    std::string identifier;
    {
        auto lock = state.acquire();
        if (!node->isFolder || !node->versionMayHaveMoved || !node->item) {
            return;
        }
        identifier = node->identifier;
    }
    CompletionSlot<std::pair<ItemPointer, std::optional<ExtensionError>>> slot;
    const std::int64_t deadline = state.deadline();
    auto deliver = slot.deliverer();
    state.extension->item(identifier, [deliver](ItemPointer item, std::optional<ExtensionError> error) {
        deliver({std::move(item), std::move(error)});
    });
    auto answer = state.await(slot, deadline);
    if (!answer || answer->second || !answer->first) {
        return;
    }
    auto lock = state.acquire();
    const auto& read = *answer->first;
    if (node->linked && node->item && node->identifier == identifier && read.itemIdentifier() == identifier &&
        read.parentItemIdentifier() == node->item->parentItemIdentifier() && read.filename() == node->item->filename()) {
        node->item = answer->first;
        node->versionMayHaveMoved = false;
    }
}

// Deletes an entry at its cached version; a file created here and never
// sent is only dropped.
int deleteEntry(State& state, const std::shared_ptr<Node>& node) {
    readMovedFolderVersion(state, node);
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
    auto lock = state.acquire();
    state.remove(node, nullptr);
    return 0;
}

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
    if (const int error = nameError(name)) {
        return error;
    }
    if (const int error = readyEntryName(*state_, newParent, newName, true)) {
        return error;
    }
    if (const int error = ensureListed(*state_, parent)) {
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
        const bool targetIsFolder = isFolder(*state_, *target);
        const bool sourceIsFolder = isFolder(*state_, *source);
        if (targetIsFolder && !sourceIsFolder) {
            return EISDIR;
        }
        if (!targetIsFolder && sourceIsFolder) {
            return ENOTDIR;
        }
        if (targetIsFolder) {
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
    readMovedFolderVersion(*state_, source);
    ItemPointer item;
    std::string newParentIdentifier;
    {
        auto lock = state_->acquire();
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
    auto lock = state_->acquire();
    state_->upsert(answer->item, source->inode, nullptr);
    return 0;
}

int DriveFilesystem::unlink(std::uint64_t parent, std::string_view name) {
    if (const int error = readyEntryName(*state_, parent, name)) {
        return error;
    }
    auto node = childOf(*state_, parent, name);
    if (!node) {
        return ENOENT;
    }
    if (isFolder(*state_, *node)) {
        return EISDIR;
    }
    return deleteEntry(*state_, node);
}

int DriveFilesystem::rmdir(std::uint64_t parent, std::string_view name) {
    if (const int error = readyEntryName(*state_, parent, name)) {
        return error;
    }
    auto node = childOf(*state_, parent, name);
    if (!node) {
        return ENOENT;
    }
    if (!isFolder(*state_, *node)) {
        return ENOTDIR;
    }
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

HostReply<std::vector<KernelInvalidation>> DriveFilesystem::signalWorkingSet() {
    using Reply = HostReply<std::vector<KernelInvalidation>>;
    askForRootAgain(*state_, true);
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
            auto lock = state_->acquire();
            for (const auto& item : answer->updated) {
                state_->upsert(item, 0, &reply.value);
            }
            for (const auto& identifier : answer->deleted) {
                if (auto gone = state_->node(state_->inodeOf(identifier))) {
                    state_->removeElsewhere(gone, &reply.value);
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

HostReply<struct statvfs> DriveFilesystem::statfs() const {
    struct statvfs figures{};
    if (::statvfs(state_->files->folder().c_str(), &figures) != 0) {
        return HostReply<struct statvfs>::failure(EIO);
    }
    figures.f_namemax = maximumNameBytes;
    return {0, figures};
}

std::vector<DriveFilesystem::UnsentFile> DriveFilesystem::unsentFiles() const {
    auto lock = state_->acquire();
    std::vector<UnsentFile> unsent;
    for (const auto& [inode, node] : state_->nodes) {
        if (node->linked && node->dirty()) {
            unsent.push_back({node->parentIdentifier, node->name, *node->working});
        }
    }
    return unsent;
}

HostReply<std::vector<KernelInvalidation>> DriveFilesystem::evict(std::string_view itemIdentifier) {
    auto lock = state_->acquire();
    const auto found = state_->byIdentifier.find(std::string(itemIdentifier));
    if (found == state_->byIdentifier.end()) {
        return HostReply<std::vector<KernelInvalidation>>::failure(ENOENT);
    }
    std::vector<KernelInvalidation> invalidations;
    std::vector<std::uint64_t> pending{found->second};
    while (!pending.empty()) {
        const auto node = state_->node(pending.back());
        pending.pop_back();
        if (!node) {
            continue;
        }
        if (node->isFolder) {
            for (auto child = state_->byName.lower_bound({node->identifier, std::string()});
                 child != state_->byName.end() && child->first.first == node->identifier; ++child) {
                pending.push_back(child->second);
            }
            continue;
        }
        if (!node->materialized || node->working || node->openHandles > 0) {
            continue;
        }
        state_->files->remove(*node->materialized);
        node->materialized.reset();
        invalidations.push_back({0, std::string(), node->inode});
    }
    return {0, std::move(invalidations)};
}

void DriveFilesystem::keepUnsentFilesOnDestruction() {
    auto lock = state_->acquire();
    state_->keepUnsentOnDestruction = true;
}

}  // namespace orvel::platform::file_provider::fuse
