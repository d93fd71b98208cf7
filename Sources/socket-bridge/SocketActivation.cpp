// The listening socket the service manager hands over.
#include "SocketActivation.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace orvel::socket_bridge {

namespace {

// First descriptor of a socket-activation hand-over.
constexpr int kListenFdsStart = 3;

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

}  // namespace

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

}  // namespace orvel::socket_bridge
