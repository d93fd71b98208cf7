#pragma once

#include <string>
#include <vector>

#include "Platform/Image/RgbaBitmap.hpp"

namespace orvel::platform::qr {

// Finds and decodes the QR codes in a bitmap with zbar.
struct QrReader {
    QrReader() = delete;

    // The data of every QR code found, in the order the detector reports them,
    // each exactly the bytes the code carries (no character set guessing or
    // conversion: UTF-8 text and binary data come back unchanged). The bitmap
    // is read as grey levels composited over white; other barcode symbologies
    // are ignored. No code gives an empty list. Throws QrError(scannerFailed)
    // when the scanner cannot be set up or fails on the image.
    static std::vector<std::string> read(const image::RgbaBitmap& bitmap);
};

}  // namespace orvel::platform::qr
