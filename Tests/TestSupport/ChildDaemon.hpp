#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvel::test_support::child_daemon {

// A pipe whose ends are closed on exec and when it goes.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeRead();
    void closeWrite();
};

// Starts `argv` (looked up on PATH) with the given standard descriptors. The
// child is killed when the thread that started it ends, so a test process
// that crashes or is killed leaves no daemon behind. Throws
// std::runtime_error saying why it could not be started.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err);

// Opens `path` close-on-exec (mode 0600 when created); throws when it cannot.
int openOrThrow(const std::filesystem::path& path, int flags);

// Everything `fd` gives until end of file or the deadline (or the first line
// feed, when `stopAtNewline`).
std::string readUntil(int fd, std::chrono::steady_clock::time_point deadline, bool stopAtNewline);

// Whether the child has ended (and is reaped).
bool exited(pid_t pid);

// SIGTERM, then SIGKILL after two seconds; reaps the child. Nothing for pid <= 0.
void terminate(pid_t pid);

std::string fileText(const std::filesystem::path& path);

// Writes the configuration of a private session bus listening on the socket
// `socket`: EXTERNAL authentication, everyone may own any name and send to
// anyone, no service directories (a name nobody owns stays unowned).
void writeSessionBusConfig(const std::filesystem::path& config, const std::filesystem::path& socket);

}  // namespace orvel::test_support::child_daemon
