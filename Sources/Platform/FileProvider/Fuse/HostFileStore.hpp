#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvel::platform::file_provider::fuse {

// Why the host's private file folder could not be used.
class HostFileStoreError : public std::runtime_error {
public:
    enum class Code { folderUnusable, fileNotCreated, fileNotAdopted };

    HostFileStoreError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// The host's private folder for content files: the files it writes for the
// extension and the fetched files it takes over. The folder is the host's
// own (mode 0700, a symbolic link or another owner's folder is refused);
// every file in it is made with O_EXCL and mode 0600, whatever the umask,
// and removed by the host. Thread-safe.
class HostFileStore {
public:
    // Makes the folder (its parent must exist) or takes an existing one of
    // this user, setting its mode to 0700. Throws HostFileStoreError.
    explicit HostFileStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // A new empty file, open for reading and writing: its path and
    // descriptor (the caller closes it). Throws HostFileStoreError.
    struct NewFile {
        std::filesystem::path path;
        int descriptor = -1;
    };
    NewFile createFile();

    // Takes over a file the extension handed back: moves (or, across file
    // systems, copies) it into the folder as a new 0600 file and removes the
    // original. Anything but a regular file (a symbolic link, a FIFO, a
    // folder) is refused without waiting on it. Throws HostFileStoreError;
    // the original is then left alone.
    std::filesystem::path adopt(const std::filesystem::path& source);

    // Copies a file of the folder into a new one. Throws HostFileStoreError.
    std::filesystem::path duplicate(const std::filesystem::path& source);

    // Removes a file of the folder; a missing file is not an error.
    void remove(const std::filesystem::path& path) noexcept;

private:
    std::filesystem::path nextPath();

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::uint64_t counter_ = 0;
};

}  // namespace orvel::platform::file_provider::fuse
