/*
 * Answers filesystem requests from a tree of nodes held in one shared state, with file bytes kept
 * in the host store. The state's lock guards the nodes, handles and queue. Work that may wait,
 * such as a listing or a fetch, runs with the lock dropped, so a method either looks its node up
 * again afterwards or holds it through the open counts. A file's path runs from open(), which
 * readies the content and hands out a descriptor, through write(), which marks the node written,
 * to release(), fsync() or truncate(), which queue the content for the sender. In the other
 * direction signalWorkingSet() applies the extension's changes and collects what the kernel must
 * forget. With a journal, recovered changes stay unsent until start() is called.
 */
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <utility>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/CompletionSlot.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ContentTransfer.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveState.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/EntryNames.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/FolderListing.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/Uploads.hpp"
#include "Platform/FileProvider/Fuse/HostErrno.hpp"

namespace orvel::platform::file_provider::fuse {

using namespace detail;

namespace {

using State = DriveFilesystem::State;
using Node = DriveFilesystem::Node;

}  // namespace

// Inode 42 gives "__fp/fs/fileID(42)", so two inodes never share an identifier.
std::string localItemIdentifier(std::uint64_t inode) { return "__fp/fs/fileID(" + std::to_string(inode) + ")"; }

DriveFilesystem::DriveFilesystem(std::shared_ptr<ReplicatedExtension> extension, std::shared_ptr<system::Clock> clock,
                                 std::shared_ptr<HostFileStore> files, Options options)
    : state_(std::make_shared<State>()) {
    state_->extension = std::move(extension);
    state_->clock = std::move(clock);
    state_->files = std::move(files);
    state_->options = std::move(options);
    // The root is made by hand, so requests have a folder to begin at before the extension has
    // answered. Its item is not set here, which setattr() allows for.
    auto root = state_->newNode(rootInode);
    root->identifier = std::string(FileProviderItemIdentifier::rootContainer);
    root->isFolder = true;
    state_->byIdentifier[root->identifier] = rootInode;
    if (state_->options.journal) {
        state_->journal = std::make_unique<ReplicaJournal>(*state_->options.journal);
        auto lock = state_->acquire();
        state_->recover();
        // What the journal kept waits for start(): the working set listed
        // first brings what changed since, which may move a node made here
        // on from a name taken meanwhile and send what waits for it again.
        state_->sending = false;
    }
    // Last, because the sender works on the state set up above. With a journal, sending is already
    // false here, so the recovered queue is not sent at once.
    startSender(*state_);
}

// The sender is stopped in the body, while this object still holds the state; members are released
// after it.
DriveFilesystem::~DriveFilesystem() { stopSender(*state_); }

// A failure does not mean the drive is stopped: the queue is let go in either case. The error is
// EIO when the root did not answer, else whatever the working set ended with. The invalidations
// that signalWorkingSet() returns are dropped here.
int DriveFilesystem::start() {
    askForRootAgain(*state_, true);
    bool rootAnswered = false;
    {
        // Read in a scope of its own, since signalWorkingSet() below takes the lock itself.
        auto lock = state_->acquire();
        rootAnswered = state_->rootAnswered;
    }
    // The root is asked for again at the next access.
    int error = rootAnswered ? 0 : EIO;
    if (rootAnswered) {
        error = signalWorkingSet().error;
    }
    auto lock = state_->acquire();
    // The queue goes now (also when the root is not answered: the drive
    // serves, and its changes go), without waiting out a wait its refused
    // attempts before the start left.
    state_->sending = true;
    state_->waitUntil = 0;
    state_->wakeSender();
    return error;
}

HostReply<EntryAttributes> DriveFilesystem::lookup(std::uint64_t parent, std::string_view name) {
    using Reply = HostReply<EntryAttributes>;
    // Done before the lock is taken. The folder may go in between, so it is looked up afresh below
    // and a missing one answers ENOENT.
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
    // An access to the root is the moment to try again for one that did not answer at the start.
    // The outcome is not checked: the attributes come from what is known by then.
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
    // The whole list is built in one hold of the lock, so names and attributes belong to the same
    // moment. No entry for the folder itself or its parent is added here.
    auto lock = state_->acquire();
    auto folder = state_->node(inode);
    if (!folder) {
        return Reply::failure(ENOENT);
    }
    std::vector<DirectoryEntry> entries;
    for (const auto& child : state_->childrenOf(*folder)) {
        entries.push_back({child->name, state_->attributes(*child)});
    }
    return Reply{0, std::move(entries)};
}

// The root is its own parent. 0 means that the folder or its parent is not known.
std::uint64_t DriveFilesystem::parentInode(std::uint64_t folder) const {
    if (folder == rootInode) return rootInode;
    auto lock = state_->acquire();
    const auto node = state_->node(folder);
    const auto parent = node ? state_->parentOf(*node) : nullptr;
    return parent ? parent->inode : 0;
}

HostReply<OpenedFile> DriveFilesystem::open(std::uint64_t inode, int flags) {
    using Reply = HostReply<OpenedFile>;
    // The access mode is a field, not a single bit, so it is masked before it is compared.
    // O_WRONLY with O_TRUNC is writable and truncating; O_RDONLY with O_TRUNC is neither, and
    // empties nothing.
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncating = writable && (flags & O_TRUNC) != 0;
    std::shared_ptr<Node> node;
    {
        // The checks and the counts share one hold of the lock, so the node cannot be unlinked or
        // forgotten between being judged and being held.
        auto lock = state_->acquire();
        node = state_->node(inode);
        if (!node || !node->linked) {
            return Reply::failure(ENOENT);
        }
        if (node->isFolder) {
            return Reply::failure(EISDIR);
        }
        if (writable && !state_->writable(*node)) {
            return Reply::failure(EROFS);
        }
        // Held from here, so the content stays while it is being prepared.
        ++node->openHandles;
        if (writable) {
            ++node->openWriters;
        }
    }
    // Called without the lock, as both functions take it themselves and a fetch may wait for the
    // extension.
    int error = writable ? ensureWritable(*state_, node, truncating) : ensureContent(*state_, node);
    auto lock = state_->acquire();
    int descriptor = -1;
    if (!error) {
        // The path is read under the lock just taken, because the preparation may have given the
        // node another file. Write-only opens get O_RDWR too, so read() works on any writable
        // handle. The descriptor stays on this file even if the node's content later becomes a
        // different one.
        descriptor = ::open(node->content->c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) error = EIO;
    }
    // Takes back exactly the counts added above. The node may have lost its last use while it was
    // being prepared, hence the check whether to forget it.
    if (error) {
        --node->openHandles;
        if (writable) {
            --node->openWriters;
        }
        state_->forgetIfUnused(node);
        return Reply::failure(error);
    }
    // Numbers count upwards and are not given out again on release, so an old handle meets EBADF
    // and not another program's file.
    const std::uint64_t handle = state_->nextHandle++;
    state_->handles[handle] = State::Handle{inode, descriptor, writable};
    return Reply{0, OpenedFile{handle, state_->attributes(*node), descriptor}};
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
        // The number is copied out so that the reading below does not hold the lock while the disk
        // works.
        descriptor = found->second.descriptor;
    }
    std::string bytes(size, '\0');
    std::size_t done = 0;
    // pread() may return less than asked, so it is repeated until the buffer is full or the file
    // ends. Asking for 4096 bytes at offset 1000 of a 1500 byte file gets 500, then 0, and the
    // answer is cut to 500 bytes.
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

// The handle keeps ownership: release() closes the descriptor, so a caller must not close it or
// use it after that. -1 means an unknown handle.
int DriveFilesystem::descriptorOf(std::uint64_t handle) const {
    auto lock = state_->acquire();
    const auto found = state_->handles.find(handle);
    return found == state_->handles.end() ? -1 : found->second.descriptor;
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
    const std::uint64_t limit = state_->options.maximumFileBytes;
    // A limit of 0 means none. With a limit of 100, 20 bytes at offset 90 are cut to 10 and
    // answered as a short write, while a write starting at 100 fails with EFBIG.
    if (limit != 0 && offset + bytes.size() > limit) {
        if (offset >= limit) {
            return Reply::failure(EFBIG);
        }
        bytes = bytes.substr(0, static_cast<std::size_t>(limit - offset));
    }
    std::size_t done = 0;
    int failed = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A full disk is told apart, since a program can act on it; other failures are
            // answered as EIO.
            failed = errno == ENOSPC ? ENOSPC : EIO;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    auto lock = state_->acquire();
    // Bytes that went in before a failure are in the file: the node was
    // written, and they go with its next change.
    if (node && (done > 0 || failed == 0)) {
        written(*state_, *node);
        // A known size can only grow here. At size 100, 10 bytes at offset 50 leave it at 100, and
        // 10 bytes at offset 95 make it 105. An unset size stays unset.
        if (node->contentSize) node->contentSize = std::max<std::uint64_t>(*node->contentSize, offset + done);
    }
    // A short write: what went in is answered, and the next write meets the
    // failure.
    if (failed != 0 && done == 0) return Reply::failure(failed);
    return Reply{0, done};
}

// Every path answers through done, and none calls it with the lock held. Where a sync is needed,
// done goes to the journal and is answered with the sync's outcome.
void DriveFilesystem::release(std::uint64_t handle, std::function<void(int)> done) {
    // Content files to be synced before the close is answered. It stays empty unless a writable
    // handle leaves a linked node with unsent changes.
    std::vector<std::filesystem::path> durable;
    // The pages the kernel read from a copy only a writer kept current.
    std::vector<KernelInvalidation> stale;
    std::function<void(const std::vector<KernelInvalidation>&)> invalidate;
    {
        auto lock = state_->acquire();
        const auto found = state_->handles.find(handle);
        if (found == state_->handles.end()) {
            lock.unlock();
            done(EBADF);
            return;
        }
        ::close(found->second.descriptor);
        // This and the inode are read before the erase, which invalidates the iterator.
        const bool writable = found->second.writable;
        auto node = state_->node(found->second.inode);
        state_->handles.erase(found);
        if (!node) {
            lock.unlock();
            done(0);
            return;
        }
        if (writable) {
            --node->openWriters;
            if (node->linked && node->dirty()) {
                // Its entry is what must outlive the host; its times go with
                // its next record.
                state_->enqueueContent(*node);
                if (node->content) durable.push_back(*node->content);
            }
            // A change held until the file was closed may go now.
            state_->wakeSender();
            // Closed unwritten, a copy of an older version than the drive
            // heard of is no longer the content: the next read fetches.
            if (!state_->holdsContent(*node) && node->content) {
                stale.push_back({0, std::string(), node->inode});
                // Copied under the lock and called after it is dropped, so the callback does not
                // run inside the lock.
                invalidate = state_->invalidate;
            }
        }
        // Comes after the content was queued, so the decision to forget the node sees its final
        // state.
        --node->openHandles;
        state_->forgetIfUnused(node);
    }
    if (invalidate) invalidate(stale);
    // Without a journal a close does not wait for the disk; fsync() is what syncs then.
    if (durable.empty() || !state_->journal) {
        done(0);
        return;
    }
    state_->journal->syncThen(std::move(durable),
                              [incomplete = state_->journalIncomplete, done = std::move(done)](int error) {
                                  // The sync's own error comes first; a sync that worked still
                                  // answers EIO when the flag is set. The flag is read when the
                                  // sync ends, so one set in the meantime counts.
                                  done(error == 0 && *incomplete ? EIO : error);
                              });
}

int DriveFilesystem::release(std::uint64_t handle) {
    // The promise is shared because std::function needs a callable it can copy, and a promise can
    // only be moved.
    auto answer = std::make_shared<std::promise<int>>();
    auto answered = answer->get_future();
    release(handle, [answer](int error) { answer->set_value(error); });
    // It may wait for the disk.
    handOverServing();
    return answered.get();
}

int DriveFilesystem::fsync(std::uint64_t handle) {
    std::optional<std::filesystem::path> file;
    {
        auto lock = state_->acquire();
        const auto found = state_->handles.find(handle);
        if (found == state_->handles.end()) {
            return EBADF;
        }
        auto node = state_->node(found->second.inode);
        if (!node) {
            return 0;
        }
        // Queued and recorded before the sync below, so that the sync comes after the record of
        // the change and not before it.
        if (node->linked && node->dirty()) {
            state_->enqueueContent(*node);
            state_->persist(*node);
        }
        file = node->content;
    }
    if (!file) {
        return 0;
    }
    // It waits for the disk.
    handOverServing();
    if (state_->journal) {
        const int error = state_->journal->syncNow({*file});
        return error == 0 && *state_->journalIncomplete ? EIO : error;
    }
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // Syncing acts on the file, not the descriptor, so this second one also covers bytes written
    // through the handle. errno is taken before close() can change it.
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Works by inode, without a handle. It counts itself as an open handle and a writer while it runs,
// so the node and its content are held as they are in open().
HostReply<EntryAttributes> DriveFilesystem::truncate(std::uint64_t inode, std::uint64_t size) {
    using Reply = HostReply<EntryAttributes>;
    if (state_->options.maximumFileBytes != 0 && size > state_->options.maximumFileBytes) {
        return Reply::failure(EFBIG);
    }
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
        if (!state_->writable(*node)) {
            return Reply::failure(EROFS);
        }
        ++node->openHandles;
        ++node->openWriters;
    }
    // Only size 0 can skip the old bytes. Cutting 500 bytes to 200 keeps the first 200, so they
    // must be in the store first, fetched if need be.
    int error = ensureWritable(*state_, node, size == 0);
    auto lock = state_->acquire();
    // A size beyond the end extends the file with zero bytes.
    if (!error && size != 0 && ::truncate(node->content->c_str(), static_cast<off_t>(size)) != 0) {
        error = EIO;
    }
    if (!error) node->contentSize = size;
    // Emptied, it was written already (ensureWritable).
    if (!error && size != 0) {
        written(*state_, *node);
    }
    --node->openHandles;
    --node->openWriters;
    if (!error && node->openWriters == 0) {
        // Queued at once unless a handle open for writing queues it later.
        state_->enqueueContent(*node);
        state_->persist(*node);
    }
    // Also on failure: a change may have been held back while this call counted as a writer.
    state_->wakeSender();
    if (error) {
        return Reply::failure(error);
    }
    return Reply{0, state_->attributes(*node)};
}

HostReply<EntryAttributes> DriveFilesystem::setattr(std::uint64_t inode, const AttributeChanges& changes) {
    using Reply = HostReply<EntryAttributes>;
    // The size goes first: truncating moves the modification time to now, and a time given in the
    // same request must then replace it. truncate() takes the lock itself, so it is called before
    // the lock is taken here.
    if (changes.size) {
        if (auto truncated = truncate(inode, *changes.size); !truncated.ok()) {
            return truncated;
        }
    }
    auto lock = state_->acquire();
    auto node = state_->node(inode);
    if (!node) {
        return Reply::failure(ENOENT);
    }
    // An entry the extension keeps read-only is shown without its write
    // bits; a change that would give it one cannot be kept, so it is
    // refused rather than answered with bits it did not set. (The top folder
    // before its item is known is judged at the write instead.)
    if (changes.mode && (*changes.mode & 0222u) != 0 && !state_->writable(*node) &&
        !(node->inode == rootInode && !node->item)) {
        return Reply::failure(EROFS);
    }
    if (changes.mode || changes.accessedNanos || changes.modifiedNanos) {
        if (changes.mode) {
            // Keeps the permission, set-id and sticky bits and drops the file type: 0100644
            // becomes 0644.
            node->mode = *changes.mode & 07777;
        }
        if (changes.accessedNanos) {
            node->accessedNanos = *changes.accessedNanos;
        }
        if (changes.modifiedNanos) {
            node->modifiedNanos = *changes.modifiedNanos;
        }
        if (changes.accessedNanos || changes.modifiedNanos) {
            // The times the user set are those of the content the extension
            // has (or, written here, will have once the send is accepted).
            node->timesVersion = node->item ? node->item->itemVersion().contentVersion : std::string();
        }
        node->changedNanos = state_->nowNanos();
        state_->persist(*node);
    }
    return Reply{0, state_->attributes(*node)};
}

HostReply<struct statvfs> DriveFilesystem::statfs() const {
    struct statvfs figures{};
    // The space figures are those of the host filesystem that holds the store, not of the drive's
    // own storage. The name length is replaced by the limit this drive sets.
    if (::statvfs(state_->files->folder().c_str(), &figures) != 0) {
        return HostReply<struct statvfs>::failure(EIO);
    }
    figures.f_namemax = maximumNameBytes;
    return {0, figures};
}

HostReply<std::string> DriveFilesystem::getxattr(std::uint64_t inode, std::string_view name) {
    using Reply = HostReply<std::string>;
    auto lock = state_->acquire();
    auto node = state_->node(inode);
    if (!node) {
        return Reply::failure(ENOENT);
    }
    // One attribute exists; other names answer ENODATA, which means that the attribute is absent
    // and not that the call failed.
    if (name != uploadStateAttribute) {
        return Reply::failure(ENODATA);
    }
    return Reply{0, state_->uploadState(*node)};
}

HostReply<std::vector<std::string>> DriveFilesystem::listxattr(std::uint64_t inode) {
    using Reply = HostReply<std::vector<std::string>>;
    auto lock = state_->acquire();
    if (!state_->node(inode)) {
        return Reply::failure(ENOENT);
    }
    // The upload state is read by its name only: listed, cp -a, rsync -X and
    // tar --xattrs would carry it onto copies, where it no longer says
    // anything true.
    return Reply{0, {}};
}

// Follows the changes since the last anchor, batch by batch, or lists the whole working set when
// there is no anchor. On an error the reply still carries the invalidations of the batches already
// applied, so look at the value as well as the error.
HostReply<std::vector<KernelInvalidation>> DriveFilesystem::signalWorkingSet() {
    using Reply = HostReply<std::vector<KernelInvalidation>>;
    askForRootAgain(*state_, true);
    {
        // Whatever waits for the worker goes again now, and a folder whose
        // listing after a refused create failed is listed again.
        auto lock = state_->acquire();
        state_->waitUntil = 0;
        state_->relistFailedAgain();
        state_->wakeSender();
    }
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
        // Each batch gets a new slot and deadline, so the time allowed is per batch and not for
        // the whole run.
        CompletionSlot<ChangeResult> slot;
        const std::int64_t deadline = state_->deadline();
        enumerator->enumerateChanges(std::make_shared<ChangesObserver>(slot.deliverer()), *anchor);
        auto answer = state_->await(slot, deadline);
        if (!answer) {
            reply.error = EIO;
            break;
        }
        if (answer->error) {
            // The extension can no longer tell what changed since this anchor, so everything is
            // listed again. The invalidations are appended to those that earlier batches left.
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
            // A batch and its anchor are stored in one hold of the lock. If a later batch fails,
            // the next call goes on from the last one applied and skips nothing.
            auto lock = state_->acquire();
            for (const auto& item : answer->updated) {
                state_->upsert(item, 0, &reply.value);
            }
            for (const auto& identifier : answer->deleted) {
                // A deleted item that has no node here is passed over.
                if (auto gone = state_->node(state_->inodeOf(identifier))) {
                    state_->removeElsewhere(gone, &reply.value);
                }
            }
            state_->anchor = answer->anchor;
        }
        // More may be promised with the anchor unmoved, and asking again would repeat the same
        // question without end. From A, an answer with B goes on; a second answer with B stops.
        if (!answer->moreComing || answer->anchor == *anchor) {
            break;
        }
        anchor = answer->anchor;
    }
    enumerator->invalidate();
    return reply;
}

// Gives paths into the store, not copies: the files are still the drive's. Folders, unlinked files
// and files without content are left out.
std::vector<DriveFilesystem::UnsentFile> DriveFilesystem::unsentFiles() const {
    auto lock = state_->acquire();
    std::vector<UnsentFile> unsent;
    for (const auto& [inode, node] : state_->nodes) {
        if (node->linked && !node->isFolder && node->dirty() && node->content) {
            unsent.push_back({node->parentIdentifier, node->name, *node->content});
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
    // Folders are walked with a list of inodes instead of recursion, so depth costs no stack. Only
    // children already known are visited; nothing is listed for this.
    std::vector<std::uint64_t> pending{found->second};
    while (!pending.empty()) {
        const auto node = state_->node(pending.back());
        pending.pop_back();
        if (!node) {
            continue;
        }
        if (node->isFolder) {
            for (const auto& child : state_->childrenOf(*node)) {
                pending.push_back(child->inode);
            }
            continue;
        }
        // Content goes only if it is neither unsent, being sent, queued nor open, and the item is
        // created. Others are skipped without an error, so evicting an open file answers success
        // with an empty list.
        if (!node->content || node->dirty() || node->sending || node->queued > 0 || node->openHandles > 0 ||
            !node->created()) {
            continue;
        }
        // The path and size are cleared along with the file and the node is recorded, so that
        // neither it nor the journal goes on naming a removed file.
        state_->files->remove(*node->content);
        node->content.reset();
        node->contentSize.reset();
        state_->persist(*node);
        invalidations.push_back({0, std::string(), node->inode});
    }
    return {0, std::move(invalidations)};
}

// Replaces the callback set before. An empty function turns the calls off, as release() checks for
// one.
void DriveFilesystem::onInvalidations(std::function<void(const std::vector<KernelInvalidation>&)> invalidate) {
    auto lock = state_->acquire();
    state_->invalidate = std::move(invalidate);
}

// The queue is checked before the time, so a timeout of 0 simply tells whether sends are pending
// now.
bool DriveFilesystem::settle(std::chrono::milliseconds timeout) {
    const std::int64_t deadline = state_->clock->monotonicMillis() + timeout.count();
    auto lock = state_->acquire();
    for (;;) {
        if (!sendsPending(*state_)) {
            return true;
        }
        if (state_->clock->monotonicMillis() >= deadline) {
            return false;
        }
        // The wait drops the lock, so the sender can go on. It lasts at most about 20 ms because
        // the deadline is on the drive's own clock, which must be read again; a timeout of 50 ms
        // may thus end near 60.
        state_->queueChanged.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Counts the queue alone; settle() relies on sendsPending() instead.
std::size_t DriveFilesystem::queuedChanges() const {
    auto lock = state_->acquire();
    return state_->queue.size();
}

// Sets a flag and moves no file. Call it before the drive is destroyed; no method here takes it
// back.
void DriveFilesystem::keepUnsentFilesOnDestruction() {
    auto lock = state_->acquire();
    state_->keepUnsentOnDestruction = true;
}

}  // namespace orvel::platform::file_provider::fuse
