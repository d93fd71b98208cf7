/*
 * Accepts connections on a listening socket and answers one request on each, in the thread that
 * calls run(). run() waits on the listener and on a pipe that stop() writes to, then hands each
 * connection to serve() with a deadline. serve() checks the peer, reads and decodes the line,
 * calls the handler, sends the answer, closes the connection and only then runs the handler's
 * follow-up. Connections are handled in turn, so a slow handler or follow-up delays the next peer.
 */
#include "Platform/FileProvider/DriveControlServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "Platform/FileProvider/DriveControlSocket.hpp"

namespace orvel::platform::file_provider {
namespace {

// Splits the milliseconds into the seconds and microseconds setsockopt wants: 1500 ms becomes 1 s
// and 500000 us.
void setTimeout(int socket, int option, std::chrono::milliseconds timeout) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit);
}

}  // namespace

// Fills in the clock and accept function the caller left unset, so the other methods use both
// without checking. The pipe is non-blocking, which lets stop() write to it without ever waiting.
DriveControlServer::DriveControlServer(int listener, Handler handler, Options options)
    : listener_(listener), handler_(std::move(handler)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = std::make_shared<system::SystemClock>();
    if (!options_.accept) {
        options_.accept = [](int socket) { return ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC); };
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                      std::string("pipe: ") + std::strerror(errno));
    }
    wakeRead_.reset(pipe[0]);
    wakeWrite_.reset(pipe[1]);
}

DriveControlServer::~DriveControlServer() = default;

// The flag is set before the byte is written, so a run() woken by the pipe finds it set. A failed
// write on a full pipe does no harm, since the pipe is then readable already.
void DriveControlServer::stop() noexcept {
    stopping_ = true;
    const char byte = 0;
    [[maybe_unused]] const auto wrote = ::write(wakeWrite_.get(), &byte, 1);
}

void DriveControlServer::run() {
    while (!stopping_) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                          std::string("poll: ") + std::strerror(errno));
        }
        // The byte is never read out of the pipe, so a stop is lasting: a later run() returns at
        // once.
        if (stopping_ || (waits[1].revents & POLLIN) != 0) break;
        if ((waits[0].revents & (POLLERR | POLLNVAL)) != 0) {
            throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed, "the listening socket failed");
        }
        // The request's deadline counts from before it is accepted.
        const std::int64_t deadline = options_.clock->monotonicMillis() + options_.requestTimeout.count();
        files::UniqueFd connection(options_.accept(listener_));
        if (!connection.valid()) {
            if (errno == EMFILE || errno == ENFILE) {
                // The connection stays queued and the listener readable:
                // waiting on it again would spin. Only a stop ends the pause.
                pollfd wake{wakeRead_.get(), POLLIN, 0};
                ::poll(&wake, 1, static_cast<int>(options_.acceptRetryDelay.count()));
                continue;
            }
            // These concern one attempt only, such as a peer that gave up while queued, so the
            // listener is still good and the loop waits again.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            throw DriveControlSocketError(DriveControlSocketError::Code::socketFailed,
                                          std::string("accept: ") + std::strerror(errno));
        }
        serve(std::move(connection), deadline);
    }
}

// The time allowed starts at this call, whereas run() starts it before accepting.
void DriveControlServer::serve(files::UniqueFd connection) {
    const std::int64_t deadline = options_.clock->monotonicMillis() + options_.requestTimeout.count();
    serve(std::move(connection), deadline);
}

void DriveControlServer::serve(files::UniqueFd connection, std::int64_t deadline) {
    auto log = [this](const std::string& line) {
        if (options_.log) options_.log(line);
    };
    // Checked before a byte is read, so another user's request never reaches the decoder or the
    // handler.
    if (!peerIsUser(connection.get(), options_.uid)) {
        const auto peer = peerUser(connection.get());
        log("control connection of another user refused: uid " + (peer ? std::to_string(*peer) : std::string("unknown")));
        return;
    }
    // These limits bound each single receive or send; the deadline bounds the request as a whole.
    setTimeout(connection.get(), SO_RCVTIMEO, options_.requestTimeout);
    setTimeout(connection.get(), SO_SNDTIMEO, options_.requestTimeout);
    DriveControlOutcome outcome;
    try {
        const auto request = decodeRequest(readControlLineBy(connection.get(), *options_.clock, deadline));
        outcome = handler_(request);
    } catch (const DriveControlProtocolError& error) {
        log(std::string("control request refused: ") + error.what());
        // The peer is gone or the connection is broken, so no answer is attempted. The other codes
        // mean a line did arrive, and the peer is told why it was refused.
        if (error.code() == DriveControlProtocolError::Code::connectionFailed ||
            error.code() == DriveControlProtocolError::Code::truncated) {
            return;
        }
        outcome.response = DriveControlResponse::failure(FileProviderError::operationFailed(error.what()));
    } catch (const FileProviderError& error) {
        // When the handler throws, outcome was never assigned, so afterAnswer stays empty and
        // nothing follows the failure answer.
        outcome.response = DriveControlResponse::failure(error);
    } catch (const std::exception& error) {
        outcome.response = DriveControlResponse::failure(FileProviderError::operationFailed(error.what()));
    }
    // What follows an answer runs only once the answer itself was sent.
    bool answered = false;
    try {
        std::string line;
        // Turns false when a failure is sent in place of the handler's answer; the follow-up is
        // then skipped even if that failure arrives.
        bool whole = true;
        try {
            line = encodeResponse(outcome.response);
        } catch (const DriveControlProtocolError& error) {
            log(std::string("control answer not encoded: ") + error.what());
            whole = false;
            // If this encoding throws too, the outer catch logs it and the connection closes
            // without an answer.
            line = encodeResponse(DriveControlResponse::failure(FileProviderError::operationFailed(error.what())));
        }
        writeControlLine(connection.get(), line);
        answered = whole;
    } catch (const DriveControlProtocolError& error) {
        log(std::string("control answer not sent: ") + error.what());
    }
    // Closed before the follow-up, so the peer need not wait for that work to see the end of the
    // connection.
    connection.reset();
    if (!outcome.afterAnswer) return;
    if (!answered) {
        log("what follows the answer was not done: the answer did not reach the peer");
        return;
    }
    // An exception here is logged rather than passed on, as it would otherwise end run().
    try {
        outcome.afterAnswer();
    } catch (const std::exception& error) {
        log(std::string("after answering: ") + error.what());
    }
}

}  // namespace orvel::platform::file_provider
