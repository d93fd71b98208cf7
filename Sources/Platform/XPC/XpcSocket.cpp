/*
 * Carries length-prefixed messages and raw bytes over Unix stream sockets, and fills in socket
 * addresses. Both message writers share one gathering send loop and differ only in whether a full
 * socket may block them. Writers return 0 or an errno value, and retry when a signal interrupts
 * them.
 */
#include "Platform/XPC/XpcSocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace orvel::platform::xpc {

bool XpcSocket::address(const std::filesystem::path& path, sockaddr_un& address) noexcept {
    const std::string& text = path.native();
    // The path must leave room for a closing NUL, which the zeroed structure supplies: with the
    // 108-byte field of Linux, 107 bytes is the longest that fits.
    if (text.empty() || text.size() >= sizeof address.sun_path || text.find('\0') != std::string::npos) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

namespace {

// On failure `written` still holds the bytes already sent, prefix included. After a partial send
// the stream stands inside a message, so anything but the rest of it would break the framing.
int sendMessage(int fd, ByteView body, std::size_t& written, int flags) noexcept {
    written = 0;
    if (body.size() > 0xffffffffULL) return EMSGSIZE;
    const auto length = static_cast<std::uint32_t>(body.size());
    // The length goes out with its high byte first: a body of 300 bytes is announced as 0, 0, 1,
    // 44.
    std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    iovec parts[2] = {{prefix, sizeof prefix}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
    const std::size_t total = sizeof prefix + body.size();
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    while (written < total) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return EAGAIN;
            return errno;
        }
        written += static_cast<std::size_t>(n);
        // Skip what went out: drop whole parts, then shorten the next one.
        std::size_t sent = static_cast<std::size_t>(n);
        // For a 10-byte body and a send of 6 bytes, the 4-byte prefix is dropped and the body part
        // moves on by 2, leaving 8.
        while (sent > 0 && message.msg_iovlen > 0) {
            iovec& first = message.msg_iov[0];
            if (sent >= first.iov_len) {
                sent -= first.iov_len;
                ++message.msg_iov;
                --message.msg_iovlen;
            } else {
                first.iov_base = static_cast<std::uint8_t*>(first.iov_base) + sent;
                first.iov_len -= sent;
                sent = 0;
            }
        }
    }
    return 0;
}

}  // namespace

int XpcSocket::writeMessage(int fd, ByteView body, std::size_t& written) noexcept {
    return sendMessage(fd, body, written, 0);
}

int XpcSocket::writeMessageNow(int fd, ByteView body, std::size_t& written) noexcept {
    return sendMessage(fd, body, written, MSG_DONTWAIT);
}

int XpcSocket::writeAll(int fd, ByteView bytes) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // A non-blocking socket that is full: wait until it takes more (a
        // shut-down socket wakes the wait, and the next send fails).
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
    }
    return 0;
}

// True also after a hang-up or socket error, since poll reports those too; the read that follows
// tells them apart.
bool XpcSocket::waitReadable(int fd) noexcept {
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Returns the byte count, 0 at the end of the stream, or -1 with errno set, which includes a
// non-blocking socket that has nothing to read.
long XpcSocket::readSome(int fd, std::uint8_t* space, std::size_t size) noexcept {
    while (true) {
        const ssize_t n = ::recv(fd, space, size, 0);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

}  // namespace orvel::platform::xpc
