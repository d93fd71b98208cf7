#include "Platform/Qr/QrReader.hpp"

#include <zbar.h>

#include <cstdint>
#include <memory>

#include "Platform/Qr/QrError.hpp"

namespace orvel::platform::qr {

// zbar's header puts its C interface into namespace zbar when read as C++.
using namespace zbar;

namespace {

struct ScannerDestroy {
    void operator()(zbar_image_scanner_t* scanner) const noexcept { zbar_image_scanner_destroy(scanner); }
};
struct ImageDestroy {
    void operator()(zbar_image_t* image) const noexcept { zbar_image_destroy(image); }
};

void configure(zbar_image_scanner_t* scanner) {
    // QR codes only; data as the raw bytes of the code, since zbar otherwise
    // guesses a character set for byte-mode data and converts it to UTF-8.
    if (zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0) != 0 ||
        zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1) != 0 ||
        zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1) != 0)
        throw QrError(QrError::Case::scannerFailed);
}

}  // namespace

std::vector<std::string> QrReader::read(const image::RgbaBitmap& bitmap) {
    const int width = bitmap.width();
    const int height = bitmap.height();
    std::vector<std::uint8_t> grey = bitmap.luminancesOverWhite();

    std::unique_ptr<zbar_image_scanner_t, ScannerDestroy> scanner(zbar_image_scanner_create());
    if (!scanner) throw QrError(QrError::Case::scannerFailed);
    configure(scanner.get());
    std::unique_ptr<zbar_image_t, ImageDestroy> image(zbar_image_create());
    if (!image) throw QrError(QrError::Case::scannerFailed);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    // The grey buffer outlives the image; no cleanup handler.
    zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);
    if (zbar_scan_image(scanner.get(), image.get()) < 0) throw QrError(QrError::Case::scannerFailed);

    std::vector<std::string> messages;
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(image.get()); symbol;
         symbol = zbar_symbol_next(symbol)) {
        if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
        const char* data = zbar_symbol_get_data(symbol);
        const unsigned length = zbar_symbol_get_data_length(symbol);
        messages.emplace_back(data ? std::string(data, length) : std::string());
    }
    return messages;
}

}  // namespace orvel::platform::qr
