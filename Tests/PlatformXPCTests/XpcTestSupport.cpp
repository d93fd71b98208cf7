/*
 * Gives the connection tests real kernel objects to work with: a private folder for socket paths,
 * counts read from /proc, a bare client socket, and one descriptor passed between sockets. The
 * helpers share no state. Received or newly made descriptors come back in an owning UniqueFd,
 * while sendDescriptor leaves its argument open with the caller. Folder creation throws on
 * failure; the socket helpers report through gtest or their return value.
 */
#include "PlatformXPCTests/XpcTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/XPC/XpcPeerProcess.hpp"
#include "Platform/XPC/XpcSocket.hpp"

namespace orvel::platform::xpc::xpc_test {

TemporaryFolder::TemporaryFolder() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and path_ is taken only afterwards.
    std::string pattern = "/tmp/xpc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

XpcConnectionFacts thisProcessFacts() {
    const auto pid = static_cast<std::int32_t>(::getpid());
    XpcConnectionFacts facts;
    facts.processIdentifier = pid;
    facts.effectiveUserIdentifier = ::geteuid();
    facts.effectiveGroupIdentifier = ::getegid();
    facts.auditSessionIdentifier = XpcPeerProcess::auditSessionIdentifier("/proc", pid).value_or(0);
    facts.processStartTime = XpcPeerProcess::startTime("/proc", pid).value_or(0);
    return facts;
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    // The iterator's own descriptor on the directory is counted too, so compare two calls rather
    // than trusting one absolute number.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

files::UniqueFd rawConnect(const std::filesystem::path& path) {
    sockaddr_un address{};
    EXPECT_TRUE(XpcSocket::address(path, address));
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

bool sendDescriptor(int socket, int descriptor) {
    // On a stream socket the descriptor needs at least one byte of ordinary data to travel with.
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    // MSG_NOSIGNAL makes a closed peer a false return instead of a SIGPIPE that kills the test
    // process.
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

files::UniqueFd receiveDescriptor(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // A closed peer gives 0 and an error gives -1; both return an empty UniqueFd.
    if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return {};
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
            return files::UniqueFd(descriptor);
        }
    }
    return {};
}

}  // namespace orvel::platform::xpc::xpc_test
