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
// Each connection has its own thread for its whole life. Threads wait for
// connections before they arrive: one of them accepts, and the last waiting
// thread to take a connection starts a spare first. The main thread only
// watches the listener and waits for the stop signal.
//
// The splice never blocks: both sockets are non-blocking, bytes the far end
// cannot take yet wait in the direction's pipe or buffer while the other
// direction goes on, so two peers that write and read at once cannot
// deadlock. Small traffic is copied through a buffer; a direction that
// carries bulk traffic splices it through a pipe of its own (Linux).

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
// The size each pipe asks for: the bytes a direction can hold while its
// destination is full.
constexpr int kPipeSize = 256 * 1024;

// Stack of a connection thread: its deepest use is the two kChunkSize
// buffers of its directions and a few calls of the C library. Far below the
// default (often 8 MiB), so that thread stacks are cheap to make and the C
// library keeps more for reuse.
constexpr size_t kThreadStackSize = 512 * 1024;

// Threads waiting for a connection. The last one to take a connection starts
// a spare first, so a connection never waits for a thread to be made; a
// thread whose connection has ended waits for the next one unless this many
// already wait.
constexpr int kMostIdleThreads = 4;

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

// A pool thread's own block: its copy of the backend path (the fd is unused,
// -1). The thread that starts it allocates it; the thread frees it as it ends.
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
//
// Both sockets are non-blocking, and so is everything here: bytes that the
// destination cannot take yet wait inside the direction (in its pipe or its
// buffer) while it polls the destination for room, so neither direction can
// ever block the other. Small traffic is read into the direction's buffer and
// written out again. Once a read fills the whole buffer (bulk traffic) the
// direction gets a pipe of its own and from then on moves its bytes with
// splice(2), source to pipe to destination, without copying them through this
// process; when no pipe can be made, or splice is refused, it copies.
struct Direction {
    int from;
    int to;
    char* buffer;  // kChunkSize bytes; the waiting bytes are [begin, end)
    size_t begin = 0;
    size_t end = 0;
    int pipe_read = -1;
    int pipe_write = -1;
    size_t pipe_capacity = 0;
    size_t in_pipe = 0;  // bytes waiting in the pipe
    // A splice into the pipe found no room although the pipe was not full by
    // count: bytes spread over partly filled pages can fill every slot early.
    // The source waits until some of the pipe has been passed on.
    bool pipe_may_be_full = false;
    bool may_splice = kCanSplice;
    bool wants_pipe = false;   // bulk traffic seen; splice once the buffer is empty
    bool source_ended = false;  // end of input: pass on what waits, then shut down
    bool source_failed = false;  // a failed read: pass on what waits, then close
    bool open = true;

    size_t waiting() const { return in_pipe + (end - begin); }
    // Whether to poll the source for input.
    bool wants_input() const {
        if (!open || source_ended || source_failed) {
            return false;
        }
        if (pipe_read >= 0) {
            return in_pipe < pipe_capacity && !pipe_may_be_full;
        }
        return end < kChunkSize || begin == end;
    }
    // Whether to poll the destination for room.
    bool wants_output() const { return open && waiting() > 0; }
};

void release_pipe(Direction& direction) {
    if (direction.pipe_read >= 0) {
        close(direction.pipe_read);
        close(direction.pipe_write);
        direction.pipe_read = -1;
        direction.pipe_write = -1;
        direction.in_pipe = 0;
        direction.pipe_may_be_full = false;
    }
}

// Gives the direction a non-blocking pipe to splice through; when none can be
// had (out of descriptors, say) the direction goes on copying.
void set_up_pipe(Direction& direction) {
    direction.wants_pipe = false;
#if ORVEL_BRIDGE_SPLICE
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        direction.may_splice = false;
        return;
    }
    // A larger pipe moves more per wake-up; the system's size is kept when it
    // refuses (beyond the per-user pipe allowance, say).
    int capacity = fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    if (capacity <= 0) {
        capacity = fcntl(ends[1], F_GETPIPE_SZ);
    }
    if (capacity <= 0) {
        close(ends[0]);
        close(ends[1]);
        direction.may_splice = false;
        return;
    }
    direction.pipe_read = ends[0];
    direction.pipe_write = ends[1];
    direction.pipe_capacity = static_cast<size_t>(capacity);
#else
    direction.may_splice = false;
#endif
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Result of moving bytes one way: some moved, none could move now (try again
// once poll reports readiness), end of input, or a failure.
enum class Step { moved, later, ended, failed };

struct Moved {
    Step step;
    size_t bytes = 0;
};

Moved outcome(ssize_t n) {
    if (n > 0) {
        return {Step::moved, static_cast<size_t>(n)};
    }
    if (n == 0) {
        return {Step::ended};
    }
    return {errno == EINTR || would_block(errno) ? Step::later : Step::failed};
}

// Reads from the source into the free end of the buffer.
Moved read_into_buffer(Direction& direction) {
    const size_t room = kChunkSize - direction.end;
    Moved moved = outcome(read(direction.from, direction.buffer + direction.end, room));
    if (moved.step == Step::moved) {
        direction.end += moved.bytes;
        if (moved.bytes == room && direction.end == kChunkSize && direction.may_splice) {
            direction.wants_pipe = true;
        }
    }
    return moved;
}

// Writes waiting buffer bytes to the destination.
Moved write_from_buffer(Direction& direction) {
    Moved moved = outcome(write(direction.to, direction.buffer + direction.begin, direction.end - direction.begin));
    if (moved.step == Step::ended) {
        moved.step = Step::failed;  // a write of nothing: the destination is gone
    }
    if (moved.step == Step::moved) {
        direction.begin += moved.bytes;
        if (direction.begin == direction.end) {
            direction.begin = direction.end = 0;
        }
    }
    return moved;
}

#if ORVEL_BRIDGE_SPLICE
// Splices from the source into the pipe.
Moved splice_into_pipe(Direction& direction) {
    const size_t room = direction.pipe_capacity - direction.in_pipe;
    const ssize_t n =
        splice(direction.from, nullptr, direction.pipe_write, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // This source cannot splice: once the pipe is empty, copy from now on.
        direction.may_splice = false;
        return {Step::later};
    }
    Moved moved = outcome(n);
    if (moved.step == Step::moved) {
        direction.in_pipe += moved.bytes;
    } else if (moved.step == Step::later && direction.in_pipe > 0) {
        direction.pipe_may_be_full = true;
    }
    return moved;
}

// Splices waiting pipe bytes to the destination. A destination that takes no
// splice gets them through the buffer, which is empty while the pipe holds
// bytes.
Moved splice_out_of_pipe(Direction& direction) {
    if (direction.may_splice) {
        const ssize_t n = splice(direction.pipe_read, nullptr, direction.to, nullptr, direction.in_pipe,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) {
            Moved moved = outcome(n);
            if (moved.step == Step::ended) {
                moved.step = Step::failed;
            }
            if (moved.step == Step::moved) {
                direction.in_pipe -= moved.bytes;
                direction.pipe_may_be_full = false;
            }
            return moved;
        }
        direction.may_splice = false;
    }
    const size_t take = direction.in_pipe < kChunkSize ? direction.in_pipe : kChunkSize;
    const ssize_t got = read(direction.pipe_read, direction.buffer, take);
    if (got <= 0) {
        return {errno == EINTR ? Step::later : Step::failed};
    }
    direction.begin = 0;
    direction.end = static_cast<size_t>(got);
    direction.in_pipe -= static_cast<size_t>(got);
    direction.pipe_may_be_full = false;
    return write_from_buffer(direction);
}
#endif

// Passes on waiting bytes until none wait or the destination is full.
// Returns false when the destination failed.
bool flush(Direction& direction, size_t& moved_total) {
    while (direction.waiting() > 0) {
        Moved moved{Step::later};
        if (direction.end > direction.begin) {
            moved = write_from_buffer(direction);
        }
#if ORVEL_BRIDGE_SPLICE
        else {
            moved = splice_out_of_pipe(direction);
        }
#endif
        if (moved.step == Step::failed) {
            return false;
        }
        if (moved.step != Step::moved) {
            return true;
        }
        moved_total += moved.bytes;
    }
    if (!direction.may_splice && direction.pipe_read >= 0) {
        release_pipe(direction);
    }
    if (direction.wants_pipe && direction.waiting() == 0) {
        set_up_pipe(direction);
    }
    return true;
}

// The most bytes one direction moves per wake-up, so that a busy direction
// cannot keep the other one waiting.
constexpr size_t kBytesPerWakeUp = 1 << 20;

// Moves what is ready from the direction's source to its destination, until
// the source has nothing more for now, the destination is full, or a wake-up's
// share is moved. Returns whether this direction stays open. At end of input,
// once every waiting byte is passed on, the writing side of the destination is
// shut down, so the far end sees end of input while the other direction keeps
// flowing. A failed read passes on what waits and then closes the direction
// without shutting anything down; a failed write closes it at once.
bool copy_bytes(Direction& direction) {
    size_t moved_total = 0;
    for (;;) {
        if (!flush(direction, moved_total)) {
            direction.open = false;
            break;
        }
        if (direction.waiting() == 0 && (direction.source_ended || direction.source_failed)) {
            if (direction.source_ended) {
                shutdown(direction.to, SHUT_WR);
            }
            direction.open = false;
            break;
        }
        if (!direction.wants_input() || moved_total >= kBytesPerWakeUp) {
            break;
        }
#if ORVEL_BRIDGE_SPLICE
        const bool through_pipe = direction.pipe_read >= 0;
        const Moved moved = through_pipe ? splice_into_pipe(direction) : read_into_buffer(direction);
#else
        const bool through_pipe = false;
        const Moved moved = read_into_buffer(direction);
#endif
        if (moved.step == Step::ended) {
            direction.source_ended = true;
        } else if (moved.step == Step::failed) {
            direction.source_failed = true;
        } else if (moved.step == Step::later) {
            if (!flush(direction, moved_total)) {
                direction.open = false;
            }
            break;
        } else if (!through_pipe && direction.end < kChunkSize && !direction.wants_pipe) {
            // A short read: the source is drained for now. Pass the bytes on
            // and wait for poll instead of asking again.
            if (!flush(direction, moved_total)) {
                direction.open = false;
            }
            break;
        }
    }
    if (!direction.open) {
        release_pipe(direction);
    }
    return direction.open;
}

// Connects to the backend, retrying while its socket is missing or nobody
// listens yet (a worker that is starting has about 30 seconds to appear), and
// while the descriptor table is full: a connection that was just accepted
// may find the last free descriptor taken for an instant while another
// connection is closing. Returns the connected descriptor, or -1.
int connect_backend(const char* path) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    copy_socket_path(address.sun_path, path);

    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (stopping.load() != 0) {
            return -1;
        }
        int error = 0;
#if defined(SOCK_CLOEXEC)
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0) {
            set_close_on_exec(fd);
        }
#endif
        if (fd < 0) {
            error = errno;
            if (error != EMFILE && error != ENFILE) {
                return -1;
            }
        } else if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // Connected while blocking (a full backlog is waited out), then
            // non-blocking like the client for the splice.
            if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        } else {
            error = errno;
            close(fd);
            if (error != ENOENT && error != EINTR && error != ECONNREFUSED) {
                return -1;
            }
        }
        if (attempt < kConnectAttempts) {
            const timespec pause = {0, kConnectRetryNanoseconds};
            nanosleep(&pause, nullptr);
        }
    }
    return -1;
}

// Splices one connection until both directions have closed, the stop flag
// is seen or poll fails, then closes the backend and the client.
void splice_connection(int client, int backend) {
    // The client-to-backend direction reads the client, the backend-to-client
    // direction reads the backend. Each socket is polled for what its two
    // directions wait for: input for the one it feeds, room for the one that
    // writes to it. A socket that neither waits for leaves the poll set (fd
    // -1): poll reports POLLHUP and POLLERR even for an entry that asks for no
    // events, so a finished socket that stayed in the set would wake this loop
    // at once, over and over, until the other side acted.
    char upstream_buffer[kChunkSize];
    char downstream_buffer[kChunkSize];
    Direction upstream{client, backend, upstream_buffer};
    Direction downstream{backend, client, downstream_buffer};
    constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;
    while (stopping.load() == 0 && (upstream.open || downstream.open)) {
        const bool upstream_reads = upstream.wants_input();
        const bool upstream_writes = upstream.wants_output();
        const bool downstream_reads = downstream.wants_input();
        const bool downstream_writes = downstream.wants_output();
        const short client_events = static_cast<short>((upstream_reads ? POLLIN : 0) | (downstream_writes ? POLLOUT : 0));
        const short backend_events =
            static_cast<short>((downstream_reads ? POLLIN : 0) | (upstream_writes ? POLLOUT : 0));
        pollfd entries[2] = {
            {client_events != 0 ? client : -1, client_events, 0},
            {backend_events != 0 ? backend : -1, backend_events, 0},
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
        const short at_client = entries[0].revents;
        const short at_backend = entries[1].revents;
        if ((upstream_reads && (at_client & (POLLIN | kTrouble)) != 0) ||
            (upstream_writes && (at_backend & (POLLOUT | kTrouble)) != 0)) {
            copy_bytes(upstream);
        }
        if ((downstream_reads && (at_backend & (POLLIN | kTrouble)) != 0) ||
            (downstream_writes && (at_client & (POLLOUT | kTrouble)) != 0)) {
            copy_bytes(downstream);
        }
    }
    release_pipe(upstream);
    release_pipe(downstream);
    close(backend);
    close(client);
}

// The threads that accept and serve connections. One of them at a time
// waits in accept (the others wait for their turn), so a failed accept is
// logged and paced once, not once per thread.
struct ThreadPool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards `idle`
    // Threads that wait for a connection, or are being started to.
    int idle = 0;
    pthread_mutex_t accept_turn = PTHREAD_MUTEX_INITIALIZER;
    int listener = -1;
    pthread_attr_t attributes;
    bool small_stack = false;
};

ThreadPool pool;

// Accepts one connection, close-on-exec and non-blocking.
int accept_client(int listener) {
#if ORVEL_BRIDGE_SPLICE
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int client = accept(listener, nullptr, nullptr);
    if (client >= 0) {
        set_close_on_exec(client);
        fcntl(client, F_SETFL, O_NONBLOCK);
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

// Waits for the next connection and accepts it. Returns -1 only once the
// bridge is stopping. Accept is called only once poll reports a connection:
// accept takes a descriptor for the connection before it waits, so a thread
// blocked in it would hold a descriptor that a connection being served may
// need, and would fail at once, over and over, when none is left.
int accept_next() {
    while (stopping.load() == 0) {
        pollfd entry = {pool.listener, POLLIN, 0};
        const int ready = poll(&entry, 1, kPollTimeoutMilliseconds);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready < 0 || (entry.revents & POLLIN) == 0) {
            // The listener itself is unusable: the main thread, which watches
            // it, reports that and ends the bridge.
            pause_after_failed_accept();
            continue;
        }
        const int client = accept_client(pool.listener);
        if (client >= 0) {
            return client;
        }
        if (errno != EINTR && !would_block(errno) && stopping.load() == 0) {
            log_errno("accept failed");
            pause_after_failed_accept();
        }
    }
    return -1;
}

bool start_thread(HandOff* hand_off);

// Thread entry of the pool: accepts a connection, connects to the backend
// with retries and splices the two, then waits for the next connection unless
// enough threads already wait. Owns the hand-off block (its copy of the
// backend path) and frees it as it ends.
void* proxy_connection_main(void* argument) {
    auto* hand_off = static_cast<HandOff*>(argument);
    for (;;) {
        pthread_mutex_lock(&pool.accept_turn);
        const int client = accept_next();
        pthread_mutex_unlock(&pool.accept_turn);
        if (client < 0) {
            break;
        }

        pthread_mutex_lock(&pool.lock);
        const bool last = --pool.idle == 0;
        if (last) {
            ++pool.idle;  // held for the spare
        }
        pthread_mutex_unlock(&pool.lock);
        if (last) {
            auto* spare = static_cast<HandOff*>(calloc(1, sizeof(HandOff)));
            if (spare != nullptr) {
                spare->fd = -1;
                copy_socket_path(spare->path, hand_off->path);
            }
            if (spare == nullptr || !start_thread(spare)) {
                // No spare can be had: this thread stays the one that waits
                // (the count held for the spare is its own), and the
                // connection is closed, as when no thread can be made for it.
                free(spare);
                close(client);
                continue;
            }
        }

        const int backend =
            strnlen(hand_off->path, sizeof hand_off->path) < kMaxSocketPath ? connect_backend(hand_off->path) : -1;
        if (backend < 0) {
            close(client);
        } else {
            splice_connection(client, backend);
        }

        pthread_mutex_lock(&pool.lock);
        const bool stay = pool.idle < kMostIdleThreads;
        if (stay) {
            ++pool.idle;
        }
        pthread_mutex_unlock(&pool.lock);
        if (!stay) {
            break;
        }
    }
    free(hand_off);
    return nullptr;
}

// Starts a pool thread with SIGTERM and SIGINT blocked, so that those signals
// reach the main thread, which watches for the stop. On success the thread
// owns `hand_off`.
bool start_thread(HandOff* hand_off) {
    sigset_t stop_signals;
    sigset_t previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    pthread_t thread;
    const bool started =
        pthread_create(&thread, pool.small_stack ? &pool.attributes : nullptr, proxy_connection_main, hand_off) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started) {
        pthread_detach(thread);
    }
    return started;
}

// Makes sure some thread waits for connections: starts the first one, and
// starts one again if none could be made before. The hand-off block carries
// the thread's own copy of the backend path.
void keep_a_thread_waiting(const char* backend) {
    pthread_mutex_lock(&pool.lock);
    const bool none = pool.idle == 0;
    if (none) {
        pool.idle = 1;
    }
    pthread_mutex_unlock(&pool.lock);
    if (!none) {
        return;
    }
    auto* hand_off = static_cast<HandOff*>(calloc(1, sizeof(HandOff)));
    if (hand_off != nullptr) {
        hand_off->fd = -1;
        copy_socket_path(hand_off->path, backend);
    }
    if (hand_off == nullptr || !start_thread(hand_off)) {
        free(hand_off);
        pthread_mutex_lock(&pool.lock);
        --pool.idle;
        pthread_mutex_unlock(&pool.lock);
    }
}

// The main thread's loop: the pool's threads accept and serve; this thread
// watches the listener for failure and waits for the stop signal. Asking
// poll for no events, it wakes only for POLLERR, POLLHUP or POLLNVAL (a
// listener that can no longer accept), a signal or the timeout, not for every
// connection. The first pass checks the listener before any thread uses it.
int watch_listener(int listener, const char* backend) {
    int timeout = 0;
    while (stopping.load() == 0) {
        pollfd entry = {listener, 0, 0};
        const int ready = poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            log_errno("listener poll failed");
            return kExitIoError;
        }
        if (ready > 0) {
            fprintf(stderr, "orvel socket bridge: listener became invalid (revents=%d)\n", entry.revents);
            return kExitIoError;
        }
        keep_a_thread_waiting(backend);
        timeout = kPollTimeoutMilliseconds;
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

    // Pool threads get a small stack (the default when that cannot be set).
    size_t stack_size = kThreadStackSize;
    if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
        stack_size = static_cast<size_t>(PTHREAD_STACK_MIN);
    }
    pool.small_stack = pthread_attr_init(&pool.attributes) == 0 &&
                       pthread_attr_setstacksize(&pool.attributes, stack_size) == 0;
    pool.listener = listener;

    const int status = watch_listener(listener, backend);

    // Pool threads still running end with the process; they keep their own
    // copies of the backend path, and the thread attributes stay for a spare
    // being started meanwhile. The listener stays open until the process
    // ends: a pool thread may still be polling it, and closing it under that
    // thread would fail its accept (or, once the number is reused, accept on
    // another descriptor).
    stopping.store(1);
    free(backend);
    return status;
}
