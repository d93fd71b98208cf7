#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include <sys/un.h>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/XPC/XpcDictionary.hpp"

namespace orvel::platform::xpc {

// The socket calls both ends of a connection share.
struct XpcSocket {
    // Fills a socket address for `path`; false when the path does not fit.
    static bool address(const std::filesystem::path& path, sockaddr_un& address) noexcept;

    // Writes one message (its length prefix and `body`) with as few calls as
    // the socket allows, normally one: retried on EINTR, continued after a
    // partial write, never raising SIGPIPE. Returns 0, or the errno that
    // stopped it (EPIPE, ECONNRESET, EMSGSIZE for a body over 4 GiB, ...).
    // `written` tells how many bytes went out.
    static int writeMessage(int fd, ByteView body, std::size_t& written) noexcept;

    // Writes as much of one message (its length prefix and `body`) as the
    // socket takes right now, never waiting for it: 0 when all of it went
    // out, EAGAIN when the socket is full (`written` tells how much went
    // out), or the errno that stopped it. Retried on EINTR, never raising
    // SIGPIPE.
    static int writeMessageNow(int fd, ByteView body, std::size_t& written) noexcept;

    // Writes all of `bytes` (raw, no prefix), waiting for the socket to take
    // them when it is full (also on a non-blocking socket). Returns 0 or the
    // errno that stopped it; a socket shut down while waiting ends with EPIPE.
    static int writeAll(int fd, ByteView bytes) noexcept;

    // Reads into `space`, retrying EINTR: the byte count, 0 at the end of the
    // stream, -1 with errno on failure.
    static long readSome(int fd, std::uint8_t* space, std::size_t size) noexcept;

    // Blocks until the socket has bytes to read, has ended or has failed,
    // retrying EINTR; false only when the wait itself cannot be made. A thread
    // that sleeps here instead of in a read is not woken each time the peer
    // reads what this end wrote: the socket's write-space wake-up reaches a
    // sleeping read, but the poll asked only for input lets it pass.
    static bool waitReadable(int fd) noexcept;
};

}  // namespace orvel::platform::xpc
