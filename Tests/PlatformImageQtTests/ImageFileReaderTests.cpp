/*
 * Checks that image files are read under limits on bytes, width and height, and that bad input is
 * refused with the expected reason. Test images are encoded in memory with Qt or made by
 * pngClaiming, then read from a scratch folder through read() or passed as bytes to decode().
 * Builds with the address sanitizer also watch allocation sizes, to show that a refused image's
 * pixels are not allocated. That watch keeps its state in two process-wide atomics, so only one
 * measurement can run at a time.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Image/Qt/ImageFileReader.hpp"
#include "TestSupport/CraftedPng.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro and Clang through __has_feature, which is called in
// a nested #if because a compiler without it could not parse the call.
#define IMAGE_FILE_READER_TESTS_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMAGE_FILE_READER_TESTS_HOOKS 1
#endif
#endif

#ifdef IMAGE_FILE_READER_TESTS_HOOKS
// The sanitizer runtime's allocation hooks (declared here: GCC installs no
// header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace orvel::platform::image {

// Refusals by name in failure messages.
inline void PrintTo(ImageFileRefusal refusal, std::ostream* out) {
    // Indexed by the enumerator's value, so the names must stay in the enum's order and a new
    // refusal needs a name here. googletest finds PrintTo by argument-dependent lookup, which is
    // why it lives in the enum's namespace.
    static constexpr const char* names[] = {"none",       "unreadable",  "notAFile", "fileTooLarge",
                                            "notAnImage", "sizeUnknown", "tooLarge", "decodeFailed"};
    *out << names[static_cast<int>(refusal)];
}

}  // namespace orvel::platform::image

namespace image_file_reader_tests {

using orvel::platform::image::ImageFileLimits;
using orvel::platform::image::ImageFileRead;
using orvel::platform::image::ImageFileReader;
using orvel::platform::image::ImageFileRefusal;
using orvel::platform::image::Rgba;
namespace fs = std::filesystem;

// A fresh temporary directory, deleted with everything in it when the object goes out of scope.
class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // buffer.
        std::string pattern = (fs::temp_directory_path() / "image-file-reader-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        // The overload taking an error_code does not report failures by throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps the bytes unchanged, and the temporary stream closes at the end of the
// statement, so the file is complete when the function returns.
void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    // The buffer writes into bytes, which is declared first so that it outlives the buffer.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes.toStdString();
}

// A single colour compresses well, so even 1000 x 1000 pixels make a PNG that fits a cap of 1 MiB.
QImage filledImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// Pixels that do not compress away, from a fixed seed.
QImage noisyImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps by definition, so the sequence is the same on every run.
            // The shift below drops the low 8 bits and leaves a 24-bit colour under full alpha.
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, 0xFF000000u | (state >> 8));
        }
    return image;
}

using orvel::test_support::pngClaiming;

#ifdef IMAGE_FILE_READER_TESTS_HOOKS
// Set only while largestAllocationOf runs its work, so that other allocations are not counted.
std::atomic<bool> watchingAllocations{false};
std::atomic<std::size_t> largestAllocation{0};

// Runs inside the allocator, on whichever thread allocates, so it must not allocate or lock.
void noteAllocation(const volatile void*, std::size_t size) {
    if (!watchingAllocations.load(std::memory_order_relaxed)) return;
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    // Keeps a maximum without a lock: a failed exchange reloads seen, so the loop ends once this
    // size is stored or another thread has stored one at least as large.
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
void noteFree(const volatile void*) {}

// The largest single allocation `work` made on any thread, in bytes.
std::size_t largestAllocationOf(const std::function<void()>& work) {
    // The static installs the hooks once per process, however many measurements are made. The call
    // returns 0 when it fails.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(noteAllocation, noteFree) != 0;
    EXPECT_TRUE(installed);
    // Cleared before the watch starts, or a larger allocation from an earlier measurement would be
    // reported again.
    largestAllocation = 0;
    watchingAllocations = true;
    work();
    watchingAllocations = false;
    return largestAllocation.load();
}
#endif

// At most 1,048,576 bytes, 64 pixels wide and 32 pixels high.
constexpr ImageFileLimits smallLimits{1 << 20, 64, 32};

// What a read gives for files of every kind: only regular files within the
// byte cap whose header announces at most the allowed width and height are
// decoded; everything else is refused, each for its reason.
TEST(ImageFileReaderTest, ReadsOnlyImagesWithinTheLimitsAndNamesEachRefusal) {
    ScratchFolder folder;
    const std::string fitting = encoded(filledImage(64, 32), "PNG");
    struct Case {
        const char* name;
        // Gets an unused path, puts the case's file there if it has one, and returns the path to
        // read.
        std::function<fs::path(const fs::path&)> make;
        ImageFileRefusal refusal;
    };
    const std::vector<Case> cases{
        {"a PNG of exactly the largest size", [&](const fs::path& at) { writeFile(at, fitting); return at; },
         ImageFileRefusal::none},
        {"a JPEG", [&](const fs::path& at) { writeFile(at, encoded(filledImage(40, 30), "JPEG")); return at; },
         ImageFileRefusal::none},
        {"a BMP named .png", [&](const fs::path& at) { writeFile(at, encoded(filledImage(8, 8), "BMP")); return at; },
         ImageFileRefusal::none},
        {"one pixel too wide", [&](const fs::path& at) { writeFile(at, encoded(filledImage(65, 32), "PNG")); return at; },
         ImageFileRefusal::tooLarge},
        {"one pixel too tall", [&](const fs::path& at) { writeFile(at, encoded(filledImage(64, 33), "PNG")); return at; },
         ImageFileRefusal::tooLarge},
        {"a header claiming 30000 x 30000", [&](const fs::path& at) { writeFile(at, pngClaiming(30000, 30000)); return at; },
         ImageFileRefusal::tooLarge},
        {"padded to exactly the byte cap",
         [&](const fs::path& at) {
             // Zeros after the end of the PNG do not hinder decoding, so only the size matters:
             // this file has exactly 1,048,576 bytes and passes, and the next case has one more
             // and is refused.
             writeFile(at, fitting + std::string(static_cast<std::size_t>(smallLimits.maxFileBytes) - fitting.size(), '\0'));
             return at;
         },
         ImageFileRefusal::none},
        {"one byte over the byte cap",
         [&](const fs::path& at) {
             writeFile(at, fitting + std::string(static_cast<std::size_t>(smallLimits.maxFileBytes) - fitting.size() + 1, '\0'));
             return at;
         },
         ImageFileRefusal::fileTooLarge},
        {"text", [&](const fs::path& at) { writeFile(at, "able acid acorn actor\n"); return at; },
         ImageFileRefusal::notAnImage},
        {"an empty file", [&](const fs::path& at) { writeFile(at, ""); return at; }, ImageFileRefusal::notAnImage},
        {"a PNG cut inside its pixels",
         [&](const fs::path& at) {
             // Noise keeps the pixel data large, so half of the file still holds the header but
             // not all the pixels. The refusal is therefore decodeFailed and not notAnImage.
             const std::string whole = encoded(noisyImage(48, 32), "PNG");
             writeFile(at, whole.substr(0, whole.size() / 2));
             return at;
         },
         ImageFileRefusal::decodeFailed},
        {"a folder", [&](const fs::path& at) { fs::create_directory(at); return at; }, ImageFileRefusal::notAFile},
        {"a pipe without a writer",
         [&](const fs::path& at) {
             // A plain blocking open of a pipe for reading waits for a writer, and none comes
             // here, so a reader that did that would hang the test.
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             return at;
         },
         ImageFileRefusal::notAFile},
        {"a missing file", [&](const fs::path& at) { return at; }, ImageFileRefusal::unreadable},
        {"a file without read permission",
         [&](const fs::path& at) {
             writeFile(at, fitting);
             // Root can read the file whatever its permission bits, so the expected refusal below
             // depends on the effective user.
             fs::permissions(at, fs::perms::none);
             return at;
         },
         ::geteuid() == 0 ? ImageFileRefusal::none : ImageFileRefusal::unreadable},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index gives each case its own path. The names all end in .png, so the JPEG and BMP
        // cases also show that the content decides the format.
        const fs::path file = c.make(folder.path() / ("case-" + std::to_string(index++) + ".png"));
        const ImageFileRead read = ImageFileReader::read(file, smallLimits);
        EXPECT_EQ(read.refusal, c.refusal);
        // A bitmap is present exactly when nothing was refused.
        EXPECT_EQ(read.bitmap.has_value(), c.refusal == ImageFileRefusal::none);
    }
}

// The pixels come out as premultiplied RGBA, rows from the top, whatever
// the file's own pixel format.
TEST(ImageFileReaderTest, GivesThePixelsPremultipliedInRowOrder) {
    // This format is not premultiplied, so the reader has to convert: blue 255 at alpha 128
    // becomes 255 x 128 / 255 = 128, and green at alpha 0 becomes all zeros.
    QImage image(2, 2, QImage::Format_ARGB32);
    image.setPixelColor(0, 0, QColor(255, 0, 0, 255));
    image.setPixelColor(1, 0, QColor(0, 0, 255, 128));
    image.setPixelColor(0, 1, QColor(0, 255, 0, 0));
    image.setPixelColor(1, 1, QColor(10, 20, 30, 255));
    const std::string png = encoded(image, "PNG");
    const ImageFileRead read = ImageFileReader::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), smallLimits);
    ASSERT_TRUE(read.bitmap);
    EXPECT_EQ(read.bitmap->width(), 2);
    EXPECT_EQ(read.bitmap->height(), 2);
    EXPECT_EQ(read.bitmap->pixel(0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(read.bitmap->pixel(1, 0), (Rgba{0, 0, 128, 128}));
    EXPECT_EQ(read.bitmap->pixel(0, 1), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(read.bitmap->pixel(1, 1), (Rgba{10, 20, 30, 255}));
}

// Asked to fit a side, a larger image is decoded reduced by the smallest
// power of two that fits both its sides, whatever its type; the read tells
// the image's own size either way. The limits hold for the own size.
TEST(ImageFileReaderTest, ReducesByAPowerOfTwoWhenAskedAndTellsTheOwnSize) {
    struct Case {
        const char* name;
        std::string bytes;
        // The longest side allowed in the result; 0 asks for no reduction.
        int fitWithin;
        int ownWidth, ownHeight, width, height;
        ImageFileRefusal refusal;
    };
    // 64 x 32 within 20 is still too wide at 32 x 16, so it becomes 16 x 8. 24 x 32 within 12 is
    // quartered because its height would be 16 after one halving. Fractions are dropped: 30 / 4
    // gives 7.
    const std::vector<Case> cases{
        {"PNG, not asked", encoded(noisyImage(64, 32), "PNG"), 0, 64, 32, 64, 32, ImageFileRefusal::none},
        {"PNG within the side", encoded(noisyImage(64, 32), "PNG"), 64, 64, 32, 64, 32, ImageFileRefusal::none},
        {"PNG one over", encoded(noisyImage(64, 32), "PNG"), 63, 64, 32, 32, 16, ImageFileRefusal::none},
        {"PNG by four", encoded(noisyImage(64, 32), "PNG"), 20, 64, 32, 16, 8, ImageFileRefusal::none},
        {"JPEG by four", encoded(noisyImage(40, 30), "JPEG"), 16, 40, 30, 10, 7, ImageFileRefusal::none},
        {"JPEG taller than wide", encoded(noisyImage(24, 32), "JPEG"), 12, 24, 32, 6, 8, ImageFileRefusal::none},
        {"too large even reduced", encoded(noisyImage(65, 8), "PNG"), 16, 0, 0, 0, 0, ImageFileRefusal::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageFileRead read = ImageFileReader::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), smallLimits, c.fitWithin);
        ASSERT_EQ(read.refusal, c.refusal);
        // A refused image has no sizes to compare; the zeros in its row are only fillers.
        if (c.refusal != ImageFileRefusal::none) continue;
        EXPECT_EQ(read.width, c.ownWidth);
        EXPECT_EQ(read.height, c.ownHeight);
        ASSERT_TRUE(read.bitmap);
        EXPECT_EQ(read.bitmap->width(), c.width);
        EXPECT_EQ(read.bitmap->height(), c.height);
    }
}

// A file of under a hundred bytes whose header claims 30000 x 30000 pixels
// (3.6 GB of pixels) is refused from its header: nothing near that size, and
// nothing of the pixels, is ever allocated. Even limits far above the
// bitmap's own maximum are held to it.
TEST(ImageFileReaderTest, AHugeImageClaimedByASmallFileIsRefusedWithoutAllocatingIt) {
    ScratchFolder folder;
    const fs::path file = folder.path() / "claims-huge.png";
    writeFile(file, pngClaiming(30000, 30000));
    ASSERT_LT(fs::file_size(file), 100u);
    // The first limits rule the image out themselves. The second would let 30000 through, so there
    // the refusal has to come from the bitmap's own maximum.
    for (const ImageFileLimits& limits : {ImageFileLimits{1 << 20, 4096, 4096}, ImageFileLimits{1 << 20, 40000, 40000}}) {
        SCOPED_TRACE(limits.maxWidth);
        ImageFileRead read;
#ifdef IMAGE_FILE_READER_TESTS_HOOKS
        const std::size_t largest = largestAllocationOf([&] { read = ImageFileReader::read(file, limits); });
        // 1 MiB leaves room for the read's small buffers and is far below the size claimed.
        EXPECT_LT(largest, std::size_t{1} << 20);
#else
        read = ImageFileReader::read(file, limits);
#endif
        EXPECT_EQ(read.refusal, ImageFileRefusal::tooLarge);
        EXPECT_FALSE(read.bitmap);
    }
#ifdef IMAGE_FILE_READER_TESTS_HOOKS
    // The watch sees the pixels of an image that is decoded.
    const fs::path fitting = folder.path() / "fits.png";
    writeFile(fitting, encoded(filledImage(1000, 1000), "PNG"));
    ImageFileRead decoded;
    // Guards the check above: hooks that did not fire would report 0 and pass it. At four bytes a
    // pixel this image needs 4,000,000 bytes.
    EXPECT_GE(largestAllocationOf([&] { decoded = ImageFileReader::read(fitting, {1 << 20, 4096, 4096}); }),
              std::size_t{1000 * 1000 * 4});
    EXPECT_TRUE(decoded.bitmap);
#endif
}

}  // namespace image_file_reader_tests
