#include "Platform/Image/Qt/ImageFileReader.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QSize>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::platform::image {

namespace {

ImageFileRead refused(ImageFileRefusal why) { return ImageFileRead{std::nullopt, why}; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

bool fits(const QSize& size, int maxWidth, int maxHeight) {
    return size.width() >= 1 && size.height() >= 1 && size.width() <= maxWidth && size.height() <= maxHeight;
}

// The pixels of `image` as premultiplied RGBA bytes, rows packed.
std::vector<std::uint8_t> rgbaBytes(const QImage& image) {
    const QImage rgba = image.format() == QImage::Format_RGBA8888_Premultiplied
                            ? image
                            : image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (rgba.isNull()) return {};
    const auto rowBytes = static_cast<std::size_t>(rgba.width()) * 4;
    std::vector<std::uint8_t> bytes(rowBytes * static_cast<std::size_t>(rgba.height()));
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(bytes.data() + rowBytes * static_cast<std::size_t>(y), rgba.constScanLine(y), rowBytes);
    return bytes;
}

}  // namespace

ImageFileRead ImageFileReader::read(const std::filesystem::path& file, const ImageFileLimits& limits) {
    // Not blocking, so that a pipe someone named is refused instead of
    // waiting for a writer; a regular file reads the same either way.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return refused(ImageFileRefusal::unreadable);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return refused(ImageFileRefusal::unreadable);
    if (!S_ISREG(status.st_mode)) return refused(ImageFileRefusal::notAFile);
    if (limits.maxFileBytes < 0 || status.st_size > limits.maxFileBytes) return refused(ImageFileRefusal::fileTooLarge);

    // The file may grow after the check: one byte past the limit is read at
    // most, and having read it refuses the file.
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    } catch (const std::exception&) {
        return refused(ImageFileRefusal::unreadable);
    }
    const auto ceiling = static_cast<std::size_t>(limits.maxFileBytes) + 1;
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= ceiling) return refused(ImageFileRefusal::fileTooLarge);
            try {
                bytes.resize(std::min(ceiling, std::max<std::size_t>(bytes.size() * 2, 4096)));
            } catch (const std::exception&) {
                return refused(ImageFileRefusal::unreadable);
            }
        }
        const ssize_t count = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return refused(ImageFileRefusal::unreadable);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > static_cast<std::size_t>(limits.maxFileBytes)) return refused(ImageFileRefusal::fileTooLarge);
    return decode(std::span<const std::uint8_t>(bytes.data(), filled), limits);
}

ImageFileRead ImageFileReader::decode(std::span<const std::uint8_t> bytes, const ImageFileLimits& limits) {
    if (limits.maxFileBytes < 0 || bytes.size() > static_cast<std::uint64_t>(limits.maxFileBytes))
        return refused(ImageFileRefusal::fileTooLarge);
    const int maxWidth = std::min(limits.maxWidth, RgbaBitmap::maxSide);
    const int maxHeight = std::min(limits.maxHeight, RgbaBitmap::maxSide);
    try {
        // Read in place: the buffer only wraps the bytes.
        const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<qsizetype>(bytes.size()));
        QBuffer device;
        device.setData(data);
        if (!device.open(QIODevice::ReadOnly)) return refused(ImageFileRefusal::unreadable);
        QImageReader reader(&device);
        reader.setDecideFormatFromContent(true);
        reader.setAutoTransform(false);
        if (!reader.canRead()) return refused(ImageFileRefusal::notAnImage);
        // The header alone: nothing of the pixels is allocated yet.
        const QSize announced = reader.size();
        if (!announced.isValid()) return refused(ImageFileRefusal::sizeUnknown);
        if (!fits(announced, maxWidth, maxHeight)) return refused(ImageFileRefusal::tooLarge);
        QImage image;
        if (!reader.read(&image) || image.isNull()) return refused(ImageFileRefusal::decodeFailed);
        // A decoder may give another size than its header told.
        if (!fits(image.size(), maxWidth, maxHeight)) return refused(ImageFileRefusal::tooLarge);
        std::vector<std::uint8_t> rgba = rgbaBytes(image);
        if (rgba.empty()) return refused(ImageFileRefusal::decodeFailed);
        return ImageFileRead{RgbaBitmap::fromPixels(image.width(), image.height(), std::move(rgba)),
                             ImageFileRefusal::none};
    } catch (const std::exception&) {
        // Memory for the pixels, or a bitmap that cannot be made.
        return refused(ImageFileRefusal::decodeFailed);
    }
}

}  // namespace orvel::platform::image
