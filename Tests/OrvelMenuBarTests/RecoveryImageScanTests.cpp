#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/RecoveryImageScan.hpp"
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "Platform/Image/Qt/ImageFileReader.hpp"
#include "TestSupport/CraftedPng.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace recovery_image_scan_tests {

using orvel::orvel_menu_bar::RecoveryImageScan;
using orvel::platform::image::ImageFileRefusal;
using orvel::sync_model::RecoveryQR;
using orvel::test_support::TemporaryRoots;
namespace fs = std::filesystem;

constexpr const char* scannedKit = "QBK1-recovery-kit-v1\nscope=scan-test\nsealed=AAAAbbbbCCCCdddd";

// The kit's code drawn `side` pixels wide at (x, y) on a grey, lightly
// noisy canvas, as a photo of the printed kit might look.
QImage photoWithCode(int width, int height, int x, int y, int side) {
    QImage canvas(width, height, QImage::Format_RGB32);
    std::uint32_t state = 7;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            state = state * 1664525u + 1013904223u;
            const int grey = 200 + static_cast<int>(state >> 27);
            canvas.setPixel(column, row, qRgb(grey, grey, grey));
        }
    const auto code = RecoveryQR::image(scannedKit, side);
    EXPECT_TRUE(code);
    const QImage drawn(code->bytes().data(), code->width(), code->height(), static_cast<qsizetype>(code->stride()),
                       QImage::Format_RGBA8888_Premultiplied);
    QPainter(&canvas).drawImage(x, y, drawn);
    return canvas;
}

void save(const QImage& image, const fs::path& file, const char* format) {
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), format)) << file;
}


class RecoveryImageScanTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

// The code of a photo or a screenshot is read and the kit's text comes back
// with the read notice, also when it is too small to be seen in the reduced
// first look at a large image; an image without a code, one refused for its size in
// pixels or in bytes, or one that does not decode says it has no recovery
// code; a file that is no image at all shows nothing.
TEST_F(RecoveryImageScanTest, ReadsTheCodeOfAnImageWithinTheCapsAndTellsWhatElseHappened) {
    TemporaryRoots roots("recovery-image-scan");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> payload;
        ImageFileRefusal refusal;
        std::optional<std::string_view> notice;
    };
    const std::vector<Case> cases{
        {"the code alone, PNG", [](const fs::path& at) { save(photoWithCode(330, 330, 0, 0, 330), at, "PNG"); },
         scannedKit, ImageFileRefusal::none, RecoveryImageScan::readNotice},
        {"a photo, JPEG", [](const fs::path& at) { save(photoWithCode(1200, 900, 380, 200, 420), at, "JPEG"); },
         scannedKit, ImageFileRefusal::none, RecoveryImageScan::readNotice},
        {"a photo at the largest side read",
         [](const fs::path& at) { save(photoWithCode(RecoveryQR::maxReadSide, 300, 2000, 0, 300), at, "JPEG"); },
         scannedKit, ImageFileRefusal::none, RecoveryImageScan::readNotice},
        {"a code too small for the reduced first look",
         [](const fs::path& at) { save(photoWithCode(4000, 400, 3000, 20, 120), at, "PNG"); }, scannedKit,
         ImageFileRefusal::none, RecoveryImageScan::readNotice},
        {"no code", [](const fs::path& at) { save(photoWithCode(200, 100, 0, 0, 1), at, "PNG"); }, std::nullopt,
         ImageFileRefusal::none, RecoveryImageScan::noCodeNotice},
        {"one pixel wider than read",
         [](const fs::path& at) { save(photoWithCode(RecoveryQR::maxReadSide + 1, 300, 0, 0, 300), at, "PNG"); },
         std::nullopt, ImageFileRefusal::tooLarge, RecoveryImageScan::noCodeNotice},
        {"a header claiming 30000 x 30000",
         [](const fs::path& at) { TemporaryRoots::write(at, orvel::test_support::pngClaiming(30000, 30000)); }, std::nullopt,
         ImageFileRefusal::tooLarge, RecoveryImageScan::noCodeNotice},
        {"one byte over the byte cap",
         [](const fs::path& at) {
             save(photoWithCode(330, 330, 0, 0, 330), at, "PNG");
             fs::resize_file(at, static_cast<std::uintmax_t>(RecoveryImageScan::maxImageFileBytes) + 1);
         },
         std::nullopt, ImageFileRefusal::fileTooLarge, RecoveryImageScan::noCodeNotice},
        {"text", [](const fs::path& at) { TemporaryRoots::write(at, scannedKit); }, std::nullopt,
         ImageFileRefusal::notAnImage, std::nullopt},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, std::nullopt, ImageFileRefusal::notAFile,
         std::nullopt},
        {"missing", [](const fs::path&) {}, std::nullopt, ImageFileRefusal::unreadable, std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = roots.home() / ("scan-" + std::to_string(index++) + ".img");
        c.make(file);
        const RecoveryImageScan::Result result = RecoveryImageScan::scan(file);
        EXPECT_EQ(result.payload, c.payload);
        EXPECT_EQ(result.refusal, c.refusal);
        EXPECT_EQ(result.notice, c.notice);
    }
}

// The caps are those of the QR reader: its largest side, and the named byte
// cap, which holds an uncompressed 32-bit image of that side.
TEST_F(RecoveryImageScanTest, TheCapsAreTheReadersOwn) {
    const auto limits = RecoveryImageScan::limits();
    EXPECT_EQ(limits.maxWidth, RecoveryQR::maxReadSide);
    EXPECT_EQ(limits.maxHeight, RecoveryQR::maxReadSide);
    EXPECT_EQ(limits.maxFileBytes, RecoveryImageScan::maxImageFileBytes);
    EXPECT_GT(RecoveryImageScan::maxImageFileBytes,
              std::int64_t{RecoveryQR::maxReadSide} * RecoveryQR::maxReadSide * 4);
}

}  // namespace recovery_image_scan_tests
