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

#include "ConnectionSplice.hpp"
#include "SocketActivation.hpp"

namespace orvel::socket_bridge {

// Set by on_signal and by main as it ends; read by every thread without a lock.
std::atomic<int> stopping{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

}  // namespace orvel::socket_bridge

namespace {

using namespace orvel::socket_bridge;


constexpr char kDefaultSocketName[] = "QuillbankControl";
constexpr char kBackendSuffix[] = "/Library/Application Support/Quillbank/daemon-worker.sock";

// Socket paths must be shorter than this, terminator included in the 104: the
// capacity of a Unix socket address's path on the smallest platform we serve.
// Linux would take 108 bytes; we deliberately hold every platform to 104.
constexpr size_t kMaxSocketPath = 104;

constexpr int kConnectAttempts = 300;
constexpr long kConnectRetryNanoseconds = 100'000'000;  // 100 ms
// Pause after a failed accept other than an interruption: a connection that
// cannot be taken (out of descriptors, say) stays queued and the listener
// stays readable, so without it the loop would spin and flood the log.
constexpr long kAcceptPauseNanoseconds = 100'000'000;  // 100 ms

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
