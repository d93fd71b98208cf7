#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Image/RgbaBitmap.hpp"

namespace orvel::sync_model {

// The QR code of the recovery kit: the kit text as a square image, and the
// text read back from a photo, scan or page raster. Stateless; never throws.
struct RecoveryQR {
    RecoveryQR() = delete;

    // The largest width and height, in pixels, of an image that payload(in:)
    // reads: a US Letter page rendered at 3x (1836 x 2376) fits with room to
    // spare. Anything larger is refused before a grey copy of it is made, and
    // the kit's page raster is capped at the same size.
    static constexpr int maxReadSide = 4096;

    // White modules drawn around the code inside the image, as QR readers
    // expect (the encoder itself draws none).
    static constexpr int quietZoneModules = 4;

    // A side x side image of a QR code (error correction level M, 8-bit data
    // of the text's UTF-8 bytes) with its quiet zone, scaled by nearest
    // neighbour, opaque black on white. Nothing for a side below 1 (without
    // encoding anything), for a side beyond RgbaBitmap::maxSide, or when the
    // text cannot be encoded (empty, or longer than a QR code holds).
    static std::optional<platform::image::RgbaBitmap> image(std::string_view text, int side);

    // The text of the first QR code that the detector finds in the image,
    // exactly the bytes the code carries; codes whose bytes are not
    // well-formed UTF-8 carry no text and are passed over. Nothing when there
    // is no code with a text, when the image is wider or taller than
    // maxReadSide, or when reading fails.
    static std::optional<std::string> payload(const platform::image::RgbaBitmap& image);
};

}  // namespace orvel::sync_model
