// The recovery code read from an image file, on any file bytes: the bounded
// read (the byte cap, then the size the header announces within the QR
// reader's largest side) and, for what decodes, the first frame's bitmap
// through RecoveryQR::payload. The bytes are scanned from memory, and read
// as a file (from a memory file, through its path): the file read must give
// back exactly the bytes, unrefused. One input in 16, chosen by a hash of
// its bytes, is also scanned whole through the path, and both scans must
// agree.
//
// A bitmap that was read gives the read notice exactly when it held a code;
// a refusal never gives a payload, and says the image has no code exactly
// when the file was an image refused for its size or its pixels; a payload
// is well-formed UTF-8.
#include <QGuiApplication>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace {

using orvel::orvel_menu_bar::RecoveryImageScan;
using orvel::platform::image::ImageFileBytes;
using orvel::platform::image::ImageFileReader;
using orvel::platform::image::ImageFileRefusal;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_recovery_image_scan: %s\n", what);
    std::abort();
}

// The image plugins (JPEG, GIF, ICO) are found as the application finds them.
QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz_recovery_image_scan";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QGuiApplication app(argc, argv);
    return app;
}

// FNV-1a over the bytes: which inputs are also scanned through the path is a
// property of the input, so a finding replays.
std::uint64_t inputHash(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
    return hash;
}

// The bytes as a file of their own: read back through its path, they are the
// same bytes, unrefused. With `scanWhole`, the file is also scanned through
// its path.
std::optional<RecoveryImageScan::Result> readAsFile(const std::uint8_t* data, std::size_t size, bool scanWhole) {
    const int fd = ::memfd_create("recovery-image", MFD_CLOEXEC);
    if (fd < 0) finding("memfd_create failed");
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(fd, data + written, size - written);
        if (count <= 0) finding("writing the memory file failed");
        written += static_cast<std::size_t>(count);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ImageFileBytes contents = ImageFileReader::readFile(path, RecoveryImageScan::maxImageFileBytes);
    if (contents.refusal != ImageFileRefusal::none) finding("the file read refused a file within the cap");
    if (!std::equal(contents.bytes.begin(), contents.bytes.end(), data, data + size))
        finding("the file read gave other bytes than the file holds");
    std::optional<RecoveryImageScan::Result> result;
    if (scanWhole) result = RecoveryImageScan::scan(path);
    ::close(fd);
    return result;
}

void check(const RecoveryImageScan::Result& result) {
    switch (result.refusal) {
        case ImageFileRefusal::none:
            if (result.notice != (result.payload ? RecoveryImageScan::readNotice : RecoveryImageScan::noCodeNotice))
                finding("a read bitmap with the wrong notice");
            if (result.payload && !orvel::platform::unicode::isValidUtf8(*result.payload))
                finding("a payload that is not UTF-8");
            return;
        case ImageFileRefusal::fileTooLarge:
        case ImageFileRefusal::sizeUnknown:
        case ImageFileRefusal::tooLarge:
        case ImageFileRefusal::decodeFailed:
            if (result.payload || result.notice != RecoveryImageScan::noCodeNotice)
                finding("a refused image without the no-code notice");
            return;
        case ImageFileRefusal::unreadable:
        case ImageFileRefusal::notAFile:
        case ImageFileRefusal::notAnImage:
            if (result.payload || result.notice) finding("a file that is no image shows something");
            return;
    }
    finding("an unknown refusal");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    application();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const RecoveryImageScan::Result fromMemory = RecoveryImageScan::scan(std::span(data, size));
    check(fromMemory);
    const std::optional<RecoveryImageScan::Result> fromFile = readAsFile(data, size, inputHash(data, size) % 16 == 0);
    if (fromFile && (fromFile->payload != fromMemory.payload || fromFile->refusal != fromMemory.refusal ||
                     fromFile->notice != fromMemory.notice))
        finding("the file and the memory read disagree");
    return 0;
}
