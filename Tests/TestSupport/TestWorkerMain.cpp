// orvel-test-worker: the test worker as a process of its own, for the
// whole-system tests and as the demonstration worker of scripts/run. One Unix
// socket serves the status contract (TestWorker), the other methods of the
// tray application (TestWorkerProjects) and the drive's content methods
// (ContentTestWorker); a control socket lets a test or a script change the
// projects and the drive from outside. The command line and the control
// commands are described in TestWorkerProcess.hpp.

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorker.hpp"
#include "TestSupport/TestWorkerProjects.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace {

namespace fs = std::filesystem;
namespace testing = orvel::sync_model::testing;
namespace settings = orvel::platform::settings;

// These statuses tell whoever started the process which stage failed; a normal end returns 0 from
// main.
constexpr int exitUsage = 64;
constexpr int exitStateUnreadable = 66;
constexpr int exitSocketFailed = 71;
constexpr int exitCannotCreate = 73;
// Ends the process when something that was promised to be kept could not be written: the projects,
// the drive, its final fold or the requests log. A request that cannot be received ends with it
// too.
constexpr int exitSaveFailed = 74;

constexpr const char* usageText =
    "usage: orvel-test-worker --socket <path> [--state <dir>] [--requests <file>] [--control <path>] [--demo]\n";

// Also from a connection thread: the process ends at once, without running
// the destructors of objects other threads use.
[[noreturn]] void fail(int status, const std::string& message) {
    std::fprintf(stderr, "orvel-test-worker: %s\n", message.c_str());
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors as well as stream flushing, so the
    // message is flushed by hand first.
    std::_Exit(status);
}

// For a command line that cannot be accepted: it prints the usage text after the message.
// parseArguments relies on it not returning, so code after a call may assume that the check
// passed.
[[noreturn]] void usage(const std::string& message) {
    std::fprintf(stderr, "orvel-test-worker: %s\n%s", message.c_str(), usageText);
    std::fflush(stderr);
    std::_Exit(exitUsage);
}

// The parsed command line. An absent option switches its feature off: without state nothing is
// saved, without requests nothing is logged, and without control there is no control socket.
struct WorkerArguments {
    fs::path socket;
    std::optional<fs::path> state;
    std::optional<fs::path> requests;
    std::optional<fs::path> control;
    bool demo = false;
};

void checkSocketPath(const fs::path& path, const char* option) {
    if (path.empty()) usage(std::string(option) + " needs a path");
    // The path must leave room for a terminating zero in sun_path. On Linux that array has 108
    // bytes, so a path of 107 bytes is accepted and one of 108 is refused here, before any socket
    // is made.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        usage(std::string(option) + " path is too long for a Unix socket (" + std::to_string(path.native().size()) +
              " bytes, at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + "): " + path.string());
    }
}

// Reads the options in any order and ends the process through usage() at the first one it cannot
// accept. What it returns has a socket path that fits and, if there is a control path, one that is
// written differently from the socket path.
WorkerArguments parseArguments(int argc, char** argv) {
    WorkerArguments parsed;
    bool haveSocket = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Takes the word after the option as its value and moves i past it, so the loop does not
        // read the value as another option. A value that itself begins with dashes is therefore
        // taken as it stands.
        const auto value = [&](std::optional<fs::path>& into) {
            if (into) usage(std::string(argument) + " is given twice");
            if (i + 1 >= argc) usage(std::string(argument) + " needs a value");
            into = fs::path(argv[++i]);
            if (into->empty()) usage(std::string(argument) + " needs a non-empty value");
        };
        if (argument == "--socket") {
            // The socket is not optional in WorkerArguments, so it is read through a local
            // optional. That local is new for each occurrence and cannot notice a repeat, which is
            // why haveSocket is kept beside it.
            std::optional<fs::path> socket;
            if (haveSocket) usage("--socket is given twice");
            value(socket);
            parsed.socket = *socket;
            haveSocket = true;
        } else if (argument == "--state") {
            value(parsed.state);
        } else if (argument == "--requests") {
            value(parsed.requests);
        } else if (argument == "--control") {
            value(parsed.control);
        } else if (argument == "--demo") {
            if (parsed.demo) usage("--demo is given twice");
            parsed.demo = true;
        } else {
            usage("unknown argument " + std::string(argument));
        }
    }
    if (!haveSocket) usage("--socket is required");
    checkSocketPath(parsed.socket, "--socket");
    if (parsed.control) {
        checkSocketPath(*parsed.control, "--control");
        // The comparison is of the path text; two spellings of one location count as different
        // here.
        if (*parsed.control == parsed.socket) usage("--control and --socket name the same path");
    }
    return parsed;
}

// The words of one control line: separated by single spaces; a word in
// double quotes may hold spaces, \" and \\.
std::vector<std::string> controlWords(std::string_view line) {
    // For example, add-file / "a b.txt" YWJj gives the four words add-file, /, a b.txt and YWJj.
    // Extra spaces are skipped, and a line of spaces gives no words at all.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::string word;
        // Quotes count only at the start of a word; further on they are ordinary characters. A
        // quoted word may be empty, which is the only way to pass an empty argument.
        if (line[at] == '"') {
            ++at;
            bool closed = false;
            while (at < line.size()) {
                const char c = line[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // A backslash takes the next character literally, whatever it is, so \n gives
                    // the letter n. A backslash at the end of the line leaves the word unclosed
                    // and is refused below.
                    if (at >= line.size()) break;
                    word += line[at++];
                } else {
                    word += c;
                }
            }
            if (!closed) throw std::invalid_argument("an unterminated quoted word");
            // The closing quote must end the word: "a"b is refused rather than read as one word or
            // two.
            if (at < line.size() && line[at] != ' ') throw std::invalid_argument("a quoted word runs into the next");
        } else {
            while (at < line.size() && line[at] != ' ') word += line[at++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Throws for text that is not base64, which command() turns into an error answer instead of ending
// the process.
std::string decodedControlBytes(const std::string& base64) {
    auto bytes = orvel::platform::encoding::tryBase64Decode(base64);
    if (!bytes) throw std::invalid_argument("the bytes are not base64");
    return orvel::platform::crypto::toString(*bytes);
}

// The worker: its parts, its saved state and its control commands.
//
// The state folder holds the projects in worker-state.json (rewritten whole,
// atomically, on every change of a project: there are a handful) and the
// drive in drive/ (ContentTestWorker: its contents by digest and a journal
// of its changes, so that a change costs what it changes).
class WorkerProcess {
public:
    // Only a reference to the arguments is kept, so they must outlive this object. Nothing is
    // read, created or listened on until load() and serve() are called, in that order.
    explicit WorkerProcess(const WorkerArguments& arguments)
        : arguments_(arguments), worker_(arguments.socket), projects_(worker_) {}

    void load() {
        // The observer can be set this early because saveProjects() does nothing until store_
        // exists.
        projects_.setChangeObserver([this] { saveProjects(); });
        testing::ContentTestWorker::Options drive;
        drive.onSaveFailure = [](const std::string& why) {
            // Nothing unsaved may be acknowledged: the worker ends before it answers.
            fail(exitSaveFailed, "cannot save the drive: " + why);
        };
        // Without a state folder the drive gets no folder either and store_ stays empty, so
        // projects are not saved.
        if (!arguments_.state) {
            content_ = std::make_unique<testing::ContentTestWorker>(drive);
            return;
        }
        std::error_code error;
        // A folder that is already there is not an error, so a restart on the same state passes.
        fs::create_directories(*arguments_.state, error);
        if (error)
            fail(exitStateUnreadable,
                 "cannot make the state folder " + arguments_.state->string() + ": " + error.message());
        store_.emplace(*arguments_.state / "worker-state.json");
        const std::string file = store_->file().string();
        try {
            // A state file with a drive key is refused whole, before any project is taken from it.
            if (store_->value("drive")) {
                throw std::invalid_argument("it holds a drive in the single-file form of an earlier worker; start "
                                            "on an empty state folder");
            }
            // A missing key means a new state and leaves the projects empty. A value of another
            // type makes savedText() throw invalid_argument, which is reported below as not being
            // a worker's state.
            if (auto saved = savedText("projects")) projects_.loadProjects(*saved);
        } catch (const settings::SettingsError& unreadable) {
            // The two handlers keep apart a file that cannot be read and one that was read but
            // holds something else. Both end with the same status, so only the message tells them
            // apart.
            fail(exitStateUnreadable, "the saved state " + file + " cannot be read: " + unreadable.what());
        } catch (const std::invalid_argument& invalid) {
            fail(exitStateUnreadable, "the saved state " + file + " is not a worker's state: " + invalid.what());
        }
        drive.stateFolder = *arguments_.state / "drive";
        try {
            // The invalid_argument handler must stay ahead of the general one: it is a
            // std::exception too and would otherwise be reported as unreadable.
            content_ = std::make_unique<testing::ContentTestWorker>(drive);
        } catch (const std::invalid_argument& invalid) {
            fail(exitStateUnreadable,
                 "the saved drive " + drive.stateFolder->string() + " is not a worker's drive: " + invalid.what());
        } catch (const std::exception& unreadable) {
            fail(exitStateUnreadable,
                 "the saved drive " + drive.stateFolder->string() + " cannot be read: " + unreadable.what());
        }
    }

    // Needs load() to have made content_, and runs before serve() so that clients do not see a
    // half-filled demonstration.
    void seedDemonstration() {
        // One project or one item on the drive is enough to skip the seeding, so a restart with
        // --demo on a used state folder adds nothing twice.
        if (!arguments_.demo || !projects_.projects().empty() || !content_->empty()) return;
        const char* homeVariable = std::getenv("HOME");
        // An unset and an empty HOME are treated alike, so the project paths stay absolute.
        const std::string home = homeVariable != nullptr && *homeVariable != '\0' ? homeVariable : "/tmp";
        projects_.add(home + "/Sites/Vorne-Lome", "Vorne-Lome", "live");
        projects_.add(home + "/Sites/dune-levy", "dune-levy", "syncing");
        projects_.add(home + "/Sites/orvel", "orvel", "conflict");
        const std::string root(testing::ContentTestWorker::root);
        content_->addFile(root, "Welcome to Quillbank.txt",
                          "Welcome to Quillbank.\n\n"
                          "This drive keeps every version of what you put in it. Open a file, change it\n"
                          "and save: the old version stays in its history. Folders and files you add\n"
                          "here are kept by the worker that serves the drive.\n");
        content_->addFile(root, "Getting started.md",
                          "# Getting started\n\n"
                          "1. Pick a project in the menu bar to see its sync state.\n"
                          "2. Scrub its timeline to find an earlier milestone.\n"
                          "3. Restore a file, a folder or the whole project from there.\n");
        const std::string notes = content_->addFolder(root, "Notes");
        content_->addFile(notes, "Ideas.txt", "- a drive that remembers\n- milestones with names\n");
    }

    // Opens the log, prepares the reader and the handlers, and only then listens, because a
    // connection may arrive as soon as a socket is up. Every failure here ends the process, so a
    // return means that the requested sockets are in place.
    void serve() {
        if (arguments_.requests) {
            // O_APPEND lets a restarted worker continue the log of the previous run, so line
            // indexes counted by a test stay valid across a restart.
            requestsLog_ = ::open(arguments_.requests->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (requestsLog_ < 0) {
                fail(exitCannotCreate,
                     "cannot open the requests log " + arguments_.requests->string() + ": " + std::strerror(errno));
            }
        }
        content_->recordRequests(false);
        testing::TestWorkerRequestReader::Options reading;
        // The reader works on the drive's own content store, so load() must have run. content_ is
        // declared before reader_ and so is destroyed after it.
        reading.contents = &content_->contents();
        if (arguments_.requests) {
            // A long line is logged as it came, from a copy kept beside the log.
            const fs::path folder = arguments_.requests->parent_path();
            // A bare file name such as requests.log has an empty parent path, which stands for the
            // current folder.
            reading.keepLongLinesIn = folder.empty() ? fs::path(".") : folder;
        }
        // serveConnection() dereferences reader_ without a check, so it must be filled before the
        // worker starts.
        reader_.emplace(reading);
        worker_.setHandler([this](testing::WorkerConnection& connection) { serveConnection(connection); });
        try {
            worker_.start();
        } catch (const std::exception& error) {
            fail(exitSocketFailed, "cannot listen on " + arguments_.socket.string() + ": " + error.what());
        }
        // The control socket comes second: a command can change the projects and the drive only
        // once the worker socket is up.
        if (arguments_.control) {
            control_.emplace(*arguments_.control);
            control_->setHandler([this](testing::WorkerConnection& connection) {
                // Each control connection carries one command and gets one answer line; a
                // connection that ends without a line gets none.
                auto line = connection.readLine();
                if (!line) return;
                bool quit = false;
                connection.writeLine(command(*line, quit));
                // The answer is written first so that the client gets its ok. The signal is
                // blocked in this thread, so it waits for the main thread's sigwait, which then
                // runs stop() outside the connection handler.
                if (quit) ::kill(::getpid(), SIGTERM);
            });
            try {
                control_->start();
            } catch (const std::exception& error) {
                worker_.stop();
                fail(exitSocketFailed, "cannot listen on " + arguments_.control->string() + ": " + error.what());
            }
            // The socket file exists only after start(), so its mode can be set only now. Control
            // commands change state without any further check, so the file is limited to its
            // owner.
            if (::chmod(arguments_.control->c_str(), 0600) != 0) {
                control_->stop();
                worker_.stop();
                fail(exitSocketFailed, "cannot restrict " + arguments_.control->string() + ": " + std::strerror(errno));
            }
        }
    }

    // The order matters: both sockets are stopped before the drive is closed and the log
    // descriptor is released, since connection handlers use both.
    void stop() {
        if (control_) control_->stop();
        worker_.stop();
        // A clean end folds the drive's journal into a snapshot.
        try {
            content_->close();
        } catch (const std::exception& error) {
            fail(exitSaveFailed, std::string("cannot fold the drive's journal: ") + error.what());
        }
        if (requestsLog_ >= 0) ::close(requestsLog_);
    }

private:
    // One connection of the worker socket: its request is answered by the
    // status contract, the projects or the drive, and logged once it has
    // been carried out, before its reply goes out (so that a line in the log
    // means its change is there). Lines are read by the request reader, so
    // that a large file's create is received in pieces, never held whole.
    void serveConnection(testing::WorkerConnection& connection) {
        // Receiving may write to disk, for large contents or a kept long line, so an exception
        // here is treated as a failed save and ends the process. An empty result ends the
        // connection with neither a log line nor a reply.
        std::optional<testing::ReceivedRequest> request;
        try {
            request = reader_->read(connection);
        } catch (const std::exception& error) {
            fail(exitSaveFailed, std::string("cannot receive a request: ") + error.what());
        }
        if (!request) return;
        // This comes before the refusal check and passes the logging as a callback, so that
        // holdSubscription() decides when the line is written.
        if (request->method == "sync.subscribe") {
            // A subscription counts from before it is logged, so that a change
            // made once its line is seen reaches it.
            worker_.holdSubscription(connection, [&] { logRequest(*request); });
            return;
        }
        // A request the reader refused is still logged, and it gets its error reply without
        // reaching the drive or the projects.
        if (request->refusal) {
            logRequest(*request);
            connection.writeLine(nlohmann::json({{"ok", false}, {"error", *request->refusal}}).dump());
            return;
        }
        // rfind with position 0 can match only at the start, so this tests for a prefix:
        // content.fetch matches and sync.content. does not.
        if (request->method.rfind("content.", 0) == 0) {
            // The reply may be long (a fetch): the line is logged before its first piece.
            class LoggedReply final : public testing::ReplySink {
            public:
                // Holds references to the request and the process, so it is valid only during this
                // call; answer() must be finished with it when it returns.
                LoggedReply(WorkerProcess& process, const testing::ReceivedRequest& request,
                            testing::WorkerConnection& connection)
                    : process_(process), request_(request), sink_(connection) {}
                void write(std::string_view piece) override {
                    // The first piece triggers the log line and later pieces skip it, so a reply
                    // in twenty pieces still logs one line. A failed log write ends the process
                    // before the piece is sent.
                    if (!logged_) process_.logRequest(request_);
                    logged_ = true;
                    sink_.write(piece);
                }
                void abandon() override {
                    // A reply given up before its first piece is logged here; one given up midway
                    // has been logged already.
                    if (!logged_) process_.logRequest(request_);
                    logged_ = true;
                    sink_.abandon();
                }

            private:
                WorkerProcess& process_;
                const testing::ReceivedRequest& request_;
                testing::ConnectionReplySink sink_;
                bool logged_ = false;
            } sink(*this, *request, connection);
            content_->answer(*request, sink);
            return;
        }
        // The whole reply is made first, which carries the request out, then the line is logged
        // and then the reply is sent. Swapping the last two would let a client see a reply whose
        // line is not in the log yet.
        const std::string reply = worker_.contractReply(request->line);
        logRequest(*request);
        connection.writeLine(reply);
    }

    // Needs store_ to be set. A missing key gives nullopt, while a value that is not a string
    // throws invalid_argument.
    std::optional<std::string> savedText(const char* key) {
        auto value = store_->value(key);
        if (!value) return std::nullopt;
        if (const auto* text = std::get_if<std::string>(&*value)) return *text;
        throw std::invalid_argument(std::string("its ") + key + " are not a text");
    }

    void save(const char* key, const std::string& text) {
        try {
            store_->setString(key, text);
        } catch (const std::exception& error) {
            // Nothing unsaved may be acknowledged: the worker ends before it answers.
            fail(exitSaveFailed, "cannot save the state to " + store_->file().string() + ": " + error.what());
        }
    }

    // A saved text is taken under the save lock, so a later save never writes an older state.
    void saveProjects() {
        // Without --state there is nowhere to save, and this return also covers the time in load()
        // before the store is opened.
        if (!store_) return;
        std::lock_guard lock(saving_);
        save("projects", projects_.savedProjects());
    }

    // Does nothing without --requests. The lock keeps lines of simultaneous connections from
    // mixing, and a failed append ends the process, so a test never waits for a line that was
    // silently lost.
    void logRequest(const testing::ReceivedRequest& request) {
        if (requestsLog_ < 0) return;
        std::lock_guard lock(logging_);
        try {
            request.appendTo(requestsLog_);
        } catch (const std::exception& error) {
            fail(exitSaveFailed, std::string("cannot append to the requests log: ") + error.what());
        }
    }

    // Turns a path in a control command into the item id the drive works with; an unknown path
    // becomes an error answer through the exception.
    std::string itemAt(const std::string& path) const {
        auto id = content_->findPath(path);
        if (!id) throw std::invalid_argument("no item at " + path);
        return *id;
    }

    // One control command; its answer line.
    std::string command(const std::string& line, bool& quit) {
        // Control commands run one at a time, so another control command cannot come between
        // looking up a path and changing the item. Requests on the worker socket do not take this
        // lock.
        std::lock_guard lock(commands_);
        try {
            const std::vector<std::string> words = controlWords(line);
            if (words.empty()) throw std::invalid_argument("an empty command");
            const std::string& verb = words[0];
            // Counts the words after the verb. The check for an empty command has already passed,
            // so the subtraction cannot wrap below zero.
            const auto arguments = [&](std::size_t least, std::size_t most) {
                if (words.size() - 1 < least || words.size() - 1 > most) {
                    throw std::invalid_argument(verb + " takes " +
                                                (least == most
                                                     ? std::to_string(least)
                                                     : std::to_string(least) + " to " + std::to_string(most)) +
                                                " arguments");
                }
            };
            if (verb == "set-state") {
                arguments(2, 4);
                // The count may be left out, but the machine name is the fifth word, so giving it
                // requires a count as well.
                std::int64_t count = 1;
                if (words.size() > 3) {
                    const std::string& text = words[3];
                    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
                    // The whole word must be a number in range: 12x stops early and is refused,
                    // and so is +3, as from_chars takes no plus sign.
                    if (error != std::errc() || end != text.data() + text.size()) {
                        throw std::invalid_argument("the count " + text + " is not a number");
                    }
                }
                projects_.setState(words[1], words[2], count, words.size() > 4 ? words[4] : std::string());
                return "ok";
            }
            if (verb == "add-repo") {
                arguments(2, 3);
                return "ok " + projects_.add(words[1], words[2], words.size() > 3 ? words[3] : std::string("live"));
            }
            if (verb == "remove-repo") {
                arguments(1, 1);
                projects_.remove(words[1]);
                return "ok";
            }
            if (verb == "add-folder") {
                arguments(2, 2);
                const std::string id = content_->addFolder(itemAt(words[1]), words[2]);
                return "ok " + id;
            }
            if (verb == "add-file") {
                arguments(3, 3);
                const std::string id = content_->addFile(itemAt(words[1]), words[2], decodedControlBytes(words[3]));
                return "ok " + id;
            }
            if (verb == "write-file") {
                arguments(2, 2);
                content_->writeFile(itemAt(words[1]), decodedControlBytes(words[2]));
                return "ok";
            }
            if (verb == "read-file") {
                arguments(1, 1);
                auto bytes = content_->contents(itemAt(words[1]));
                // An empty optional means a folder; an empty file has contents of zero length and
                // is answered normally.
                if (!bytes) throw std::invalid_argument(words[1] + " is a folder");
                // For an empty file the answer is ok followed by a single space, which
                // TestWorkerProcess::checked() reads as an empty result.
                return "ok " + orvel::platform::encoding::base64Encode(orvel::platform::crypto::bytesOf(*bytes));
            }
            if (verb == "remove") {
                arguments(1, 1);
                content_->removeItem(itemAt(words[1]));
                return "ok";
            }
            if (verb == "quit") {
                arguments(0, 0);
                // Only sets the flag; the control handler sends the answer and raises the signal
                // afterwards.
                quit = true;
                return "ok";
            }
            throw std::invalid_argument("unknown command " + verb);
        } catch (const std::exception& error) {
            // A bad command, or one the drive or the projects refuse by an exception, costs only
            // its own answer; the process goes on.
            return std::string("error: ") + error.what();
        }
    }

    const WorkerArguments& arguments_;
    testing::TestWorker worker_;
    // Created in load(), because its options depend on the state folder.
    std::unique_ptr<testing::ContentTestWorker> content_;
    testing::TestWorkerProjects projects_;
    std::optional<testing::TestWorkerRequestReader> reader_;
    std::optional<testing::TestWorker> control_;
    // Empty means that projects are not saved; saveProjects() tests this.
    std::optional<settings::JsonFileSettingsStore> store_;
    // Held while the projects are turned into text and written, so saves from several threads are
    // stored in the order they were taken.
    std::mutex saving_;
    std::mutex logging_;
    std::mutex commands_;
    // -1 while there is no log; logRequest() and stop() test for it.
    int requestsLog_ = -1;
};

}  // namespace

// The order of the steps is fixed: the signal mask is set before any thread can start, the state
// is loaded before it is seeded, and seeding is done before anything is served.
int main(int argc, char** argv) {
    const WorkerArguments arguments = parseArguments(argc, argv);
    ::umask(077);
    // A client that closes its end early then gives a write error on its own connection instead of
    // ending the whole worker.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by the main thread alone, with sigwait;
    // every thread started later inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    // A thread started before this call would keep the signals unblocked, and SIGTERM delivered
    // there would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    WorkerProcess worker(arguments);
    worker.load();
    worker.seedDemonstration();
    worker.serve();
    // Printed only once the sockets accept connections. TestWorkerProcess::start() compares this
    // line exactly, path included, so a change here must be made there too.
    std::printf("ready %s\n", arguments.socket.c_str());
    // Output to a pipe is buffered, so without the flush the starter would wait until its
    // deadline.
    std::fflush(stdout);
    int received = 0;
    // sigwait returns nonzero on an error and zero once a signal is taken, so the loop ends only
    // with SIGTERM or SIGINT.
    while (sigwait(&ending, &received) != 0) {
    }
    worker.stop();
    return 0;
}
