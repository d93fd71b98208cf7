#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequestError.hpp"

namespace orvel::sync_model {

// The marker files through which the extension asks the application for an
// authoritative re-synchronisation of the working set, all directly in the
// control container:
//   request      empty directory (0700), written by the extension after a
//                failed mutation;
//   in-flight    empty directory (0700), the claimed request (the request
//                renamed by the application) or made by the reprojection;
//   preparing    regular file (0600) holding a prepared reprojection's token;
//   active       the preparing file moved: an active reprojection's token.
// Every change goes through DurableAtomicFile and is durable when the call
// returns. There is no lock: creation and renaming are atomic and every
// operation tolerates the other process creating or removing an item in
// between. Only `request` and the token reader throw; the other operations
// answer false or none on every error (nothing to do now; retried later).
struct ProjectionRefreshRequest {
    ProjectionRefreshRequest() = delete;

    using RequestError = ProjectionRefreshRequestError;
    using ContainerURL = std::optional<std::filesystem::path>;

    static constexpr std::string_view markerName = ".quillbank-projection-refresh-v1.request";
    static constexpr std::string_view inFlightName = ".quillbank-projection-refresh-v1.in-flight";
    static constexpr std::string_view preparingName = ".quillbank-projection-refresh-v1.reprojection-preparing";
    static constexpr std::string_view activeName = ".quillbank-projection-refresh-v1.reprojection-active";

    static constexpr mode_t markerDirectoryPermissions = 0700;
    static constexpr mode_t tokenFilePermissions = 0600;
    // A token marker holds exactly 36 bytes; a larger file is not a token and
    // is never read whole.
    static constexpr std::size_t tokenMarkerReadLimit = 64;

    // Writes the request marker (an existing one is kept and made durable).
    // Throws controlGroupUnavailable without a container, the durable
    // operation's error otherwise (fileWriteFileExists when a non-directory
    // holds the name).
    static void request(const ContainerURL& containerURL,
                        const DurableFileManager& fileManager = DurableFileManager::standard());
    // Claims the request by renaming it to the in-flight marker (never over
    // an existing one), or confirms an existing claim, or makes the in-flight
    // marker for a pending reprojection. True when there is a claim now.
    static bool claim(const ContainerURL& containerURL,
                      const DurableFileManager& fileManager = DurableFileManager::standard()) noexcept;
    // The in-flight marker exists as a directory.
    static bool isClaimed(const ContainerURL& containerURL,
                          const DurableFileManager& fileManager = DurableFileManager::standard()) noexcept;
    // Removes the in-flight directory; true when one was removed.
    static bool acknowledge(const ContainerURL& containerURL,
                            const DurableFileManager& fileManager = DurableFileManager::standard()) noexcept;
    // A preparing or active marker exists (of any kind or content).
    static bool isReprojectionPending(const ContainerURL& containerURL,
                                      const DurableFileManager& fileManager = DurableFileManager::standard()) noexcept;
    // The active marker made durable and read as a token; none on any error.
    static std::optional<std::string> activeReprojectionToken(
        const ContainerURL& containerURL, const DurableFileManager& fileManager = DurableFileManager::standard()) noexcept;
    static bool isReprojectionActive(const ContainerURL& containerURL,
                                     const DurableFileManager& fileManager = DurableFileManager::standard()) noexcept;

    // Primitives shared with the mutation lease's reprojection.
    // Keeps the in-flight directory: an existing one is made durable,
    // otherwise it is created (0700). Throws the durable operation's error.
    static void ensureInFlightMarker(const std::filesystem::path& container, const DurableFileManager& fileManager);
    // Reads the token of the marker at `path`: invalidReprojectionToken when
    // it is missing, a directory, larger than tokenMarkerReadLimit or not a
    // token; a failing read throws its PosixError.
    static std::string readReprojectionToken(const std::filesystem::path& path);
    // The token that `bytes` are: the UTF-8 text of a UUID in lowercase,
    // nothing trimmed; none otherwise.
    static std::optional<std::string> decodeReprojectionToken(std::string_view bytes);
};

}  // namespace orvel::sync_model
