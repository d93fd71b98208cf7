#pragma once

// A fresh scratch directory on a disk for the benchmarks that measure
// syncs: made below $ORVEL_BENCH_DIR, or below `fallbackParent` when that is
// unset, and refused on a tmpfs, where an fsync costs nothing.

#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvel::bench {

inline std::filesystem::path makeDiskScratch(const std::string& prefix, const std::filesystem::path& fallbackParent) {
    constexpr long tmpfsMagic = 0x01021994;
    const char* base = std::getenv("ORVEL_BENCH_DIR");
    const std::filesystem::path parent = base != nullptr && *base != '\0' ? std::filesystem::path(base) : fallbackParent;
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    struct statfs description {};
    if (::statfs(pattern.c_str(), &description) != 0) throw std::system_error(errno, std::generic_category(), "statfs");
    if (static_cast<long>(description.f_type) == tmpfsMagic) {
        std::filesystem::remove(pattern);
        throw std::runtime_error(pattern + " is on a tmpfs; set ORVEL_BENCH_DIR to a directory on a disk");
    }
    return std::filesystem::canonical(pattern);
}

}  // namespace orvel::bench
