#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider {

// What the host does for one request: the answer, and what it does once the
// answer is sent (a removal clears the domain's folders after answering);
// an answer that could not be encoded or sent is followed by nothing.
struct DriveControlOutcome {
    DriveControlResponse response;
    std::function<void()> afterAnswer;
};

// Serves the drive host's control socket: one connection at a time, one
// request line and one answer line each. A peer of another user is closed
// without an answer. A line that cannot be read as a request (too long, not
// JSON, an unknown method) is answered with operationFailed and its text;
// the handler runs only for requests it can read, one at a time.
class DriveControlServer {
public:
    using Handler = std::function<DriveControlOutcome(const DriveControlRequest&)>;

    struct Options {
        // The user whose processes may ask.
        uid_t uid = 0;
        // How long a connection may take to send its whole request (and
        // each send of the answer).
        std::chrono::milliseconds requestTimeout{10'000};
        // One line per refused peer or unreadable request.
        std::function<void(std::string_view)> log;
        // The clock the request's deadline is kept on (unset: the system's).
        std::shared_ptr<system::Clock> clock{};
        // Accepts a connection of the listener (unset: accept4); -1 with
        // errno on failure.
        std::function<int(int listener)> accept{};
        // How long the server waits before accepting again when this
        // process or the system is out of descriptors.
        std::chrono::milliseconds acceptRetryDelay{200};
    };

    // `listener`: a listening stream socket (not owned).
    DriveControlServer(int listener, Handler handler, Options options);
    ~DriveControlServer();
    DriveControlServer(const DriveControlServer&) = delete;
    DriveControlServer& operator=(const DriveControlServer&) = delete;

    // Accepts and serves connections until stop(). Throws
    // DriveControlSocketError(socketFailed) when accepting fails for good.
    void run();
    // Ends run() (from any thread, also before it started); returns at once.
    void stop() noexcept;

    // Serves one accepted connection and closes it.
    void serve(files::UniqueFd connection);

private:
    // `deadline`: by when the whole request must have arrived.
    void serve(files::UniqueFd connection, std::int64_t deadline);

    int listener_;
    Handler handler_;
    Options options_;
    files::UniqueFd wakeRead_;
    files::UniqueFd wakeWrite_;
    std::atomic<bool> stopping_{false};
};

}  // namespace orvel::platform::file_provider
