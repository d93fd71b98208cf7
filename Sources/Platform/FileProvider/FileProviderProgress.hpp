#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvel::platform::file_provider {

// The progress an extension returns at once from each callback. The host
// reads the counts; the extension sets the completed count when it is done.
// Thread-safe.
class FileProviderProgress {
public:
    explicit FileProviderProgress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

    static std::shared_ptr<FileProviderProgress> make(std::int64_t totalUnitCount = 1) {
        return std::make_shared<FileProviderProgress>(totalUnitCount);
    }

    std::int64_t totalUnitCount() const noexcept { return total_; }
    std::int64_t completedUnitCount() const noexcept { return completed_.load(); }
    void setCompletedUnitCount(std::int64_t count) noexcept { completed_.store(count); }

private:
    const std::int64_t total_;
    std::atomic<std::int64_t> completed_{0};
};

using ProgressPointer = std::shared_ptr<FileProviderProgress>;

}  // namespace orvel::platform::file_provider
