#include "Platform/FileProvider/Fuse/FusermountMount.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/Fuse/FuseMount.hpp"

extern char** environ;

namespace orvel::platform::file_provider::fuse {

namespace {

// The variable that tells fusermount3 which of its descriptors is the
// socket to hand the device back over.
constexpr std::string_view commandSocketVariable = "_FUSE_COMMFD";

FuseMountError failed(const std::filesystem::path& mountPoint, const std::string& what) {
    return FuseMountError(FuseMountError::Code::mountFailed, mountPoint.string() + ": " + what);
}

// What a message over `socket` brought: the one descriptor it carries (-1
// when none came), and whether one was dropped on the way, as the kernel
// does when no descriptor is free here to take it.
struct Received {
    int device = -1;
    bool dropped = false;
};

Received receiveDescriptor(int socket) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = 0;
    do {
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return {};
    Received answer;
    answer.dropped = (message.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&answer.device, CMSG_DATA(header), sizeof answer.device);
            break;
        }
    }
    return answer;
}

// The exit status of the child, waited for; -1 when it did not exit.
int exitStatusOf(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int mountThroughFusermount(const std::filesystem::path& mountPoint, const std::string& options) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw failed(mountPoint, std::string("socketpair: ") + std::strerror(errno));
    }
    // The program's end, as descriptor 3 of its own (4 should the end be
    // 3 here: a descriptor duplicated onto itself stays close-on-exec where
    // the C library predates POSIX's rule that it be cleared).
    const int childEnd = ends[1] == 3 ? 4 : 3;
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view variable(*entry);
        if (!variable.starts_with(std::string(commandSocketVariable) + "=")) environment.emplace_back(variable);
    }
    environment.push_back(std::string(commandSocketVariable) + "=" + std::to_string(childEnd));
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = "fusermount3";
    std::string optionFlag = "-o";
    std::string optionText = options;
    std::string endOfOptions = "--";
    std::string target = mountPoint.string();
    char* argv[] = {program.data(), optionFlag.data(), optionText.data(), endOfOptions.data(), target.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], childEnd);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        throw failed(mountPoint, "fusermount3 did not start: " + std::string(std::strerror(spawned)));
    }
    // The program sends the device once it has mounted it, then ends; when
    // it fails it ends without sending, which closes its end.
    const auto [device, dropped] = receiveDescriptor(ends[0]);
    ::close(ends[0]);
    const int status = exitStatusOf(child);
    if (device < 0) {
        if (status == 0) {
            // It ends with 0 only once it has mounted and sent the device:
            // the device was lost on the way, and the mount, which nothing
            // could serve, is taken away again.
            runFusermountUnmount(mountPoint);
            throw failed(mountPoint, std::string("fusermount3 mounted it but its device did not arrive") +
                                         (dropped ? " (no descriptor was free to take it)" : ""));
        }
        throw failed(mountPoint, "fusermount3 did not mount it (exit status " + std::to_string(status) + ")");
    }
    if (status != 0) {
        ::close(device);
        runFusermountUnmount(mountPoint);
        throw failed(mountPoint, "fusermount3 failed after handing over the device (exit status " +
                                     std::to_string(status) + ")");
    }
    return device;
}

bool runFusermountUnmount(const std::filesystem::path& mountPoint) {
    std::string program = "fusermount3";
    std::string unmountFlag = "-u";
    std::string lazyFlag = "-z";
    std::string target = mountPoint.string();
    char* argv[] = {program.data(), unmountFlag.data(), lazyFlag.data(), target.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool detachMount(const std::filesystem::path& mountPoint) {
    if (runFusermountUnmount(mountPoint)) {
        return true;
    }
    return ::geteuid() == 0 && ::umount2(mountPoint.c_str(), MNT_DETACH) == 0;
}

}  // namespace orvel::platform::file_provider::fuse
