#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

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
    // The image's own size as its header tells it (0 when not known); the
    // bitmap is smaller when it was decoded reduced.
    int width = 0;
    int height = 0;
};

// A file's bytes, read within a byte cap.
struct ImageFileBytes {
    std::vector<std::uint8_t> bytes;
    ImageFileRefusal refusal = ImageFileRefusal::none;  // none, unreadable, notAFile or fileTooLarge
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

    // The bytes of the file at `file` when it is a regular file of at most
    // `maxFileBytes` bytes. Opened without blocking, so a pipe is refused
    // rather than waited on.
    static ImageFileBytes readFile(const std::filesystem::path& file, std::int64_t maxFileBytes);

    // The image in the bytes of a file already in memory. With `fitWithin`
    // above 0, an image wider or taller than that is decoded reduced by the
    // smallest power of two that brings both sides within it (a JPEG decodes
    // such a reduction directly, at a fraction of the work; other types are
    // decoded whole and then scaled smoothly). The limits always hold for the
    // image's own size.
    static ImageFileRead decode(std::span<const std::uint8_t> bytes, const ImageFileLimits& limits,
                                int fitWithin = 0);
};

}  // namespace orvel::platform::image
