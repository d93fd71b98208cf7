#define FUSE_USE_VERSION 34
#include "Platform/FileProvider/Fuse/FuseMount.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace orvel::platform::file_provider::fuse {

namespace {

// How long the kernel may keep entries and attributes without asking again.
constexpr double cacheSeconds = 1.0;

}  // namespace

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
    std::mutex mutex;
    bool mounted = false;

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
        st.st_mtim.tv_sec = attributes.modifiedMillis / 1000;
        st.st_mtim.tv_nsec = (attributes.modifiedMillis % 1000) * 1'000'000;
        st.st_ctim = st.st_mtim;
        st.st_atim = st.st_mtim;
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

// A listing kept between opendir and releasedir, so the offsets the kernel
// hands back stay meaningful.
struct Listing {
    std::vector<DirectoryEntry> entries;
};

void onInit(void*, fuse_conn_info* connection) {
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
    HostReply<EntryAttributes> answer;
    if (toSet & FUSE_SET_ATTR_SIZE) {
        answer = session.filesystem->truncate(inode, static_cast<std::uint64_t>(attributes->st_size));
    } else {
        // Modes, owners and times are the drive's own: nothing changes.
        answer = session.filesystem->getattr(inode);
    }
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
    auto* listing = new Listing{std::move(listed.value)};
    info->fh = reinterpret_cast<std::uint64_t>(listing);
    if (fuse_reply_open(request, info) != 0) {
        delete listing;
    }
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    auto& session = sessionOf(request);
    const auto* listing = reinterpret_cast<const Listing*>(info->fh);
    std::string buffer(size, '\0');
    std::size_t used = 0;
    // Offsets: 1 is ".", 2 is "..", 3 and on the entries.
    const auto total = static_cast<off_t>(listing->entries.size()) + 2;
    for (off_t next = offset; next < total; ++next) {
        struct stat st{};
        std::string name;
        if (next == 0) {
            name = ".";
            st.st_ino = inode;
            st.st_mode = S_IFDIR;
        } else if (next == 1) {
            name = "..";
            st.st_mode = S_IFDIR;
        } else {
            const auto& entry = listing->entries[static_cast<std::size_t>(next - 2)];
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
    fuse_reply_buf(request, buffer.data(), used);
}

void onReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    delete reinterpret_cast<Listing*>(info->fh);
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

void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    auto& session = sessionOf(request);
    auto bytes = session.filesystem->read(info->fh, static_cast<std::uint64_t>(offset), size);
    if (!bytes.ok()) {
        fuse_reply_err(request, bytes.error);
        return;
    }
    fuse_reply_buf(request, bytes.value.data(), bytes.value.size());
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

void onRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    fuse_reply_err(request, sessionOf(request).filesystem->release(info->fh));
}

void onFsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info* info) {
    fuse_reply_err(request, sessionOf(request).filesystem->fsync(info->fh));
}

void onCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
    auto& session = sessionOf(request);
    auto created = session.filesystem->create(parent, name, info->flags);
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

void onMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    auto& session = sessionOf(request);
    auto made = session.filesystem->mkdir(parent, name);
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
    return ops;
}

const fuse_lowlevel_ops operations = makeOperations();

// The mount options: no allow_other, so only this user reaches the drive.
std::string mountOptions(const std::string& sourceName) {
    std::string safe;
    for (const char c : sourceName) {
        safe.push_back(c == ',' || c == '\\' ? '_' : c);
    }
    return "fsname=" + safe + ",subtype=orvel";
}

}  // namespace

FuseMount::FuseMount(std::shared_ptr<DriveFilesystem> filesystem, std::filesystem::path mountPoint, Options options)
    : session_(std::make_unique<Session>()) {
    session_->filesystem = std::move(filesystem);
    session_->mountPoint = std::move(mountPoint);
    session_->options = std::move(options);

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
    if (fuse_session_mount(session_->session, session_->mountPoint.c_str()) != 0) {
        fuse_session_destroy(session_->session);
        session_->session = nullptr;
        throw FuseMountError(FuseMountError::Code::mountFailed, session_->mountPoint.string());
    }
    session_->mounted = true;
    auto* raw = session_->session;
    session_->loop = std::thread([raw] { fuse_session_loop(raw); });
}

FuseMount::~FuseMount() { unmount(); }

const std::filesystem::path& FuseMount::mountPoint() const noexcept { return session_->mountPoint; }

void FuseMount::invalidate(const std::vector<KernelInvalidation>& invalidations) {
    std::lock_guard lock(session_->mutex);
    if (!session_->mounted) {
        return;
    }
    for (const auto& invalidation : invalidations) {
        // An entry or inode the kernel does not hold answers ENOENT: fine.
        if (invalidation.name.empty()) {
            fuse_lowlevel_notify_inval_inode(session_->session, invalidation.inode, 0, 0);
        } else if (invalidation.parentInode != 0) {
            fuse_lowlevel_notify_inval_entry(session_->session, invalidation.parentInode, invalidation.name.c_str(),
                                             invalidation.name.size());
        }
    }
}

void FuseMount::unmount() {
    std::lock_guard lock(session_->mutex);
    if (!session_->mounted) {
        return;
    }
    session_->mounted = false;
    fuse_session_exit(session_->session);
    // Detaching the mount ends the kernel connection, which ends the loop's
    // read; only then does the session close its device.
    const auto& detach = session_->options.detach ? session_->options.detach : runFusermountUnmount;
    if (!detach(session_->mountPoint) && ::geteuid() == 0) {
        ::umount2(session_->mountPoint.c_str(), MNT_DETACH);
    }
    if (session_->loop.joinable()) {
        session_->loop.join();
    }
    fuse_session_unmount(session_->session);
    fuse_session_destroy(session_->session);
    session_->session = nullptr;
}

bool runFusermountUnmount(const std::filesystem::path& mountPoint) {
    std::string program = "fusermount3";
    std::string unmountFlag = "-u";
    std::string lazyFlag = "-z";
    std::string target = mountPoint.string();
    char* argv[] = {program.data(), unmountFlag.data(), lazyFlag.data(), target.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
