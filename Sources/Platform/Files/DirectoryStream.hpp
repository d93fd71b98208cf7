#pragma once

#include <dirent.h>

#include <utility>

namespace orvel::platform::files {

// Owns one directory stream (and with it the descriptor it was made from).
class DirectoryStream {
public:
    DirectoryStream() = default;
    explicit DirectoryStream(DIR* stream) noexcept : stream_(stream) {}
    ~DirectoryStream() {
        if (stream_ != nullptr) {
            ::closedir(stream_);
        }
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    DirectoryStream(DirectoryStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}

    DIR* get() const noexcept { return stream_; }
    bool valid() const noexcept { return stream_ != nullptr; }

private:
    DIR* stream_ = nullptr;
};

}  // namespace orvel::platform::files
