// The splice of one connection's two directions.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE 1
#endif

#include "ConnectionSplice.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvel::socket_bridge {

namespace {

constexpr size_t kChunkSize = 65536;
// Whether directions may splice through a pipe once their traffic is bulk.
constexpr bool kCanSplice = ORVEL_BRIDGE_SPLICE != 0;
// The size each pipe asks for: the bytes a direction can hold while its
// destination is full.
constexpr int kPipeSize = 256 * 1024;

// One direction of a connection: bytes read from `from` are written to `to`.
//
// Both sockets are non-blocking, and so is everything here: bytes that the
// destination cannot take yet wait inside the direction (in its pipe or its
// buffer) while it polls the destination for room, so neither direction can
// ever block the other. Small traffic is read into the direction's buffer and
// written out again. Once a read fills the whole buffer (bulk traffic) the
// direction gets a pipe of its own and from then on moves its bytes with
// splice(2), source to pipe to destination, without copying them through this
// process; when no pipe can be made, or splice is refused, it copies.
struct Direction {
    int from;
    int to;
    char* buffer;  // kChunkSize bytes; the waiting bytes are [begin, end)
    size_t begin = 0;
    size_t end = 0;
    int pipe_read = -1;
    int pipe_write = -1;
    size_t pipe_capacity = 0;
    size_t in_pipe = 0;  // bytes waiting in the pipe
    // A splice into the pipe found no room although the pipe was not full by
    // count: bytes spread over partly filled pages can fill every slot early.
    // The source waits until some of the pipe has been passed on.
    bool pipe_may_be_full = false;
    bool may_splice = kCanSplice;
    bool wants_pipe = false;   // bulk traffic seen; splice once the buffer is empty
    bool source_ended = false;  // end of input: pass on what waits, then shut down
    bool source_failed = false;  // a failed read: pass on what waits, then close
    bool open = true;

    size_t waiting() const { return in_pipe + (end - begin); }
    // Whether to poll the source for input.
    bool wants_input() const {
        if (!open || source_ended || source_failed) {
            return false;
        }
        if (pipe_read >= 0) {
            return in_pipe < pipe_capacity && !pipe_may_be_full;
        }
        return end < kChunkSize || begin == end;
    }
    // Whether to poll the destination for room.
    bool wants_output() const { return open && waiting() > 0; }
};

void release_pipe(Direction& direction) {
    if (direction.pipe_read >= 0) {
        close(direction.pipe_read);
        close(direction.pipe_write);
        direction.pipe_read = -1;
        direction.pipe_write = -1;
        direction.in_pipe = 0;
        direction.pipe_may_be_full = false;
    }
}

// Gives the direction a non-blocking pipe to splice through; when none can be
// had (out of descriptors, say) the direction goes on copying.
void set_up_pipe(Direction& direction) {
    direction.wants_pipe = false;
#if ORVEL_BRIDGE_SPLICE
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        direction.may_splice = false;
        return;
    }
    // A larger pipe moves more per wake-up; the system's size is kept when it
    // refuses (beyond the per-user pipe allowance, say).
    int capacity = fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);
    if (capacity <= 0) {
        capacity = fcntl(ends[1], F_GETPIPE_SZ);
    }
    if (capacity <= 0) {
        close(ends[0]);
        close(ends[1]);
        direction.may_splice = false;
        return;
    }
    direction.pipe_read = ends[0];
    direction.pipe_write = ends[1];
    direction.pipe_capacity = static_cast<size_t>(capacity);
#else
    direction.may_splice = false;
#endif
}

// Result of moving bytes one way: some moved, none could move now (try again
// once poll reports readiness), end of input, or a failure.
enum class Step { moved, later, ended, failed };

struct Moved {
    Step step;
    size_t bytes = 0;
};

Moved outcome(ssize_t n) {
    if (n > 0) {
        return {Step::moved, static_cast<size_t>(n)};
    }
    if (n == 0) {
        return {Step::ended};
    }
    return {errno == EINTR || would_block(errno) ? Step::later : Step::failed};
}

// Reads from the source into the free end of the buffer.
Moved read_into_buffer(Direction& direction) {
    const size_t room = kChunkSize - direction.end;
    Moved moved = outcome(read(direction.from, direction.buffer + direction.end, room));
    if (moved.step == Step::moved) {
        direction.end += moved.bytes;
        if (moved.bytes == room && direction.end == kChunkSize && direction.may_splice) {
            direction.wants_pipe = true;
        }
    }
    return moved;
}

// Writes waiting buffer bytes to the destination.
Moved write_from_buffer(Direction& direction) {
    Moved moved = outcome(write(direction.to, direction.buffer + direction.begin, direction.end - direction.begin));
    if (moved.step == Step::ended) {
        moved.step = Step::failed;  // a write of nothing: the destination is gone
    }
    if (moved.step == Step::moved) {
        direction.begin += moved.bytes;
        if (direction.begin == direction.end) {
            direction.begin = direction.end = 0;
        }
    }
    return moved;
}

#if ORVEL_BRIDGE_SPLICE
// Splices from the source into the pipe.
Moved splice_into_pipe(Direction& direction) {
    const size_t room = direction.pipe_capacity - direction.in_pipe;
    const ssize_t n =
        splice(direction.from, nullptr, direction.pipe_write, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // This source cannot splice: once the pipe is empty, copy from now on.
        direction.may_splice = false;
        return {Step::later};
    }
    Moved moved = outcome(n);
    if (moved.step == Step::moved) {
        direction.in_pipe += moved.bytes;
    } else if (moved.step == Step::later && direction.in_pipe > 0) {
        direction.pipe_may_be_full = true;
    }
    return moved;
}

// Splices waiting pipe bytes to the destination. A destination that takes no
// splice gets them through the buffer, which is empty while the pipe holds
// bytes.
Moved splice_out_of_pipe(Direction& direction) {
    if (direction.may_splice) {
        const ssize_t n = splice(direction.pipe_read, nullptr, direction.to, nullptr, direction.in_pipe,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) {
            Moved moved = outcome(n);
            if (moved.step == Step::ended) {
                moved.step = Step::failed;
            }
            if (moved.step == Step::moved) {
                direction.in_pipe -= moved.bytes;
                direction.pipe_may_be_full = false;
            }
            return moved;
        }
        direction.may_splice = false;
    }
    const size_t take = direction.in_pipe < kChunkSize ? direction.in_pipe : kChunkSize;
    const ssize_t got = read(direction.pipe_read, direction.buffer, take);
    if (got <= 0) {
        return {errno == EINTR ? Step::later : Step::failed};
    }
    direction.begin = 0;
    direction.end = static_cast<size_t>(got);
    direction.in_pipe -= static_cast<size_t>(got);
    direction.pipe_may_be_full = false;
    return write_from_buffer(direction);
}
#endif

// Passes on waiting bytes until none wait or the destination is full.
// Returns false when the destination failed.
bool flush(Direction& direction, size_t& moved_total) {
    while (direction.waiting() > 0) {
        Moved moved{Step::later};
        if (direction.end > direction.begin) {
            moved = write_from_buffer(direction);
        }
#if ORVEL_BRIDGE_SPLICE
        else {
            moved = splice_out_of_pipe(direction);
        }
#endif
        if (moved.step == Step::failed) {
            return false;
        }
        if (moved.step != Step::moved) {
            return true;
        }
        moved_total += moved.bytes;
    }
    if (!direction.may_splice && direction.pipe_read >= 0) {
        release_pipe(direction);
    }
    if (direction.wants_pipe && direction.waiting() == 0) {
        set_up_pipe(direction);
    }
    return true;
}

// The most bytes one direction moves per wake-up, so that a busy direction
// cannot keep the other one waiting.
constexpr size_t kBytesPerWakeUp = 1 << 20;

// Moves what is ready from the direction's source to its destination, until
// the source has nothing more for now, the destination is full, or a wake-up's
// share is moved. Returns whether this direction stays open. At end of input,
// once every waiting byte is passed on, the writing side of the destination is
// shut down, so the far end sees end of input while the other direction keeps
// flowing. A failed read passes on what waits and then closes the direction
// without shutting anything down; a failed write closes it at once.
bool copy_bytes(Direction& direction) {
    size_t moved_total = 0;
    for (;;) {
        if (!flush(direction, moved_total)) {
            direction.open = false;
            break;
        }
        if (direction.waiting() == 0 && (direction.source_ended || direction.source_failed)) {
            if (direction.source_ended) {
                shutdown(direction.to, SHUT_WR);
            }
            direction.open = false;
            break;
        }
        if (!direction.wants_input() || moved_total >= kBytesPerWakeUp) {
            break;
        }
#if ORVEL_BRIDGE_SPLICE
        const bool through_pipe = direction.pipe_read >= 0;
        const Moved moved = through_pipe ? splice_into_pipe(direction) : read_into_buffer(direction);
#else
        const bool through_pipe = false;
        const Moved moved = read_into_buffer(direction);
#endif
        if (moved.step == Step::ended) {
            direction.source_ended = true;
        } else if (moved.step == Step::failed) {
            direction.source_failed = true;
        } else if (moved.step == Step::later) {
            if (!flush(direction, moved_total)) {
                direction.open = false;
            }
            break;
        } else if (!through_pipe && direction.end < kChunkSize && !direction.wants_pipe) {
            // A short read: the source is drained for now. Pass the bytes on
            // and wait for poll instead of asking again.
            if (!flush(direction, moved_total)) {
                direction.open = false;
            }
            break;
        }
    }
    if (!direction.open) {
        release_pipe(direction);
    }
    return direction.open;
}

}  // namespace

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Splices one connection until both directions have closed, the stop flag
// is seen or poll fails, then closes the backend and the client.
void splice_connection(int client, int backend) {
    // The client-to-backend direction reads the client, the backend-to-client
    // direction reads the backend. Each socket is polled for what its two
    // directions wait for: input for the one it feeds, room for the one that
    // writes to it. A socket that neither waits for leaves the poll set (fd
    // -1): poll reports POLLHUP and POLLERR even for an entry that asks for no
    // events, so a finished socket that stayed in the set would wake this loop
    // at once, over and over, until the other side acted.
    char upstream_buffer[kChunkSize];
    char downstream_buffer[kChunkSize];
    Direction upstream{client, backend, upstream_buffer};
    Direction downstream{backend, client, downstream_buffer};
    constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;
    while (stopping.load() == 0 && (upstream.open || downstream.open)) {
        const bool upstream_reads = upstream.wants_input();
        const bool upstream_writes = upstream.wants_output();
        const bool downstream_reads = downstream.wants_input();
        const bool downstream_writes = downstream.wants_output();
        const short client_events = static_cast<short>((upstream_reads ? POLLIN : 0) | (downstream_writes ? POLLOUT : 0));
        const short backend_events =
            static_cast<short>((downstream_reads ? POLLIN : 0) | (upstream_writes ? POLLOUT : 0));
        pollfd entries[2] = {
            {client_events != 0 ? client : -1, client_events, 0},
            {backend_events != 0 ? backend : -1, backend_events, 0},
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
        const short at_client = entries[0].revents;
        const short at_backend = entries[1].revents;
        if ((upstream_reads && (at_client & (POLLIN | kTrouble)) != 0) ||
            (upstream_writes && (at_backend & (POLLOUT | kTrouble)) != 0)) {
            copy_bytes(upstream);
        }
        if ((downstream_reads && (at_backend & (POLLIN | kTrouble)) != 0) ||
            (downstream_writes && (at_client & (POLLOUT | kTrouble)) != 0)) {
            copy_bytes(downstream);
        }
    }
    release_pipe(upstream);
    release_pipe(downstream);
    close(backend);
    close(client);
}
}  // namespace orvel::socket_bridge
