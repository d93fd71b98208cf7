#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace orvel::sync_model::testing {

// A forked child process running one function, connected to the parent by a
// socket pair: the child tells the parent it is ready (for example holding a
// lock) and waits until the parent releases it. The function's result is the
// exit code (an exception exits with 99). A child not waited for is killed
// at the end.
class ForkedChild {
public:
    class Channel {
    public:
        // Tells the parent that the child reached its point.
        void ready() const { sendByte(socket_); }
        // Blocks until the parent releases the child (or goes away).
        void awaitRelease() const { receiveByte(socket_); }

    private:
        friend class ForkedChild;
        int socket_ = -1;
    };

    explicit ForkedChild(const std::function<int(const Channel&)>& body) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(pair[0]);
            Channel channel;
            channel.socket_ = pair[1];
            int code = 99;
            try {
                code = body(channel);
            } catch (...) {
                code = 99;
            }
            ::_exit(code);
        }
        ::close(pair[1]);
        socket_ = pair[0];
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(socket_);
    }

    // True once the child signalled ready; false when it ended first.
    bool awaitReady() { return receiveByte(socket_); }
    void release() { sendByte(socket_); }
    // The child's exit code; -1 when a signal ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static void sendByte(int socket) {
        const char byte = 'x';
        while (::send(socket, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    static bool receiveByte(int socket) {
        char byte = 0;
        ssize_t count;
        while ((count = ::recv(socket, &byte, 1, 0)) < 0 && errno == EINTR) {
        }
        return count == 1;
    }

    pid_t pid_ = -1;
    int socket_ = -1;
};

}  // namespace orvel::sync_model::testing
