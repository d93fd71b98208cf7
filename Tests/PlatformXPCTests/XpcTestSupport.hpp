#pragma once

#include <cstddef>
#include <filesystem>

#include "Platform/Files/UniqueFd.hpp"
#include "Platform/XPC/XpcConnectionFacts.hpp"

namespace orvel::platform::xpc::xpc_test {

// A fresh folder under /tmp (short, so socket paths fit), removed with its
// contents at destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The facts a peer reads for this process.
XpcConnectionFacts thisProcessFacts();

// Descriptors open in this process right now (entries of /proc/self/fd).
std::size_t openDescriptorCount();
// Threads of this process right now (entries of /proc/self/task).
std::size_t threadCount();

// A raw client socket connected to `path` (a test failure when it cannot
// connect).
files::UniqueFd rawConnect(const std::filesystem::path& path);

// Passes a descriptor over a Unix socket (SCM_RIGHTS) and takes one back.
bool sendDescriptor(int socket, int descriptor);
files::UniqueFd receiveDescriptor(int socket);

}  // namespace orvel::platform::xpc::xpc_test
