#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::quillbank {

// The per-user file that remembers under which identity generation the drive
// domain was last registered: its whole content is the generation in UTF-8,
// without a newline, no header, no version. Readers trim white space and
// line breaks at both ends.
struct DriveGenerationMarker {
    DriveGenerationMarker() = delete;

    // Below the user's home folder.
    static constexpr std::string_view relativePath = "Library/Application Support/Quillbank/drive-domain.generation";
    // A marker holds one short generation name; a larger file is not a marker
    // and is never read whole.
    static constexpr std::size_t readLimit = 256;
    // Mode of a newly written marker.
    static constexpr mode_t filePermissions = 0644;

    static std::filesystem::path path(const std::filesystem::path& home);

    // The trimmed content of the marker below `home`; none when it is
    // missing, not a regular file (a symbolic link is not followed), larger
    // than readLimit, unreadable or not UTF-8.
    static std::optional<std::string> read(const std::filesystem::path& home);
    // The trimmed text that `bytes` are; none when they are not UTF-8 or
    // exceed readLimit.
    static std::optional<std::string> decode(std::string_view bytes);

    // Creates the marker's folder (with intermediate folders) and replaces
    // the marker atomically by `generation`. Throws what the file system
    // reports.
    static void write(const std::filesystem::path& home, std::string_view generation);
};

}  // namespace orvel::quillbank
