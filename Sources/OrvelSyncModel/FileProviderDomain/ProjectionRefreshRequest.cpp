#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"

#include <sys/stat.h>

#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Files/ContainerDirectory.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::sync_model {

namespace fs = std::filesystem;
using platform::files::BoundedFileRead;
using platform::files::PosixError;

namespace {

// Existence as the file manager sees it: symbolic links are followed.
bool isDirectory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any item under the name, a dangling symbolic link included.
bool markerExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

fs::path markerPath(const fs::path& container, std::string_view name) { return container / std::string(name); }

}  // namespace

std::optional<std::string> ProjectionRefreshRequest::decodeReprojectionToken(std::string_view bytes) {
    // A UUID text is plain ASCII, so bytes that are not UTF-8 never parse.
    const auto uuid = platform::crypto::Uuid::parse(bytes);
    if (!uuid) {
        return std::nullopt;
    }
    std::string lowercase = uuid->lowercase();
    if (lowercase != bytes) {
        return std::nullopt;
    }
    return lowercase;
}

std::string ProjectionRefreshRequest::readReprojectionToken(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        throw RequestError::invalidReprojectionToken();
    }
    const BoundedFileRead read = platform::files::readBoundedFile(path, tokenMarkerReadLimit);
    switch (read.status) {
        case BoundedFileRead::Status::read:
            break;
        case BoundedFileRead::Status::missing:
        case BoundedFileRead::Status::tooLarge:
            throw RequestError::invalidReprojectionToken();
        case BoundedFileRead::Status::unreadable:
            throw PosixError(PosixError::knownOrEio(read.error));
    }
    auto token = decodeReprojectionToken(read.bytes);
    if (!token) {
        throw RequestError::invalidReprojectionToken();
    }
    return *std::move(token);
}

void ProjectionRefreshRequest::ensureInFlightMarker(const fs::path& container, const DurableFileManager& fileManager) {
    const fs::path inFlight = markerPath(container, inFlightName);
    if (isDirectory(inFlight)) {
        DurableAtomicFile::synchronizeExisting(inFlight, fileManager);
    } else {
        DurableAtomicFile::ensureDirectory(inFlight, markerDirectoryPermissions, fileManager);
    }
}

void ProjectionRefreshRequest::request(const ContainerURL& containerURL, const DurableFileManager& fileManager) {
    if (!containerURL) {
        throw RequestError::controlGroupUnavailable();
    }
    const fs::path marker = markerPath(*containerURL, markerName);
    try {
        DurableAtomicFile::ensureDirectory(marker, markerDirectoryPermissions, fileManager);
    } catch (...) {
        // The other process may have made it in between.
        if (!isDirectory(marker)) {
            throw;
        }
        DurableAtomicFile::synchronizeExisting(marker, fileManager);
    }
}

bool ProjectionRefreshRequest::claim(const ContainerURL& containerURL, const DurableFileManager& fileManager) noexcept {
    if (!containerURL) {
        return false;
    }
    const fs::path inFlight = markerPath(*containerURL, inFlightName);
    const auto confirmInFlight = [&]() noexcept {
        try {
            DurableAtomicFile::synchronizeExisting(inFlight, fileManager);
            return true;
        } catch (...) {
            return false;
        }
    };
    if (isDirectory(inFlight)) {
        return confirmInFlight();
    }
    if (isReprojectionPending(containerURL, fileManager)) {
        try {
            ensureInFlightMarker(*containerURL, fileManager);
            return true;
        } catch (...) {
            return false;
        }
    }
    const fs::path marker = markerPath(*containerURL, markerName);
    if (!markerExists(marker)) {
        return false;
    }
    try {
        // The move never replaces: when another claimer renamed its request
        // first, even an empty in-flight directory is kept and this fails.
        DurableAtomicFile::move(marker, inFlight, fileManager);
        return true;
    } catch (...) {
        return isDirectory(inFlight) && confirmInFlight();
    }
}

bool ProjectionRefreshRequest::isClaimed(const ContainerURL& containerURL, const DurableFileManager&) noexcept {
    return containerURL && isDirectory(markerPath(*containerURL, inFlightName));
}

bool ProjectionRefreshRequest::acknowledge(const ContainerURL& containerURL,
                                           const DurableFileManager& fileManager) noexcept {
    if (!containerURL) {
        return false;
    }
    const fs::path inFlight = markerPath(*containerURL, inFlightName);
    if (!isDirectory(inFlight)) {
        return false;
    }
    try {
        DurableAtomicFile::removeIfPresent(inFlight, fileManager);
        return true;
    } catch (...) {
        return false;
    }
}

bool ProjectionRefreshRequest::isReprojectionPending(const ContainerURL& containerURL,
                                                     const DurableFileManager&) noexcept {
    if (!containerURL) {
        return false;
    }
    return markerExists(markerPath(*containerURL, preparingName)) || markerExists(markerPath(*containerURL, activeName));
}

std::optional<std::string> ProjectionRefreshRequest::activeReprojectionToken(
    const ContainerURL& containerURL, const DurableFileManager& fileManager) noexcept {
    if (!containerURL) {
        return std::nullopt;
    }
    try {
        const fs::path active = markerPath(*containerURL, activeName);
        DurableAtomicFile::synchronizeExisting(active, fileManager);
        return readReprojectionToken(active);
    } catch (...) {
        return std::nullopt;
    }
}

bool ProjectionRefreshRequest::isReprojectionActive(const ContainerURL& containerURL,
                                                    const DurableFileManager& fileManager) noexcept {
    return activeReprojectionToken(containerURL, fileManager).has_value();
}

}  // namespace orvel::sync_model
