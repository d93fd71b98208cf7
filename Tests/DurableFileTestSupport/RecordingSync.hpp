#pragma once

// A sync call for the durable-file suites: it records what each call flushes
// and fails the call numbered `failing` (from 1) with `failure`.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace orvel::test_support {

class RecordingSync {
public:
    // What a call flushed: its file or folder, told apart by device and inode
    // (a renamed file stays the same file).
    struct Flushed {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Flushed&, const Flushed&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Flushed& flushed) {
            return out << flushed.device << ":" << flushed.inode;
        }
    };

    int failing = 0;
    int failure = EIO;
    std::vector<Flushed> flushed;

    std::function<int(int fd)> call() {
        return [this](int fd) {
            struct stat info{};
            if (::fstat(fd, &info) != 0) throw std::runtime_error("fstat of a synced descriptor failed");
            flushed.push_back({info.st_dev, info.st_ino});
            if (static_cast<int>(flushed.size()) == failing) {
                errno = failure;
                return -1;
            }
            return 0;
        };
    }

    // The files or folders at these paths now, in order.
    static std::vector<Flushed> of(std::initializer_list<std::filesystem::path> paths) {
        std::vector<Flushed> all;
        for (const auto& path : paths) {
            struct stat info{};
            if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed: " + path.string());
            all.push_back({info.st_dev, info.st_ino});
        }
        return all;
    }
};

}  // namespace orvel::test_support
