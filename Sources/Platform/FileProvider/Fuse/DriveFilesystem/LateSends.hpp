#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem/DriveNode.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem/ExtensionAnswers.hpp"
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"

namespace orvel::platform::file_provider::fuse::detail {

// A send's answer that came after its deadline, kept until the host next
// takes its lock.
struct LateSend {
    std::shared_ptr<DriveFilesystem::Node> node;
    std::uint64_t generation = 0;
    std::filesystem::path snapshot;
    MutationResult result;
};

// Shared with the completions of sends, so a late answer never needs the
// host (which may be gone): the host takes what arrived under its own lock.
struct LateSends {
    std::shared_ptr<HostFileStore> files;
    std::mutex mutex;
    std::vector<LateSend> arrived;

    ~LateSends() {
        for (const auto& late : arrived) {
            files->remove(late.snapshot);
        }
    }
};

}  // namespace orvel::platform::file_provider::fuse::detail
