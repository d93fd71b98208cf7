#pragma once

// The threads that answer the kernel's requests (FuseMount) take turns at
// the kernel's device: the one holding the turn takes the next request and
// answers it, and keeps the turn while its requests are quick. A request
// about to wait for something slow (the extension, a sync of the disk)
// hands the turn over first, so that the rest of the drive is answered
// meanwhile.
namespace orvel::platform::file_provider::fuse {

// Hands the turn at the device to the next serving thread, when this thread
// holds it; does nothing on any other thread.
void handOverServing() noexcept;

}  // namespace orvel::platform::file_provider::fuse
