#pragma once

#include <stddef.h>

namespace orvel::socket_bridge {

// Takes the activated sockets named `name` from the LISTEN_PID / LISTEN_FDS /
// LISTEN_FDNAMES hand-over: 0 with *fds a malloc'd array of the *count
// descriptors so named, else an errno value (SocketActivation.cpp says which).
int activate_socket(const char* name, int** fds, size_t* count);

}  // namespace orvel::socket_bridge
