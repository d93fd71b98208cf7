#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core::testing {

// "ok", the rendered view-store error (`corruptStore("short read")`), or the
// symbolic POSIX error ("ENOENT").
inline std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const TrustedViewStoreError& error) {
        return error.rendered();
    } catch (const platform::files::PosixError& error) {
        return platform::files::PosixError::name(error.code());
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// How many descriptors this process has open.
inline std::size_t openDescriptorCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Sets the "no dump" inode flag on a file or directory; false where the file
// system has no flags.
inline bool setNoDumpFlag(const std::filesystem::path& path) {
    const platform::files::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!file.valid() || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags |= FS_NODUMP_FL;
    return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace orvel::trusted_core::testing
