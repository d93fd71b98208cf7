// The calls that add, move and remove a folder's entries: create, mkdir,
// rename, unlink and rmdir.
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/EntryNames.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"

namespace orvel::platform::file_provider::fuse {

using namespace detail;

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

// EPERM for a name the drive keeps out.
int refusedName(const State& state, std::string_view name) {
    // Without a refusesName the drive keeps no name out; the first test guards the call.
    return state.options.refusesName && state.options.refusesName(name) ? EPERM : 0;
}

// A new or removed entry in a folder: its times move (the lock held).
void touchFolder(State& state, Node& folder) {
    folder.modifiedNanos = folder.changedNanos = state.nowNanos();
    folder.unsaved = true;
}

}  // namespace

// Makes the file here without asking the extension to create it: the node gets an identifier of
// the host's own, an empty content file and an open writable handle. Nothing is queued, unlike in
// mkdir; enqueueContent() is what queues a node without an item as a create.
HostReply<OpenedFile> DriveFilesystem::create(std::uint64_t parent, std::string_view name, int flags,
                                              std::uint32_t mode) {
    using Reply = HostReply<OpenedFile>;
    (void)flags;
    // Done before the lock is taken, since listing the folder can wait for the extension. After a
    // 0 the folder's children are known, so a missing child below means the name is free.
    if (const int error = readyEntryName(*state_, parent, name, true)) {
        return Reply::failure(error);
    }
    if (const int error = refusedName(*state_, name)) {
        return Reply::failure(error);
    }
    HostFileStore::NewFile made;
    try {
        // The disk work is done without the lock too, so each refusal further down has to close
        // the descriptor and remove the file again.
        made = state_->files->createFile();
    } catch (const HostFileStoreError&) {
        return Reply::failure(EIO);
    }
    auto lock = state_->acquire();
    auto folder = state_->node(parent);
    int error = 0;
    if (!folder || !folder->linked) {
        error = ENOENT;
    } else if (!folder->isFolder) {
        error = ENOTDIR;
    } else if (!state_->writable(*folder)) {
        error = EROFS;
    } else if (state_->child(*folder, std::string(name))) {
        error = EEXIST;
    }
    if (error) {
        ::close(made.descriptor);
        state_->files->remove(made.path);
        return Reply::failure(error);
    }
    auto node = state_->newNode(state_->takeInode());
    node->identifier = localItemIdentifier(node->inode);
    node->parentIdentifier = folder->identifier;
    node->name = std::string(name);
    node->content = made.path;
    node->contentSize = 0;
    // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100644 becomes
    // 0644.
    node->mode = mode & 07777;
    node->generation = 1;
    node->openHandles = 1;
    node->openWriters = 1;
    state_->byIdentifier[node->identifier] = node->inode;
    // link() files the node under its parent's identifier and its name, so both are set before
    // this.
    state_->link(*node);
    state_->persist(*node);
    touchFolder(*state_, *folder);
    const std::uint64_t handle = state_->nextHandle++;
    state_->handles[handle] = State::Handle{node->inode, made.descriptor, true};
    return Reply{0, OpenedFile{handle, state_->attributes(*node), made.descriptor}};
}

// A folder has no content to wait for, so its create is queued at once, and the kernel is answered
// from the local node.
HostReply<EntryAttributes> DriveFilesystem::mkdir(std::uint64_t parent, std::string_view name, std::uint32_t mode) {
    using Reply = HostReply<EntryAttributes>;
    if (const int error = readyEntryName(*state_, parent, name, true)) {
        return Reply::failure(error);
    }
    if (const int error = refusedName(*state_, name)) {
        return Reply::failure(error);
    }
    auto lock = state_->acquire();
    auto folder = state_->node(parent);
    if (!folder || !folder->linked) {
        return Reply::failure(ENOENT);
    }
    if (!folder->isFolder) {
        return Reply::failure(ENOTDIR);
    }
    if (!state_->writable(*folder)) {
        return Reply::failure(EROFS);
    }
    if (state_->child(*folder, std::string(name))) {
        return Reply::failure(EEXIST);
    }
    auto node = state_->newNode(state_->takeInode());
    node->identifier = localItemIdentifier(node->inode);
    node->parentIdentifier = folder->identifier;
    node->name = std::string(name);
    node->isFolder = true;
    // Just made: it has no children yet.
    node->listed = true;
    node->mode = mode & 07777;
    state_->byIdentifier[node->identifier] = node->inode;
    state_->link(*node);
    state_->persist(*node);
    // Queued after the node is registered, because the entry refers to the node and its parent by
    // inode.
    QueuedChange change;
    change.kind = QueuedChange::Kind::create;
    change.node = node->inode;
    change.to = parent;
    change.name = node->name;
    state_->enqueue(std::move(change));
    touchFolder(*state_, *folder);
    return Reply{0, state_->attributes(*node)};
}

namespace {

// Whether `folder` is `node` or lies below it (the lock held).
bool isWithin(const State& state, std::shared_ptr<Node> folder, const Node& node) {
    // Walks up from the folder itself: for a move of /a into /a/b the steps are b, then a, which
    // matches. A missing parent ends the walk, and the depth limit would end it even if parent
    // links formed a ring; both answer false.
    for (int depth = 0; folder && depth < 4096; ++depth) {
        if (folder->inode == node.inode) return true;
        if (folder->inode == DriveFilesystem::rootInode) return false;
        folder = state.parentOf(*folder);
    }
    return false;
}

// Removes an entry here and queues its removal (the lock held). The
// removal is queued first: the node's queued changes decide whether it must
// stay until they have gone.
void removeHere(State& state, const std::shared_ptr<Node>& node, Node& folder) {
    state.enqueueRemoval(*node, folder.inode, node->name);
    // No invalidations are gathered: the kernel asked for this removal itself.
    state.remove(node, nullptr);
    touchFolder(state, folder);
}

}  // namespace

// Names and listings are readied without the lock, then the checks are made under it, and only
// after the last check is an entry changed, so a refused rename leaves both entries in place.
int DriveFilesystem::rename(std::uint64_t parent, std::string_view name, std::uint64_t newParent,
                            std::string_view newName, bool noReplace) {
    if (const int error = nameError(name)) {
        return error;
    }
    if (const int error = readyEntryName(*state_, newParent, newName, true)) {
        return error;
    }
    // A move out of a folder changes it too.
    if (const int error = readyEntryName(*state_, parent, name, parent != newParent)) {
        return error;
    }
    // A folder replaced must be known to be empty.
    std::uint64_t replaced = 0;
    {
        auto lock = state_->acquire();
        auto folder = state_->node(newParent);
        auto target = folder ? state_->child(*folder, std::string(newName)) : nullptr;
        // Only the inode leaves this block, for the listing must run without the lock. A file, a
        // free name or a folder already listed leaves it 0, and no listing is made.
        if (target && target->isFolder && !target->listed) replaced = target->inode;
    }
    if (replaced != 0) {
        if (const int error = ensureListed(*state_, replaced)) {
            return error;
        }
    }
    auto lock = state_->acquire();
    // Looked up afresh, since entries may have moved while the lock was not held.
    auto from = state_->node(parent);
    auto to = state_->node(newParent);
    if (!from || !to || !from->linked || !to->linked) {
        return ENOENT;
    }
    auto source = state_->child(*from, std::string(name));
    if (!source) {
        return ENOENT;
    }
    auto target = state_->child(*to, std::string(newName));
    if (target == source) {
        return 0;
    }
    // An entry that keeps its name may change folders even if that name is one the drive keeps
    // out.
    if (name != newName) {
        if (const int error = refusedName(*state_, newName)) {
            return error;
        }
    }
    if (!to->isFolder) {
        return ENOTDIR;
    }
    if (!state_->writable(*to) || !state_->writable(*from)) {
        return EROFS;
    }
    if (source->isFolder && isWithin(*state_, to, *source)) {
        return EINVAL;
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
        // hasChildren() sees only the children the replica knows, which is why an unlisted target
        // was listed above.
        if (target->isFolder && state_->hasChildren(*target)) {
            return ENOTEMPTY;
        }
    }
    // The journal keeps the whole rename or none of it.
    State::RecordBatch batch(*state_);
    if (target) {
        // The entry replaced goes first.
        removeHere(*state_, target, *to);
    }
    // The order matters: unlinkName() finds the entry by the node's current parent and name, so it
    // runs before they change, and link() after. Moving a.txt from folder 5 to b.txt in folder 7
    // erases the first pair, adds the second, and hands enqueueMove() 5 and a.txt. A moved
    // folder's children are filed under its identifier, not its name or place, so the move leaves
    // their entries alone.
    const std::string fromName = source->name;
    state_->unlinkName(*source);
    source->parentIdentifier = to->identifier;
    source->name = std::string(newName);
    source->changedNanos = state_->nowNanos();
    state_->link(*source);
    state_->enqueueMove(*source, parent, fromName);
    state_->persist(*source);
    touchFolder(*state_, *from);
    if (to != from) touchFolder(*state_, *to);
    // The batch was declared after the lock, so it ends first: its records are written while the
    // lock is still held.
    return 0;
}

int DriveFilesystem::unlink(std::uint64_t parent, std::string_view name) {
    if (const int error = readyEntryName(*state_, parent, name, true)) {
        return error;
    }
    auto lock = state_->acquire();
    auto folder = state_->node(parent);
    auto node = folder ? state_->child(*folder, std::string(name)) : nullptr;
    if (!node) {
        return ENOENT;
    }
    if (node->isFolder) {
        return EISDIR;
    }
    if (!state_->writable(*folder)) {
        return EROFS;
    }
    // An open handle does not stand in the way: the name goes now, the files once no handle holds
    // the node.
    removeHere(*state_, node, *folder);
    return 0;
}

// Takes the lock twice, because the folder has to be listed before it can be called empty, and
// listing runs without the lock.
int DriveFilesystem::rmdir(std::uint64_t parent, std::string_view name) {
    if (const int error = readyEntryName(*state_, parent, name, true)) {
        return error;
    }
    std::uint64_t inode = 0;
    {
        auto lock = state_->acquire();
        auto folder = state_->node(parent);
        auto node = folder ? state_->child(*folder, std::string(name)) : nullptr;
        if (!node) {
            return ENOENT;
        }
        if (!node->isFolder) {
            return ENOTDIR;
        }
        inode = node->inode;
    }
    if (const int error = ensureListed(*state_, inode)) {
        return error;
    }
    auto lock = state_->acquire();
    auto folder = state_->node(parent);
    auto node = folder ? state_->child(*folder, std::string(name)) : nullptr;
    // The name may have passed to another entry during the listing. Comparing inodes makes sure
    // that the folder removed is the one that was listed.
    if (!node || node->inode != inode) {
        return ENOENT;
    }
    if (state_->hasChildren(*node)) {
        return ENOTEMPTY;
    }
    if (!state_->writable(*folder)) {
        return EROFS;
    }
    removeHere(*state_, node, *folder);
    return 0;
}

}  // namespace orvel::platform::file_provider::fuse
