#pragma once

// The test worker as a process of its own, `orvel-test-worker` (built with
// the tests only, never packaged):
//
//   orvel-test-worker --socket <path> [--state <dir>] [--requests <file>]
//                     [--control <path>] [--demo]
//
//   --socket <path>    the worker socket: the status methods of TestWorker
//                      ("runtime.info", "sync.status", "repo.list",
//                      "sync.subscribe", which pushes one complete status line
//                      per change), the other methods the tray application
//                      sends (timeline, line diffs, restores, deleted files,
//                      reviews, search, settings, ...) with canned valid
//                      replies, and the eight "content.*" methods of
//                      ContentTestWorker, one request line per connection
//   --state <dir>      the worker's state, saved before a change is
//                      answered or published and loaded at start: the
//                      projects in <dir>/worker-state.json (temporary file,
//                      fsync, rename, on every change of a project), the
//                      drive in <dir>/drive/ (ContentTestWorker: every
//                      version of every file a file named by its digest, the
//                      changes a synced journal folded into a snapshot now
//                      and then and at a clean end), so that a change costs
//                      what it changes, not what the drive holds
//   --requests <file>  every request line received on the socket is
//                      appended (O_APPEND), one line each, as it was
//                      received, once the request has been carried out and
//                      before it is answered ("sync.subscribe" once the
//                      subscription is open); a line past a mebibyte is kept
//                      in an unnamed file beside the log until then
//   --control <path>   a 0600 Unix socket taking one command line per
//                      connection and answering one line: "ok", "ok <value>"
//                      or "error: <text>"; commands run one at a time
//   --demo             when the state is empty: three sample projects under
//                      $HOME/Sites ("Vorne-Lome" live, "dune-levy" syncing
//                      with a running upload, "orvel" in conflict) and a
//                      drive of "Welcome to Quillbank.txt", "Getting
//                      started.md" and a folder "Notes" with "Ideas.txt"
//
// Connections are served side by side (a large upload holds back no listing,
// status or subscription), changes one at a time in the order of their
// revisions; a request line of a large file is received in pieces and a
// fetch written out as its file is read, so neither is held whole.
//
// It prints "ready <socket path>" on standard output (flushed) once both
// sockets listen, and ends on SIGTERM or SIGINT (or the control command
// `quit`) with status 0, removing both sockets. Other statuses: 64 bad
// arguments (a message and the usage line on standard error), 66 a saved
// state that cannot be read or is not a worker's state (the files are left
// as they are; the worker never starts empty over them; a drive in the
// single-file form of an earlier worker is refused so), 71 a socket that cannot be
// made, 73 a requests log that cannot be opened, 74 a state that cannot be
// saved (the worker ends before it answers the change).
//
// Control commands (words separated by spaces; a word holding spaces, quotes
// or backslashes, or an empty word, is written in double quotes with \" and
// \\ escaped, as quoted() does; drive paths are slash-separated from the
// drive's root, "/" or "" being the root):
//   set-state <repoPath> <tag> [<count> [<fromMachine>]]
//                     the project whose localPath (or repoID) is <repoPath>
//                     takes the state (tags "live", "syncing", "local",
//                     "offline", "behind", "conflict"; count defaults to 1;
//                     "syncing" also reports a running upload, so the tray
//                     icon shows a transfer, "conflict" needs attention);
//                     every subscriber receives the new status line
//   add-repo <localPath> <name> [<tag>]   -> "ok <repoID>" (the path's last
//                     component); published likewise
//   remove-repo <repoPath>                published likewise
//   add-folder <parentPath> <name>        -> "ok <identifier>"
//   add-file <parentPath> <name> <base64 bytes>   -> "ok <identifier>"
//   write-file <path> <base64 bytes>      a new version of the file
//   read-file <path>                      -> "ok <base64 bytes>"
//   remove <path>                         removes the item and its subtree
//   quit                                  answers "ok", then ends as on SIGTERM
// Changes made here are changes "from elsewhere": they take the next
// revision and show in "content.changesSince".
//
// Linking: a suite using this fixture adds
//   add_dependencies(<Suite> orvel-test-worker)
// so the executable is built; its path is compiled into TestWorkerProcess.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvel::sync_model::testing {

// Runs `orvel-test-worker` as a child process. Every wait is bounded; the
// destructor kills and reaps a child still running, so no process is left
// behind. The child is killed (PR_SET_PDEATHSIG) when the thread that started
// it ends: start it from the test's own thread.
class TestWorkerProcess {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    // Set the fields by assignment (designated initializers leaving fields
    // out warn under -Wextra).
    struct Options {
        // The folder the defaults below are made in (it must exist).
        std::filesystem::path directory;
        // Defaults: <directory>/worker.sock, <directory>/state,
        // <directory>/requests.log, <directory>/control.sock. The socket
        // paths must fit a Unix socket address (107 bytes).
        std::optional<std::filesystem::path> socketPath;
        std::optional<std::filesystem::path> stateDirectory;
        std::optional<std::filesystem::path> requestsPath;
        std::optional<std::filesystem::path> controlPath;
        bool demo = false;
        // Default: the executable built beside the tests.
        std::optional<std::filesystem::path> executable;
        // Bounds start (until "ready"), stop, command and waitForRequest's default.
        std::chrono::milliseconds timeout = defaultTimeout;
    };

    // The executable the build made (compile definition).
    static std::filesystem::path defaultExecutable();

    explicit TestWorkerProcess(std::filesystem::path directory, bool demo = false);
    explicit TestWorkerProcess(Options options);
    ~TestWorkerProcess();
    TestWorkerProcess(const TestWorkerProcess&) = delete;
    TestWorkerProcess& operator=(const TestWorkerProcess&) = delete;

    // Starts the process and waits for its "ready" line. Throws
    // std::runtime_error with the process's standard error when it ends or
    // does not get ready in time (the child is then reaped).
    void start();
    // SIGTERM, then a bounded wait; SIGKILL when it overruns. Returns the exit
    // status (128 + signal when killed by one), or nullopt when not running.
    std::optional<int> stop();
    // SIGKILL and reap: the worker ends without any chance to clean up.
    void kill();
    // stop() (or kill() when `hard`), then start() on the same paths and state.
    void restart(bool hard = false);
    // Whether the child is still alive (reaps it when it has ended).
    bool running();
    pid_t pid() const { return pid_; }

    const std::filesystem::path& socketPath() const { return socketPath_; }
    const std::filesystem::path& controlPath() const { return controlPath_; }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    const std::filesystem::path& requestsPath() const { return requestsPath_; }
    // What the child wrote to standard error so far (all its runs).
    std::string standardError() const;

    // Every request line the worker received so far (all runs), in order.
    std::vector<std::string> requests() const;
    // Polls the requests log until a line satisfies `predicate`; the line, or
    // nullopt after `timeout` (default: the options' timeout).
    std::optional<std::string> waitForRequest(const std::function<bool(const std::string&)>& predicate,
                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    // The first request line (as waitForRequest) whose "method" is `method`
    // and that was received after the first `after` lines.
    std::optional<std::string> waitForMethod(std::string_view method, std::size_t after = 0,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    // One control command line (without newline); the answer line without
    // its newline ("ok", "ok <value>", "error: <text>"). Throws
    // std::runtime_error when the control socket cannot be reached in time.
    std::string command(const std::string& line) const;
    // Quotes one word of a command line (see above).
    static std::string quoted(std::string_view word);

    // Wrappers over command() that throw std::runtime_error on "error: ...".
    void setState(const std::string& repoPath, std::string_view tag, std::int64_t count = 1,
                  const std::string& fromMachine = {}) const;
    std::string addRepo(const std::string& localPath, const std::string& name, std::string_view tag = "live") const;
    std::string addFolder(const std::string& parentPath, const std::string& name) const;
    std::string addFile(const std::string& parentPath, const std::string& name, std::string_view bytes) const;
    void writeFile(const std::string& path, std::string_view bytes) const;
    std::string readFile(const std::string& path) const;
    void remove(const std::string& path) const;

private:
    std::string checked(const std::string& line) const;

    Options options_;
    std::filesystem::path socketPath_;
    std::filesystem::path controlPath_;
    std::filesystem::path stateDirectory_;
    std::filesystem::path requestsPath_;
    std::filesystem::path stderrPath_;
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace orvel::sync_model::testing
