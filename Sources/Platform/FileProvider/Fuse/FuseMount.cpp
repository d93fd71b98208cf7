#define FUSE_USE_VERSION 34
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "Platform/FileProvider/Fuse/FusermountMount.hpp"
#include "Platform/FileProvider/Fuse/ServingHandOver.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace orvel::platform::file_provider::fuse {

namespace {

// How long the kernel may keep entries and attributes without asking again.
constexpr double cacheSeconds = 1.0;

// How many of the kernel's requests are answered at once, at most. A
// request that waits for the extension (a file's bytes fetched, a folder
// listed) holds one thread; the others answer the rest of the drive
// meanwhile, as the kernel would for a local folder while one file is read
// from a slow disk. Threads are started as requests wait; each costs its
// stack and, once it takes a request, a receive buffer of about 1 MiB.
constexpr int mostServingThreads = 256;

timespec timespecOf(std::int64_t nanos) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
    at.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    if (at.tv_nsec < 0) {
        at.tv_nsec += 1'000'000'000;
        --at.tv_sec;
    }
    return at;
}

std::int64_t nanosOf(const timespec& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

std::int64_t nanosNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanosOf(now);
}

// Tells the kernel to forget entries and inodes; one the kernel does not
// hold answers ENOENT, which is fine.
void notifyKernel(fuse_session* session, const std::vector<KernelInvalidation>& invalidations) {
    for (const auto& invalidation : invalidations) {
        if (invalidation.name.empty()) {
            fuse_lowlevel_notify_inval_inode(session, invalidation.inode, 0, 0);
        } else if (invalidation.parentInode != 0) {
            fuse_lowlevel_notify_inval_entry(session, invalidation.parentInode, invalidation.name.c_str(),
                                             invalidation.name.size());
        }
    }
}

// Whether the kernel ended the connection of `device`: its mount was taken
// away, by this host or another program, and the mount point may hold
// another mount by now.
bool connectionEnded(int device) {
    pollfd state{device, 0, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0;
}

// Closes a session whose mount this host detached itself. The kernel device
// is first swapped for the write end of a pipe nobody reads: dropping the
// device ends the kernel's connection (a process still holding a file of the
// detached mount gets ENOTCONN instead of waiting on a loop that is gone),
// and libfuse's unmount then sees a closed channel and leaves the path alone
// (another mount may be there by then). Without a pipe the session is only
// destroyed, keeping the few bytes of its mount point name.
void closeDetachedSession(fuse_session* session) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        ::close(ends[0]);
        const bool swapped = ::dup3(ends[1], fuse_session_fd(session), O_CLOEXEC) >= 0;
        ::close(ends[1]);
        if (swapped) {
            fuse_session_unmount(session);
        }
    }
    fuse_session_destroy(session);
}

// Waits for the kernel's next request: true when the device has something
// to read (a request, or the end of the connection), false when the loop is
// to end (`wake` or `ended` signalled).
bool awaitRequest(int device, int wake, int ended) {
    for (;;) {
        pollfd waits[3] = {{device, POLLIN, 0}, {wake, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        return waits[1].revents == 0 && waits[2].revents == 0;
    }
}

// The threads answering one mount's requests. One thread at a time, the one
// holding the turn (`turn`), waits on the device, takes the next request and
// answers it; the others wait for the turn. A request that is about to wait
// for something slow hands the turn over (handOverServing), and its thread
// waits for the turn again once it has answered. So quick requests wake no
// other thread, and a slow one holds up no other request. When no thread
// waits for the turn as it is handed over, another is started, up to
// mostServingThreads; they stay until the loop ends.
struct ServingThreads {
    fuse_session* session = nullptr;
    int wake = -1;
    // Signalled by the first thread that ends, so that the others end too.
    int ended = -1;
    std::mutex turn;
    std::mutex mutex;
    // Under `mutex`.
    std::vector<std::thread> threads;
    int waitingForTurn = 0;
    bool ending = false;

    void serve();
    // Starts another thread, unless enough run or the loop ends (`mutex`
    // held). False when none was started.
    bool start();
    void handOver(std::unique_lock<std::mutex>& held);
};

// What this thread serves and the turn it holds while it answers a request,
// when it holds one (see handOverServing).
thread_local ServingThreads* servingThreads = nullptr;
thread_local std::unique_lock<std::mutex>* servingTurn = nullptr;

bool ServingThreads::start() {
    if (ending || ended < 0 || threads.size() + 1 >= static_cast<std::size_t>(mostServingThreads)) return false;
    try {
        threads.emplace_back([this] { serve(); });
        return true;
    } catch (const std::exception&) {
        // No thread to be had (or no memory for one): those running serve.
        return false;
    }
}

void ServingThreads::handOver(std::unique_lock<std::mutex>& held) {
    held.unlock();
    std::lock_guard lock(mutex);
    if (waitingForTurn == 0) start();
}

// Answers the kernel's requests on this thread until the connection ends or
// `wake` or `ended` is signalled; signals `ended` when it ends itself.
void ServingThreads::serve() {
    const int device = fuse_session_fd(session);
    fuse_buf buffer{};
    std::unique_lock held(turn, std::defer_lock);
    for (;;) {
        if (!held.owns_lock()) {
            {
                std::lock_guard lock(mutex);
                ++waitingForTurn;
            }
            held.lock();
            std::lock_guard lock(mutex);
            --waitingForTurn;
        }
        if (fuse_session_exited(session) || !awaitRequest(device, wake, ended)) break;
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        if (received <= 0) {
            break;
        }
        servingThreads = this;
        servingTurn = &held;
        fuse_session_process_buf(session, &buffer);
        servingTurn = nullptr;
        servingThreads = nullptr;
    }
    std::free(buffer.mem);
    {
        std::lock_guard lock(mutex);
        ending = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto told = ::write(ended, &one, sizeof one);
}

// Answers the kernel's requests on threads of its own, this one among them,
// until the connection ends or `wake` is signalled, and returns once every
// one of them has. Unlike fuse_session_loop, which only notices its end at
// the next request, this ends while a program still holds the detached
// mount open and sends nothing: the caller then closes the device, which
// ends the connection for that program too.
void serveRequests(fuse_session* session, int wake) {
    const int device = fuse_session_fd(session);
    ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
    ServingThreads serving;
    serving.session = session;
    serving.wake = wake;
    // Without it, this thread serves alone (poll passes over a negative
    // descriptor).
    serving.ended = ::eventfd(0, EFD_CLOEXEC);
    {
        // One to take the turn at the first hand-over.
        std::lock_guard lock(serving.mutex);
        serving.start();
    }
    serving.serve();
    for (;;) {
        std::thread other;
        {
            std::lock_guard lock(serving.mutex);
            if (serving.threads.empty()) break;
            other = std::move(serving.threads.back());
            serving.threads.pop_back();
        }
        other.join();
    }
    if (serving.ended >= 0) ::close(serving.ended);
}

}  // namespace

void handOverServing() noexcept {
    if (servingThreads && servingTurn && servingTurn->owns_lock()) servingThreads->handOver(*servingTurn);
}

FuseMountError::FuseMountError(Code code, std::string detail)
    : std::runtime_error(std::string(codeText(code)) + (detail.empty() ? "" : ": " + detail)), code_(code) {}

std::string_view FuseMountError::codeText(Code code) noexcept {
    switch (code) {
    case Code::sessionNotCreated:
        return "the FUSE session could not be created";
    case Code::mountFailed:
        return "the drive could not be mounted";
    }
    return "unknown";
}

struct FuseMount::Session {
    std::shared_ptr<DriveFilesystem> filesystem;
    std::filesystem::path mountPoint;
    Options options;
    fuse_session* session = nullptr;
    std::thread loop;
    // Signalled to end the loop: when a detached mount is still held at the
    // unmount deadline, or when the mount is destroyed still mounted.
    int wake = -1;
    // The listings kept between opendir and releasedir, so the offsets the
    // kernel hands back stay meaningful; by handle, under listingsMutex.
    // Those a program never released go with the session.
    struct Listing {
        std::vector<DirectoryEntry> entries;
        // What ".." names.
        std::uint64_t parent = 0;
    };
    std::mutex listingsMutex;
    std::map<std::uint64_t, Listing> listings;
    std::uint64_t lastListing = 0;
    std::mutex mutex;
    bool mounted = false;
    // Whether fusermount3 mounted it (mountThroughFusermount): libfuse then
    // serves the device it handed over and never unmounts the path itself.
    bool mountedByFusermount = false;
    // Set once this mount detached itself: closing the session must then
    // leave the path alone.
    bool detached = false;
    // Set by the serving thread when its loop returns.
    std::mutex loopMutex;
    std::condition_variable loopEnded;
    bool loopDone = false;
    // Set when the mount was destroyed still mounted: the serving thread
    // closes the session itself once its loop returns, so the destructor
    // never waits for that.
    bool abandoned = false;

    // The last owner closes the session: the mount once the serving thread
    // ended, else the serving thread itself when its loop returns.
    ~Session() {
        if (loop.joinable()) {
            if (loop.get_id() == std::this_thread::get_id()) {
                loop.detach();
            } else {
                loop.join();
            }
        }
        close();
        if (wake >= 0) {
            ::close(wake);
        }
    }

    // Closes the session once its loop has returned; a mount still attached
    // is unmounted by libfuse.
    void close() {
        if (!session) {
            return;
        }
        if (detached) {
            closeDetachedSession(session);
        } else {
            // As libfuse does for a mount it made: unmounted only while its
            // connection lasts, else the path is someone else's by now.
            if (mountedByFusermount && !connectionEnded(fuse_session_fd(session))) {
                runFusermountUnmount(mountPoint);
            }
            fuse_session_unmount(session);
            fuse_session_destroy(session);
        }
        session = nullptr;
    }

    // Tells the loop to end now, whatever the kernel still sends.
    void wakeLoop() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto woken = ::write(wake, &one, sizeof one);
    }

    bool loopHasEnded() {
        std::lock_guard lock(loopMutex);
        return loopDone;
    }

    // Whether the serving loop returned by the deadline on the clock.
    bool awaitLoop(system::Clock& clock, std::int64_t deadlineMillis) {
        std::unique_lock lock(loopMutex);
        while (!loopDone) {
            const std::int64_t now = clock.monotonicMillis();
            if (now >= deadlineMillis) {
                return false;
            }
            // The clock may not move with real time: read it again often.
            loopEnded.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(deadlineMillis - now, 20)));
        }
        return true;
    }

    struct stat toStat(const EntryAttributes& attributes) const {
        struct stat st{};
        st.st_ino = attributes.inode;
        st.st_mode = (attributes.isFolder ? S_IFDIR : S_IFREG) | attributes.permissions;
        st.st_nlink = attributes.isFolder ? 2 : 1;
        st.st_uid = options.owner;
        st.st_gid = options.group;
        st.st_size = static_cast<off_t>(attributes.size);
        st.st_blksize = 4096;
        st.st_blocks = static_cast<blkcnt_t>((attributes.size + 511) / 512);
        st.st_mtim = timespecOf(attributes.modifiedNanos);
        st.st_atim = timespecOf(attributes.accessedNanos);
        st.st_ctim = timespecOf(attributes.changedNanos);
        return st;
    }

    fuse_entry_param toEntry(const EntryAttributes& attributes) const {
        fuse_entry_param entry{};
        entry.ino = attributes.inode;
        entry.attr = toStat(attributes);
        entry.attr_timeout = cacheSeconds;
        entry.entry_timeout = cacheSeconds;
        return entry;
    }
};

namespace {

FuseMount::Session& sessionOf(fuse_req_t request) {
    return *static_cast<FuseMount::Session*>(fuse_req_userdata(request));
}

void onInit(void*, fuse_conn_info* connection) {
    // Reads are spliced from the host's copies where the kernel lets them.
    if (connection->capable & FUSE_CAP_SPLICE_WRITE) {
        connection->want |= FUSE_CAP_SPLICE_WRITE;
    }
    if (connection->capable & FUSE_CAP_SPLICE_MOVE) {
        connection->want |= FUSE_CAP_SPLICE_MOVE;
    }
    // Releases are answered once their files are durable, so many may be
    // out at once while a copy goes on.
    connection->max_background = 64;
    connection->congestion_threshold = 48;
    // An open with O_TRUNC arrives as one request, not a truncation first.
    if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    // Cached file contents are dropped when a file's modification time or
    // size changes (see onOpen).
    if (connection->capable & FUSE_CAP_AUTO_INVAL_DATA) {
        connection->want |= FUSE_CAP_AUTO_INVAL_DATA;
    }
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    auto& session = sessionOf(request);
    auto found = session.filesystem->lookup(parent, name);
    if (!found.ok()) {
        fuse_reply_err(request, found.error);
        return;
    }
    auto entry = session.toEntry(found.value);
    fuse_reply_entry(request, &entry);
}

void onForget(fuse_req_t request, fuse_ino_t, uint64_t) { fuse_reply_none(request); }

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    auto& session = sessionOf(request);
    auto found = session.filesystem->getattr(inode);
    if (!found.ok()) {
        fuse_reply_err(request, found.error);
        return;
    }
    auto st = session.toStat(found.value);
    fuse_reply_attr(request, &st, cacheSeconds);
}

void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet, fuse_file_info*) {
    auto& session = sessionOf(request);
    // Every entry belongs to the mount's owner: giving it to another is
    // refused, as a local folder refuses it to its owner.
    if (((toSet & FUSE_SET_ATTR_UID) && attributes->st_uid != session.options.owner) ||
        ((toSet & FUSE_SET_ATTR_GID) && attributes->st_gid != session.options.group)) {
        fuse_reply_err(request, EPERM);
        return;
    }
    // Sizes, permission bits and times are the replica's; owners stay.
    AttributeChanges changes;
    if (toSet & FUSE_SET_ATTR_SIZE) changes.size = static_cast<std::uint64_t>(attributes->st_size);
    if (toSet & FUSE_SET_ATTR_MODE) changes.mode = static_cast<std::uint32_t>(attributes->st_mode & 07777);
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        changes.accessedNanos = nanosNow();
    } else if (toSet & FUSE_SET_ATTR_ATIME) {
        changes.accessedNanos = nanosOf(attributes->st_atim);
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        changes.modifiedNanos = nanosNow();
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        changes.modifiedNanos = nanosOf(attributes->st_mtim);
    }
    auto answer = session.filesystem->setattr(inode, changes);
    if (!answer.ok()) {
        fuse_reply_err(request, answer.error);
        return;
    }
    auto st = session.toStat(answer.value);
    fuse_reply_attr(request, &st, cacheSeconds);
}

void onOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    auto& session = sessionOf(request);
    auto listed = session.filesystem->readdir(inode);
    if (!listed.ok()) {
        fuse_reply_err(request, listed.error);
        return;
    }
    const std::uint64_t parent = session.filesystem->parentInode(inode);
    std::uint64_t handle = 0;
    {
        std::lock_guard lock(session.listingsMutex);
        handle = ++session.lastListing;
        session.listings.emplace(handle,
                                 FuseMount::Session::Listing{std::move(listed.value), parent != 0 ? parent : inode});
    }
    info->fh = handle;
    if (fuse_reply_open(request, info) != 0) {
        std::lock_guard lock(session.listingsMutex);
        session.listings.erase(handle);
    }
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    auto& session = sessionOf(request);
    std::unique_lock lock(session.listingsMutex);
    const auto listing = session.listings.find(info->fh);
    if (listing == session.listings.end()) {
        lock.unlock();
        fuse_reply_err(request, EBADF);
        return;
    }
    const auto& entries = listing->second.entries;
    std::string buffer(size, '\0');
    std::size_t used = 0;
    // Offsets: 1 is ".", 2 is "..", 3 and on the entries.
    const auto total = static_cast<off_t>(entries.size()) + 2;
    for (off_t next = offset; next < total; ++next) {
        struct stat st{};
        std::string name;
        if (next == 0) {
            name = ".";
            st.st_ino = inode;
            st.st_mode = S_IFDIR;
        } else if (next == 1) {
            name = "..";
            st.st_ino = listing->second.parent;
            st.st_mode = S_IFDIR;
        } else {
            const auto& entry = entries[static_cast<std::size_t>(next - 2)];
            name = entry.name;
            st = session.toStat(entry.attributes);
        }
        const std::size_t needed =
            fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(), &st, next + 1);
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    lock.unlock();
    fuse_reply_buf(request, buffer.data(), used);
}

void onReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    auto& session = sessionOf(request);
    {
        std::lock_guard lock(session.listingsMutex);
        session.listings.erase(info->fh);
    }
    fuse_reply_err(request, 0);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    auto& session = sessionOf(request);
    auto opened = session.filesystem->open(inode, info->flags);
    if (!opened.ok()) {
        fuse_reply_err(request, opened.error);
        return;
    }
    info->fh = opened.value.handle;
    // The kernel keeps the file's cached pages across opens, so a file read
    // again is served from memory rather than through this loop. The cache
    // stays true to the drive: writes through the mount update it; a change
    // from elsewhere reaches the drive only through a working-set signal,
    // whose invalidations drop the changed file's pages; and a changed
    // modification time or size drops them too.
    info->keep_cache = 1;
    if (fuse_reply_open(request, info) != 0) {
        session.filesystem->release(opened.value.handle);
    }
}

// Served from the open copy's descriptor: libfuse moves the bytes from it
// to the kernel (by splicing where it can), never through a buffer here.
void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    auto& session = sessionOf(request);
    const int descriptor = session.filesystem->descriptorOf(info->fh);
    if (descriptor < 0) {
        fuse_reply_err(request, EBADF);
        return;
    }
    fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
    bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bytes.buf[0].fd = descriptor;
    bytes.buf[0].pos = offset;
    if (fuse_reply_data(request, &bytes, FUSE_BUF_SPLICE_MOVE) != 0) {
        // The reply could not be made from the descriptor: read and send.
        auto read = session.filesystem->read(info->fh, static_cast<std::uint64_t>(offset), size);
        if (!read.ok()) {
            fuse_reply_err(request, read.error);
            return;
        }
        fuse_reply_buf(request, read.value.data(), read.value.size());
    }
}

void onWrite(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* info) {
    auto& session = sessionOf(request);
    auto written = session.filesystem->write(info->fh, static_cast<std::uint64_t>(offset), std::string_view(data, size));
    if (!written.ok()) {
        fuse_reply_err(request, written.error);
        return;
    }
    fuse_reply_write(request, written.value);
}

void onFlush(fuse_req_t request, fuse_ino_t, fuse_file_info*) { fuse_reply_err(request, 0); }

// Answered once a written file's content and queue entry are durable, from
// the thread that made them so: the serving loop goes on meanwhile (close(2)
// does not wait for a release).
void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    sessionOf(request).filesystem->release(info->fh, [request](int error) { fuse_reply_err(request, error); });
}

void onFsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info* info) {
    fuse_reply_err(request, sessionOf(request).filesystem->fsync(info->fh));
}

void onCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
    auto& session = sessionOf(request);
    auto created = session.filesystem->create(parent, name, info->flags, mode & 07777);
    if (!created.ok()) {
        fuse_reply_err(request, created.error);
        return;
    }
    info->fh = created.value.handle;
    auto entry = session.toEntry(created.value.attributes);
    if (fuse_reply_create(request, &entry, info) != 0) {
        session.filesystem->release(created.value.handle);
    }
}

void onMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode) {
    auto& session = sessionOf(request);
    auto made = session.filesystem->mkdir(parent, name, mode & 07777);
    if (!made.ok()) {
        fuse_reply_err(request, made.error);
        return;
    }
    auto entry = session.toEntry(made.value);
    fuse_reply_entry(request, &entry);
}

void onUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_reply_err(request, sessionOf(request).filesystem->unlink(parent, name));
}

void onRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_reply_err(request, sessionOf(request).filesystem->rmdir(parent, name));
}

void onRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        // Exchanging two entries has no counterpart in the extension.
        fuse_reply_err(request, EINVAL);
        return;
    }
    fuse_reply_err(request, sessionOf(request).filesystem->rename(parent, name, newParent, newName,
                                                                  (flags & RENAME_NOREPLACE) != 0));
}

void onStatfs(fuse_req_t request, fuse_ino_t) {
    const auto figures = sessionOf(request).filesystem->statfs();
    if (!figures.ok()) {
        fuse_reply_err(request, figures.error);
        return;
    }
    fuse_reply_statfs(request, &figures.value);
}

// What the drive never holds: links, symbolic or hard, and special files
// (FIFOs, sockets, devices). A regular file made with mknod is a created
// file, closed at once.
void onLink(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }

void onSymlink(fuse_req_t request, const char*, fuse_ino_t, const char*) { fuse_reply_err(request, EPERM); }

void onMknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
        fuse_reply_err(request, EPERM);
        return;
    }
    auto& session = sessionOf(request);
    auto created = session.filesystem->create(parent, name, O_WRONLY, mode & 07777);
    if (!created.ok()) {
        fuse_reply_err(request, created.error);
        return;
    }
    session.filesystem->release(created.value.handle);
    auto found = session.filesystem->getattr(created.value.attributes.inode);
    if (!found.ok()) {
        fuse_reply_err(request, found.error);
        return;
    }
    auto entry = session.toEntry(found.value);
    fuse_reply_entry(request, &entry);
}

// The one extended attribute the drive has is its upload state, read-only;
// the drive keeps no others.
void onGetxattr(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size) {
    auto value = sessionOf(request).filesystem->getxattr(inode, name);
    if (!value.ok()) {
        fuse_reply_err(request, value.error);
    } else if (size == 0) {
        fuse_reply_xattr(request, value.value.size());
    } else if (size < value.value.size()) {
        fuse_reply_err(request, ERANGE);
    } else {
        fuse_reply_buf(request, value.value.data(), value.value.size());
    }
}

void onListxattr(fuse_req_t request, fuse_ino_t inode, size_t size) {
    auto names = sessionOf(request).filesystem->listxattr(inode);
    if (!names.ok()) {
        fuse_reply_err(request, names.error);
        return;
    }
    std::string list;
    for (const auto& name : names.value) {
        list += name;
        list.push_back('\0');
    }
    if (size == 0) {
        fuse_reply_xattr(request, list.size());
    } else if (size < list.size()) {
        fuse_reply_err(request, ERANGE);
    } else {
        fuse_reply_buf(request, list.data(), list.size());
    }
}

void onSetxattr(fuse_req_t request, fuse_ino_t, const char*, const char*, size_t, int) {
    fuse_reply_err(request, ENOTSUP);
}

void onRemovexattr(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, ENOTSUP); }

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.forget = onForget;
    ops.getattr = onGetattr;
    ops.setattr = onSetattr;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.releasedir = onReleasedir;
    ops.open = onOpen;
    ops.read = onRead;
    ops.write = onWrite;
    ops.flush = onFlush;
    ops.release = onRelease;
    ops.fsync = onFsync;
    ops.create = onCreate;
    ops.mkdir = onMkdir;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.rename = onRename;
    ops.statfs = onStatfs;
    ops.link = onLink;
    ops.symlink = onSymlink;
    ops.mknod = onMknod;
    ops.getxattr = onGetxattr;
    ops.listxattr = onListxattr;
    ops.setxattr = onSetxattr;
    ops.removexattr = onRemovexattr;
    return ops;
}

const fuse_lowlevel_ops operations = makeOperations();

// The mount options: no allow_other, so only this user reaches the drive;
// default_permissions, so the kernel holds every call to the permission
// bits, as on a local folder (a read-only file is not written, a 000 file
// not read, a folder without its x bit not entered).
std::string mountOptions(const std::string& sourceName) {
    std::string safe;
    for (const char c : sourceName) {
        safe.push_back(c == ',' || c == '\\' ? '_' : c);
    }
    return "fsname=" + safe + ",subtype=orvel,default_permissions";
}

}  // namespace

FuseMount::FuseMount(std::shared_ptr<DriveFilesystem> filesystem, std::filesystem::path mountPoint, Options options)
    : session_(std::make_shared<Session>()) {
    session_->filesystem = std::move(filesystem);
    session_->mountPoint = std::move(mountPoint);
    session_->options = std::move(options);
    session_->wake = ::eventfd(0, EFD_CLOEXEC);
    if (session_->wake < 0) {
        const int error = errno;
        throw FuseMountError(FuseMountError::Code::sessionNotCreated, std::string("eventfd: ") + std::strerror(error));
    }

    const std::string optionText = mountOptions(session_->options.sourceName);
    std::vector<std::string> arguments = {"orvel-file-provider", "-o", optionText};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_->session = fuse_session_new(&args, &operations, sizeof operations, session_.get());
    // The session may have added arguments of its own: they are ours to free.
    fuse_opt_free_args(&args);
    if (!session_->session) {
        throw FuseMountError(FuseMountError::Code::sessionNotCreated, "");
    }
    // As any user but root, fusermount3 mounts: spawned here and not, as
    // libfuse would run it, from a fork of this process (see
    // mountThroughFusermount). The session then serves the device it hands
    // over.
    std::string target = session_->mountPoint.string();
    int device = -1;
    if (::geteuid() != 0 || session_->options.throughFusermount) {
        try {
            device = mountThroughFusermount(session_->mountPoint, optionText);
        } catch (...) {
            fuse_session_destroy(session_->session);
            session_->session = nullptr;
            throw;
        }
        target = "/dev/fd/" + std::to_string(device);
    }
    if (fuse_session_mount(session_->session, target.c_str()) != 0) {
        fuse_session_destroy(session_->session);
        session_->session = nullptr;
        if (device >= 0) {
            ::close(device);
            runFusermountUnmount(session_->mountPoint);
        }
        throw FuseMountError(FuseMountError::Code::mountFailed, session_->mountPoint.string());
    }
    session_->mountedByFusermount = device >= 0;
    session_->mounted = true;
    session_->filesystem->onInvalidations(
        [weak = std::weak_ptr<Session>(session_)](const std::vector<KernelInvalidation>& invalidations) {
            if (auto serving = weak.lock()) {
                std::lock_guard lock(serving->mutex);
                if (serving->mounted) notifyKernel(serving->session, invalidations);
            }
        });
    session_->loop = std::thread([serving = session_] {
        serveRequests(serving->session, serving->wake);
        bool abandoned = false;
        {
            std::lock_guard lock(serving->loopMutex);
            serving->loopDone = true;
            abandoned = serving->abandoned;
        }
        serving->loopEnded.notify_all();
        if (abandoned) {
            serving->close();
        }
    });
}

FuseMount::~FuseMount() {
    if (unmount()) {
        return;
    }
    // Still mounted: the loop is told to end now, and closes the session
    // (libfuse unmounts it) on its own thread, so this never waits. A loop
    // that already ended leaves the closing to the session's last owner.
    std::lock_guard lock(session_->mutex);
    {
        std::lock_guard loopLock(session_->loopMutex);
        session_->abandoned = true;
    }
    session_->wakeLoop();
    session_->loop.detach();
}

const std::filesystem::path& FuseMount::mountPoint() const noexcept { return session_->mountPoint; }

void FuseMount::invalidate(const std::vector<KernelInvalidation>& invalidations) {
    std::lock_guard lock(session_->mutex);
    if (!session_->mounted) {
        return;
    }
    notifyKernel(session_->session, invalidations);
}

bool FuseMount::unmount() {
    std::lock_guard lock(session_->mutex);
    if (!session_->mounted) {
        return true;
    }
    // The bound covers detaching too.
    auto clock = session_->options.clock ? session_->options.clock : std::make_shared<system::SystemClock>();
    const std::int64_t deadline = clock->monotonicMillis() + session_->options.unmountTimeout.count();
    // Detaching first: when nothing detaches, the drive keeps serving. A
    // mount someone else took away has nothing left to detach, and what its
    // path holds now is not this mount's to detach.
    const auto& detach = session_->options.detach ? session_->options.detach : detachMount;
    if (!connectionEnded(fuse_session_fd(session_->session)) && !detach(session_->mountPoint)) {
        if (!session_->loopHasEnded()) {
            return false;
        }
        // Nothing to detach, and the kernel already ended the connection:
        // the mount was taken away from outside (another mount may be on
        // the path by now), so it is gone all the same.
    }
    session_->mounted = false;
    session_->detached = true;
    // The kernel ends the connection once nothing holds the detached mount,
    // which ends the loop's read; a file still open there meanwhile is
    // served. A program still holding the mount at the deadline (a shell
    // sitting in it) does not keep the host waiting longer: the loop is told
    // to end, and closing the device ends that program's access with
    // ENOTCONN. Either way the loop has ended when this returns.
    if (!session_->awaitLoop(*clock, deadline)) {
        session_->wakeLoop();
    }
    session_->loop.join();
    session_->close();
    return true;
}

std::string fuseUnavailableReason() {
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    }
    ::close(device);
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((std::filesystem::path(folder) / "fusermount3").c_str(), X_OK) == 0) {
            return {};
        }
    }
    return "fusermount3 is not on the path";
}

}  // namespace orvel::platform::file_provider::fuse
