// Writes the seed corpus of fuzz_recovery_image_scan: the recovery code of a
// kit-like text as PNG, JPEG, BMP and PPM files (alone, and on a larger grey
// canvas), an image without a code, a PNG whose header claims far more
// pixels than are read, and a PNG one pixel wider than read.
//
//   fuzz_recovery_image_scan_seeds <directory>
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"
#include "TestSupport/CraftedPng.hpp"

namespace {

using orvel::sync_model::RecoveryQR;

// Every seed that holds a code holds this text, so those seeds differ only in file format, colour
// and surroundings.
const char* const seedKit = "QBK1-recovery-kit-v1\nscope=5f2c7a0e9b1d4c3a\nsealed=AAAAbbbbCCCCddddEEEEffff";

// The size is passed explicitly, so zero bytes inside an image are written too. The temporary
// stream closes at the end of the statement, which leaves the file complete on return.
void writeSeed(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Encodes into memory through a buffer that writes to the local byte array. If Qt cannot write the
// format, the program exits with 1, and the seeds written before that stay on disk.
std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        std::cerr << "cannot encode " << format << "\n";
        std::exit(1);
    }
    return bytes.toStdString();
}

// Centres the code by halving the space left over: 320 by 240 with side 150 puts its corner at
// (85, 45), while 132 by 132 with side 132 puts it at (0, 0).
QImage canvasWithCode(int width, int height, int side) {
    QImage canvas(width, height, QImage::Format_RGB32);
    canvas.fill(QColor(210, 210, 210));
    const std::optional<orvel::platform::image::RgbaBitmap> code = RecoveryQR::image(seedKit, side);
    if (!code) std::exit(1);
    // This QImage uses the bitmap's memory without copying it, so code must stay alive until the
    // drawing is done.
    const QImage drawn(code->bytes().data(), code->width(), code->height(), static_cast<qsizetype>(code->stride()),
                       QImage::Format_RGBA8888_Premultiplied);
    // The temporary painter is destroyed at the end of this statement, so painting has ended
    // before canvas is returned.
    QPainter(&canvas).drawImage((width - side) / 2, (height - side) / 2, drawn);
    return canvas;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_recovery_image_scan_seeds <directory>\n";
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QGuiApplication keeps references to the argument count and array, so they are declared
    // before it and outlive it.
    int appArgc = 1;
    char name[] = "fuzz_recovery_image_scan_seeds";
    char* appArgv[] = {name, nullptr};
    QGuiApplication application(appArgc, appArgv);

    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const QImage alone = canvasWithCode(132, 132, 132);
    const QImage photo = canvasWithCode(320, 240, 150);
    writeSeed(directory / "code.png", encoded(alone, "PNG"));
    writeSeed(directory / "code.jpg", encoded(photo, "JPEG"));
    writeSeed(directory / "code.bmp", encoded(alone, "BMP"));
    writeSeed(directory / "code.ppm", encoded(alone, "PPM"));
    writeSeed(directory / "code-gray.png", encoded(photo.convertToFormat(QImage::Format_Grayscale8), "PNG"));
    QImage blank(64, 48, QImage::Format_RGB32);
    blank.fill(Qt::white);
    writeSeed(directory / "blank.png", encoded(blank, "PNG"));
    QImage wide(RecoveryQR::maxReadSide + 1, 1, QImage::Format_Mono);
    // A new QImage has uninitialised pixels; filling them keeps the seed the same on every run.
    wide.fill(0);
    writeSeed(directory / "too-wide.png", encoded(wide, "PNG"));
    writeSeed(directory / "claims-huge.png", orvel::test_support::pngClaiming(30000, 30000));
    return 0;
}
