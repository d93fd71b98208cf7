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

// The bitmap of `image`: converted in place to premultiplied RGBA, then its
// rows copied packed. None when the image cannot be converted.
std::optional<RgbaBitmap> bitmapOf(QImage image) {
    if (image.format() != QImage::Format_RGBA8888_Premultiplied) image.convertTo(QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull() || image.format() != QImage::Format_RGBA8888_Premultiplied) return std::nullopt;
    const auto rowBytes = static_cast<std::size_t>(image.width()) * 4;
    std::vector<std::uint8_t> bytes(rowBytes * static_cast<std::size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(bytes.data() + rowBytes * static_cast<std::size_t>(y), image.constScanLine(y), rowBytes);
    return RgbaBitmap::fromPixels(image.width(), image.height(), std::move(bytes));
}

// `size` divided by the smallest power of two that brings both sides within
// `fitWithin` (sides rounded down, at least 1); `size` itself when it fits or
// no reduction is asked for.
QSize reduced(const QSize& size, int fitWithin) {
    if (fitWithin <= 0) return size;
    int factor = 1;
    while (size.width() / factor > fitWithin || size.height() / factor > fitWithin) factor *= 2;
    return QSize(std::max(1, size.width() / factor), std::max(1, size.height() / factor));
}

}  // namespace

ImageFileRead ImageFileReader::read(const std::filesystem::path& file, const ImageFileLimits& limits) {
    const ImageFileBytes contents = readFile(file, limits.maxFileBytes);
    if (contents.refusal != ImageFileRefusal::none) return refused(contents.refusal);
    return decode(contents.bytes, limits);
}

ImageFileBytes ImageFileReader::readFile(const std::filesystem::path& file, std::int64_t maxFileBytes) {
    const auto refusedFile = [](ImageFileRefusal why) { return ImageFileBytes{{}, why}; };
    // Not blocking, so that a pipe someone named is refused instead of
    // waiting for a writer; a regular file reads the same either way.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return refusedFile(ImageFileRefusal::unreadable);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return refusedFile(ImageFileRefusal::unreadable);
    if (!S_ISREG(status.st_mode)) return refusedFile(ImageFileRefusal::notAFile);
    if (maxFileBytes < 0 || status.st_size > maxFileBytes) return refusedFile(ImageFileRefusal::fileTooLarge);

    // The file may grow after the check: one byte past the limit is read at
    // most, and having read it refuses the file.
    ImageFileBytes contents;
    std::vector<std::uint8_t>& bytes = contents.bytes;
    try {
        bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
    } catch (const std::exception&) {
        return refusedFile(ImageFileRefusal::unreadable);
    }
    const auto ceiling = static_cast<std::size_t>(maxFileBytes) + 1;
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= ceiling) return refusedFile(ImageFileRefusal::fileTooLarge);
            try {
                bytes.resize(std::min(ceiling, std::max<std::size_t>(bytes.size() * 2, 4096)));
            } catch (const std::exception&) {
                return refusedFile(ImageFileRefusal::unreadable);
            }
        }
        const ssize_t count = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return refusedFile(ImageFileRefusal::unreadable);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > static_cast<std::size_t>(maxFileBytes)) return refusedFile(ImageFileRefusal::fileTooLarge);
    bytes.resize(filled);
    return contents;
}

ImageFileRead ImageFileReader::decode(std::span<const std::uint8_t> bytes, const ImageFileLimits& limits,
                                      int fitWithin) {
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
        const QSize wanted = reduced(announced, fitWithin);
        if (wanted != announced) reader.setScaledSize(wanted);
        QImage image;
        if (!reader.read(&image) || image.isNull()) return refused(ImageFileRefusal::decodeFailed);
        // A decoder may give another size than its header told.
        if (!fits(image.size(), wanted.width(), wanted.height())) return refused(ImageFileRefusal::tooLarge);
        std::optional<RgbaBitmap> bitmap = bitmapOf(std::move(image));
        if (!bitmap) return refused(ImageFileRefusal::decodeFailed);
        return ImageFileRead{std::move(bitmap), ImageFileRefusal::none, announced.width(), announced.height()};
    } catch (const std::exception&) {
        // Memory for the pixels, or a bitmap that cannot be made.
        return refused(ImageFileRefusal::decodeFailed);
    }
}

}  // namespace orvel::platform::image
