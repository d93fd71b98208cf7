// orvel-socket-bridge
//
// Started with an activated listening socket (the control socket "s" in the
// control app-group container). Every connection accepted on it is spliced,
// byte for byte and in both directions, to the worker's own Unix socket. The
// bridge interprets nothing it forwards, takes no arguments and reads no file.
//
// Environment:
//   ORVEL_LAUNCHD_SOCKET_NAME    name of the activated socket ("QuillbankControl"
//                                when unset or empty)
//   ORVEL_DAEMON_BACKEND_SOCKET  the worker's socket (when unset or empty:
//                                $HOME/Library/Application Support/Quillbank/daemon-worker.sock)
//   LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES
//                                the socket-activation hand-over; removed from
//                                the environment once read
//
// Exit status: 0 after SIGTERM or SIGINT, 70 when activation does not yield
// exactly one socket, 74 when the listener fails, 78 when the backend path is
// missing or too long.
//
// Every message goes to standard error as one line starting with
// "orvel socket bridge: "; nothing is written to standard output.
//
// Each connection has its own thread. Small traffic is copied through a
// buffer; a direction that carries bulk traffic splices it through a pipe of
// its own (Linux), still one chunk of at most 64 KiB per readiness event.

// splice(2), pipe2 and accept4 are Linux (and GNU) extensions.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#if defined(__linux__)
#define ORVEL_BRIDGE_SPLICE 1
#else
#define ORVEL_BRIDGE_SPLICE 0
#endif

namespace {

constexpr char kDefaultSocketName[] = "QuillbankControl";
constexpr char kBackendSuffix[] = "/Library/Application Support/Quillbank/daemon-worker.sock";

// Socket paths must be shorter than this, terminator included in the 104: the
// capacity of a Unix socket address's path on the smallest platform we serve.
// Linux would take 108 bytes; we deliberately hold every platform to 104.
constexpr size_t kMaxSocketPath = 104;

constexpr int kConnectAttempts = 300;
constexpr long kConnectRetryNanoseconds = 100'000'000;  // 100 ms
constexpr int kPollTimeoutMilliseconds = 1000;
constexpr size_t kChunkSize = 65536;
// Pause after a failed accept other than an interruption: a connection that
// cannot be taken (out of descriptors, say) stays queued and the listener
// stays readable, so without it the loop would spin and flood the log.
constexpr long kAcceptPauseNanoseconds = 100'000'000;  // 100 ms

// Whether directions may splice through a pipe once their traffic is bulk.
constexpr bool kCanSplice = ORVEL_BRIDGE_SPLICE != 0;
// The size each pipe asks for. A splice still moves at most kChunkSize
// bytes per readiness event, like a copy: more bytes in flight per event would
// let a connection whose far ends echo block in one direction's write while
// the other direction, which would relieve it, waits unread. The room beyond
// kChunkSize lets a chunk spread over partly filled pages still fit.
constexpr int kPipeSize = static_cast<int>(2 * kChunkSize);

// Stack of a connection thread: its deepest use is one kChunkSize buffer and
// a few calls of the C library. Far below the default (often 8 MiB), so that
// thread stacks are cheap to make and the C library keeps more for reuse.
constexpr size_t kThreadStackSize = 256 * 1024;

// Exit statuses (sysexits.h values).
constexpr int kExitOk = 0;
constexpr int kExitSoftware = 70;
constexpr int kExitIoError = 74;
constexpr int kExitConfig = 78;

// First descriptor of a socket-activation hand-over.
constexpr int kListenFdsStart = 3;

// Set by on_signal and by main as it ends; read by every thread without a lock.
std::atomic<int> stopping{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

// Handed from the accept loop to a connection thread, which frees it as soon
// as the backend is connected or it gives up.
struct HandOff {
    int fd;
    char path[kMaxSocketPath];  // always terminated: copied with a limit of 103 bytes
};
static_assert(sizeof(HandOff) == 108);

void on_signal(int) {
    stopping.store(1);
}

void log_errno(const char* step) {
    const int error = errno;
    fprintf(stderr, "orvel socket bridge: %s: %s\n", step, strerror(error));
}

// Copies at most 103 bytes of `path` into the zero-filled `destination`, so
// the copy always ends in a terminator.
void copy_socket_path(char* destination, const char* path) {
    memcpy(destination, path, strnlen(path, kMaxSocketPath - 1));
}

void set_close_on_exec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Parses a whole string of decimal digits (no sign, no blanks) no greater
// than `max`.
bool parse_decimal(const char* text, long max, long* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const int digit = *p - '0';
        if (digit > max || value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// Steps through the ':'-separated LISTEN_FDNAMES list: tells whether the next
// descriptor's name equals `name` and moves *cursor past that entry. A missing
// list or entry reads as "unknown", the name of an unnamed descriptor.
bool next_name_matches(const char** cursor, const char* name) {
    const char* entry = "unknown";
    size_t length = strlen(entry);
    if (*cursor != nullptr) {
        const char* end = strchr(*cursor, ':');
        entry = *cursor;
        length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
        *cursor = end != nullptr ? end + 1 : nullptr;
    }
    return strlen(name) == length && memcmp(entry, name, length) == 0;
}

// Takes the activated sockets named `name`, following the contract of
// launchd's launch_activate_socket on top of the LISTEN_PID / LISTEN_FDS /
// LISTEN_FDNAMES hand-over (descriptors numbered from 3, names ':'-separated
// in descriptor order).
//
// Returns 0 with *fds a malloc'd array of the *count (at least 1) descriptors
// so named. Otherwise returns an errno value, *fds null and *count 0:
//   ESRCH   no hand-over for this process: LISTEN_PID or LISTEN_FDS missing or
//           not a plain decimal number, LISTEN_PID not our own pid, or more
//           descriptors than the process may have open
//   ENOENT  a hand-over, but no descriptor named `name`
//   ENOMEM  memory ran out
// The three variables are removed from the environment in every case, so no
// child inherits them. Handed-over descriptors that are not returned are
// closed: nothing else here uses them.
int activate_socket(const char* name, int** fds, size_t* count) {
    *fds = nullptr;
    *count = 0;

    const long open_max = sysconf(_SC_OPEN_MAX);
    const long max_fds = open_max > kListenFdsStart ? open_max - kListenFdsStart : long{INT_MAX} - kListenFdsStart;
    long pid = 0;
    long fd_count = 0;
    const bool for_us = parse_decimal(getenv("LISTEN_PID"), long{INT_MAX}, &pid) &&
                        pid == static_cast<long>(getpid()) &&
                        parse_decimal(getenv("LISTEN_FDS"), max_fds, &fd_count);
    const char* listed = for_us ? getenv("LISTEN_FDNAMES") : nullptr;
    char* names = listed != nullptr ? strdup(listed) : nullptr;
    const bool out_of_memory = listed != nullptr && names == nullptr;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!for_us) {
        return ESRCH;
    }
    if (out_of_memory) {
        return ENOMEM;
    }

    size_t matches = 0;
    const char* cursor = names;
    for (long i = 0; i < fd_count; ++i) {
        if (next_name_matches(&cursor, name)) {
            ++matches;
        }
    }
    int* selected = matches > 0 ? static_cast<int*>(calloc(matches, sizeof(int))) : nullptr;
    if (matches > 0 && selected == nullptr) {
        free(names);
        return ENOMEM;
    }
    size_t taken = 0;
    cursor = names;
    for (long i = 0; i < fd_count; ++i) {
        const int fd = static_cast<int>(kListenFdsStart + i);
        if (next_name_matches(&cursor, name)) {
            selected[taken++] = fd;
        } else {
            close(fd);
        }
    }
    free(names);
    if (matches == 0) {
        return ENOENT;
    }
    *fds = selected;
    *count = matches;
    return 0;
}

// The worker's socket path, in a malloc'd buffer, or null when there is none.
char* backend_path() {
    if (const char* configured = getenv("ORVEL_DAEMON_BACKEND_SOCKET"); configured != nullptr && *configured != '\0') {
        return strdup(configured);
    }
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return nullptr;
    }
    const size_t home_length = strlen(home);
    char* path = static_cast<char*>(malloc(home_length + sizeof kBackendSuffix));
    if (path != nullptr) {
        memcpy(path, home, home_length);
        memcpy(path + home_length, kBackendSuffix, sizeof kBackendSuffix);
    }
    return path;
}

// One direction of a connection: bytes read from `from` are written to `to`.
// While the traffic is small, each chunk is read into a buffer and written
// out again. Once a read fills the whole buffer (bulk traffic) the direction
// gets its own pipe and from then on moves its bytes with splice(2), source
// to pipe to destination, without copying them through this process; when
// the pipe cannot be made, or splice is refused, the direction copies.
struct Direction {
    int from;
    int to;
    int pipe_read = -1;
    int pipe_write = -1;
    bool may_splice = kCanSplice;
};

// Writes the whole of `data` to `to`, looping over partial writes: a failed
// write with EINTR is retried, a write of 0 bytes or any other failure ends
// it. Returns whether every byte was written.
bool write_all(int to, const char* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(to, data + written, size - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void release_pipe(Direction& direction) {
    if (direction.pipe_read >= 0) {
        close(direction.pipe_read);
        close(direction.pipe_write);
        direction.pipe_read = -1;
        direction.pipe_write = -1;
    }
}

// Gives the direction a pipe to splice through; when none can be had (out
// of descriptors, say) the direction goes on copying.
void set_up_pipe(Direction& direction) {
#if ORVEL_BRIDGE_SPLICE
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        direction.may_splice = false;
        return;
    }
    // A larger pipe moves more per readiness event; the default size is kept
    // when the system refuses.
    fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    direction.pipe_read = ends[0];
    direction.pipe_write = ends[1];
#else
    direction.may_splice = false;
#endif
}

// Copies one readable chunk through `buffer` (kChunkSize bytes).
bool copy_chunk(Direction& direction, char* buffer) {
    const ssize_t received = read(direction.from, buffer, kChunkSize);
    if (received == 0) {
        shutdown(direction.to, SHUT_WR);
        return false;
    }
    if (received < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (!write_all(direction.to, buffer, static_cast<size_t>(received))) {
        return false;
    }
    if (static_cast<size_t>(received) == kChunkSize && direction.may_splice) {
        set_up_pipe(direction);
    }
    return true;
}

#if ORVEL_BRIDGE_SPLICE
// Splices one readable chunk through the direction's pipe, with the same
// outcomes as copy_chunk. The pipe is empty between calls: whatever enters it
// is passed on, or the direction closes.
bool splice_chunk(Direction& direction, char* buffer) {
    // Non-blocking: the pipe is empty, and poll has reported the source
    // readable, so this waits for nothing; a source with nothing to give
    // after all reports EAGAIN, as a read would.
    const ssize_t received = splice(direction.from, nullptr, direction.pipe_write, nullptr, kChunkSize,
                                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (received == 0) {
        shutdown(direction.to, SHUT_WR);
        return false;
    }
    if (received < 0) {
        if (errno == EINVAL || errno == ENOSYS) {
            // This pair of descriptors cannot splice: copy from now on.
            release_pipe(direction);
            direction.may_splice = false;
            return copy_chunk(direction, buffer);
        }
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    size_t left = static_cast<size_t>(received);
    while (left > 0) {
        const ssize_t n = splice(direction.pipe_read, nullptr, direction.to, nullptr, left, SPLICE_F_MOVE);
        if (n > 0) {
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            // The destination takes no splice: pass on what the pipe holds
            // by copying, and copy from now on.
            while (left > 0) {
                const ssize_t got = read(direction.pipe_read, buffer, left < kChunkSize ? left : kChunkSize);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0 || !write_all(direction.to, buffer, static_cast<size_t>(got))) {
                    return false;
                }
                left -= static_cast<size_t>(got);
            }
            release_pipe(direction);
            direction.may_splice = false;
        } else {
            return false;
        }
    }
    return true;
}
#endif

// Moves one readable chunk from the direction's source to its destination,
// through `buffer` (kChunkSize bytes) or the direction's pipe. Returns whether
// this direction stays open. At end of input the writing side of the
// destination is shut down, so the far end sees end of input while the other
// direction keeps flowing. A failed read with EINTR or EAGAIN keeps the
// direction open; any other failure closes it without shutting anything down.
bool copy_bytes(Direction& direction, char* buffer) {
    bool open = true;
#if ORVEL_BRIDGE_SPLICE
    if (direction.pipe_read >= 0) {
        open = splice_chunk(direction, buffer);
    } else
#endif
    {
        open = copy_chunk(direction, buffer);
    }
    if (!open) {
        release_pipe(direction);
    }
    return open;
}

// Connects to the backend, retrying while its socket is missing or nobody
// listens yet (a worker that is starting has about 30 seconds to appear).
// Returns the connected descriptor, or -1.
int connect_backend(const char* path) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    copy_socket_path(address.sun_path, path);

    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (stopping.load() != 0) {
            return -1;
        }
#if defined(SOCK_CLOEXEC)
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
#else
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            return -1;
        }
        set_close_on_exec(fd);
#endif
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        const int error = errno;
        close(fd);
        if (error != ENOENT && error != EINTR && error != ECONNREFUSED) {
            return -1;
        }
        if (attempt < kConnectAttempts) {
            const timespec pause = {0, kConnectRetryNanoseconds};
            nanosleep(&pause, nullptr);
        }
    }
    return -1;
}

void* proxy_connection_main(void* argument) {
    auto* hand_off = static_cast<HandOff*>(argument);
    const int client = hand_off->fd;

    const int backend =
        strnlen(hand_off->path, sizeof hand_off->path) < kMaxSocketPath ? connect_backend(hand_off->path) : -1;
    free(hand_off);
    if (backend < 0) {
        close(client);
        return nullptr;
    }

    // The client-to-backend direction reads the client, the backend-to-client
    // direction reads the backend. Once a direction has closed, its source
    // leaves the poll set (fd -1): poll reports POLLHUP and POLLERR even for an
    // entry that asks for no events, so a closed source that stayed in the set
    // would wake this loop at once, over and over, until the other side acted.
    bool client_to_backend = true;
    bool backend_to_client = true;
    Direction upstream{client, backend};
    Direction downstream{backend, client};
    char buffer[kChunkSize];
    constexpr short kReady = POLLIN | POLLERR | POLLHUP | POLLNVAL;
    while (stopping.load() == 0 && (client_to_backend || backend_to_client)) {
        pollfd entries[2] = {
            {client_to_backend ? client : -1, POLLIN, 0},
            {backend_to_client ? backend : -1, POLLIN, 0},
        };
        const int ready = poll(entries, 2, kPollTimeoutMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            continue;
        }
        if (client_to_backend && (entries[0].revents & kReady) != 0) {
            client_to_backend = copy_bytes(upstream, buffer);
        }
        if (backend_to_client && (entries[1].revents & kReady) != 0) {
            backend_to_client = copy_bytes(downstream, buffer);
        }
    }
    release_pipe(upstream);
    release_pipe(downstream);
    close(backend);
    close(client);
    return nullptr;
}

// Accepts one connection, close-on-exec.
int accept_client(int listener) {
#if ORVEL_BRIDGE_SPLICE
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int client = accept(listener, nullptr, nullptr);
    if (client >= 0) {
        set_close_on_exec(client);
    }
    return client;
#endif
}

// Sleeps kAcceptPauseNanoseconds, or less when a signal arrives; the caller
// tests the stop flag afterwards, so a stop is seen within the pause.
void pause_after_failed_accept() {
    if (stopping.load() != 0) {
        return;
    }
    const timespec pause = {0, kAcceptPauseNanoseconds};
    nanosleep(&pause, nullptr);
}

int accept_loop(int listener, const char* backend, const pthread_attr_t* thread_attributes) {
    while (stopping.load() == 0) {
        pollfd entry = {listener, POLLIN, 0};
        const int ready = poll(&entry, 1, kPollTimeoutMilliseconds);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            log_errno("listener poll failed");
            return kExitIoError;
        }
        if (ready == 0) {
            continue;
        }
        if ((entry.revents & POLLIN) == 0) {
            fprintf(stderr, "orvel socket bridge: listener became invalid (revents=%d)\n", entry.revents);
            return kExitIoError;
        }

        const int client = accept_client(listener);
        if (client < 0) {
            if (errno != EINTR) {
                log_errno("accept failed");
                pause_after_failed_accept();
            }
            continue;
        }

        auto* hand_off = static_cast<HandOff*>(calloc(1, sizeof(HandOff)));
        if (hand_off == nullptr) {
            close(client);
            continue;
        }
        hand_off->fd = client;
        copy_socket_path(hand_off->path, backend);

        pthread_t thread;
        if (pthread_create(&thread, thread_attributes, proxy_connection_main, hand_off) != 0) {
            close(client);
            free(hand_off);
            continue;
        }
        pthread_detach(thread);
    }
    return kExitOk;
}

}  // namespace

int main() {
    const char* socket_name = getenv("ORVEL_LAUNCHD_SOCKET_NAME");
    if (socket_name == nullptr || *socket_name == '\0') {
        socket_name = kDefaultSocketName;
    }

    int* fds = nullptr;
    size_t count = 0;
    const int activation = activate_socket(socket_name, &fds, &count);
    if (activation != 0 || count != 1 || fds == nullptr) {
        fprintf(stderr, "orvel socket bridge: launch_activate_socket(%s) failed (%d, count=%zu)\n", socket_name,
                activation, count);
        free(fds);
        return kExitSoftware;
    }
    const int listener = fds[0];
    free(fds);
    set_close_on_exec(listener);

    char* backend = backend_path();
    if (backend == nullptr || strlen(backend) >= kMaxSocketPath) {
        fwrite("orvel socket bridge: backend configuration is missing or too long\n", 1,
               sizeof "orvel socket bridge: backend configuration is missing or too long\n" - 1, stderr);
        free(backend);
        close(listener);
        return kExitConfig;
    }

    // No SA_RESTART: a blocked poll or accept must return with EINTR so the
    // stop flag is seen at once.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a closed peer fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    fprintf(stderr, "orvel socket bridge: activated %s; backend=%s\n", socket_name, backend);

    // Connection threads get a small stack (the default when that cannot be
    // set).
    pthread_attr_t thread_attributes;
    const bool have_attributes = pthread_attr_init(&thread_attributes) == 0;
    size_t stack_size = kThreadStackSize;
    if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
        stack_size = static_cast<size_t>(PTHREAD_STACK_MIN);
    }
    const bool small_stack = have_attributes && pthread_attr_setstacksize(&thread_attributes, stack_size) == 0;

    const int status = accept_loop(listener, backend, small_stack ? &thread_attributes : nullptr);

    // Connection threads still running end with the process.
    stopping.store(1);
    if (have_attributes) {
        pthread_attr_destroy(&thread_attributes);
    }
    close(listener);
    free(backend);
    return status;
}
