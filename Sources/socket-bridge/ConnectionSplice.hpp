#pragma once

// The bridge's splice of one connection, and the stop flag every thread of
// the bridge reads.

#include <atomic>

#if defined(__linux__)
#define ORVEL_BRIDGE_SPLICE 1
#else
#define ORVEL_BRIDGE_SPLICE 0
#endif

namespace orvel::socket_bridge {

constexpr int kPollTimeoutMilliseconds = 1000;

// Set by on_signal and by main as it ends; read by every thread without a lock.
extern std::atomic<int> stopping;

// Whether a failed call's errno means only that it would have blocked.
bool would_block(int error);

// Splices one connection until both directions have closed, the stop flag
// is seen or poll fails, then closes the backend and the client.
void splice_connection(int client, int backend);

}  // namespace orvel::socket_bridge
