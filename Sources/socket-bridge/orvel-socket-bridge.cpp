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

// Moves one readable chunk from `from` to `to`. Returns whether this direction
// stays open. At end of input the writing side of `to` is shut down, so the
// far end sees end of input while the other direction keeps flowing.
bool copy_bytes(int from, int to) {
    char buffer[kChunkSize];
    const ssize_t received = read(from, buffer, sizeof buffer);
    if (received == 0) {
        shutdown(to, SHUT_WR);
        return false;
    }
    if (received < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    size_t written = 0;
    while (written < static_cast<size_t>(received)) {
        const ssize_t n = write(to, buffer + written, static_cast<size_t>(received) - written);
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
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            return -1;
        }
        set_close_on_exec(fd);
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
            client_to_backend = copy_bytes(client, backend);
        }
        if (backend_to_client && (entries[1].revents & kReady) != 0) {
            backend_to_client = copy_bytes(backend, client);
        }
    }
    close(backend);
    close(client);
    return nullptr;
}

int accept_loop(int listener, const char* backend) {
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

        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            if (errno != EINTR) {
                log_errno("accept failed");
            }
            continue;
        }
        set_close_on_exec(client);

        auto* hand_off = static_cast<HandOff*>(calloc(1, sizeof(HandOff)));
        if (hand_off == nullptr) {
            close(client);
            continue;
        }
        hand_off->fd = client;
        copy_socket_path(hand_off->path, backend);

        pthread_t thread;
        if (pthread_create(&thread, nullptr, proxy_connection_main, hand_off) != 0) {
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

    const int status = accept_loop(listener, backend);

    // Connection threads still running end with the process.
    stopping.store(1);
    close(listener);
    free(backend);
    return status;
}
