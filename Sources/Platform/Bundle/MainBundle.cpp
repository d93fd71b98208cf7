#include "Platform/Bundle/MainBundle.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace orvel::platform::bundle {
namespace {

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by lock(); empty until first read or after reset().
std::shared_ptr<const BundleInfo>& current() {
    static std::shared_ptr<const BundleInfo> value;
    return value;
}

std::shared_ptr<const BundleInfo> readBesideExecutable() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::make_shared<const BundleInfo>();
    return std::make_shared<const BundleInfo>(BundleInfo::fromDirectoryOrEmpty(executable.parent_path()));
}

void replace(std::shared_ptr<const BundleInfo> info) {
    std::shared_ptr<const BundleInfo> old;
    {
        std::lock_guard guard(lock());
        old = std::exchange(current(), std::move(info));
    }
    // `old` is released here, outside the lock.
}

}  // namespace

std::shared_ptr<const BundleInfo> MainBundle::info() {
    {
        std::lock_guard guard(lock());
        if (current()) return current();
    }
    // Read without the lock; a concurrent first read keeps whichever lands first.
    auto loaded = readBesideExecutable();
    std::lock_guard guard(lock());
    if (!current()) current() = std::move(loaded);
    return current();
}

void MainBundle::install(BundleInfo info) { replace(std::make_shared<const BundleInfo>(std::move(info))); }

void MainBundle::reset() { replace(nullptr); }

ScopedMainBundle::ScopedMainBundle(BundleInfo info) {
    auto installed = std::make_shared<const BundleInfo>(std::move(info));
    std::lock_guard guard(lock());
    previous_ = std::exchange(current(), std::move(installed));
}

ScopedMainBundle::~ScopedMainBundle() { replace(std::move(previous_)); }

}  // namespace orvel::platform::bundle
