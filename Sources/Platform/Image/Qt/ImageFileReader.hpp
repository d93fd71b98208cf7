#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "Platform/Image/RgbaBitmap.hpp"

namespace orvel::platform::image {

// Why an image file gave no bitmap.
enum class ImageFileRefusal {
    none,          // a bitmap was read
    unreadable,    // the file cannot be opened or read
    notAFile,      // not a regular file (a folder, a device, a pipe)
    fileTooLarge,  // more bytes than the limit
    notAnImage,    // no image reader recognises the bytes
    sizeUnknown,   // the image's header does not tell its size
    tooLarge,      // the header announces more pixels than the limits allow
    decodeFailed,  // the pixels cannot be decoded
};

// The most a read may take in: bytes of the file, and the width and height
// of the image (each at most RgbaBitmap::maxSide, whatever is asked).
struct ImageFileLimits {
    std::int64_t maxFileBytes = 0;
    int maxWidth = 0;
    int maxHeight = 0;
};

struct ImageFileRead {
    std::optional<RgbaBitmap> bitmap;  // present exactly when refusal is none
    ImageFileRefusal refusal = ImageFileRefusal::none;
};

// Image files read into a bitmap with Qt's image reader, bounded before any
// pixel is decoded: the file's size is checked before it is read (and no
// more than the limit plus one byte is ever read), and the size the image's
// header announces before its pixels are decoded, so a small file that
// claims a huge image costs no more than its header. An image whose header
// does not tell its size is refused rather than decoded blind. Only the
// first frame is read; the type is told by the content, never by the name.
// Safe on any thread (no application object is needed); never throws.
struct ImageFileReader {
    ImageFileReader() = delete;

    // The file at `file`, which must be a regular file (links are followed:
    // the user chose it).
    static ImageFileRead read(const std::filesystem::path& file, const ImageFileLimits& limits);

    // The same for the bytes of a file already in memory.
    static ImageFileRead decode(std::span<const std::uint8_t> bytes, const ImageFileLimits& limits);
};

}  // namespace orvel::platform::image
