#pragma once

#include <filesystem>
#include <string>

// Mounting through the set-user-ID fusermount3, as a user other than root
// mounts: the program mounts the kernel's FUSE device at the folder and
// hands the open device back over a socket. (Its unmounting,
// runFusermountUnmount and detachMount, is declared with FuseMount.)
namespace orvel::platform::file_provider::fuse {

// Runs `fusermount3 -o <options> -- <mountPoint>` and answers the mounted
// device (close-on-exec), for the session to serve as "/dev/fd/<device>".
// The program is spawned, never forked from this process: a fork of a
// process whose other threads may hold a lock (the allocator's, under a
// sanitizer) can hang in the child before it runs the program, and the
// mount with it. Throws FuseMountError (mountFailed) with what the program
// left undone.
int mountThroughFusermount(const std::filesystem::path& mountPoint, const std::string& options);

}  // namespace orvel::platform::file_provider::fuse
