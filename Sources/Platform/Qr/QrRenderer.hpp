#pragma once

#include "Platform/Image/RgbaBitmap.hpp"
#include "Platform/Qr/QrCode.hpp"

namespace orvel::platform::qr {

// Draws a QR code into a bitmap: black modules on white, opaque.
struct QrRenderer {
    QrRenderer() = delete;

    static constexpr int maxQuietZone = 64;

    // A side x side bitmap of the code with quietZone light modules on every
    // side, the whole (code.side() + 2 * quietZone) module square scaled to
    // side x side pixels by nearest neighbour: pixel p shows the module under
    // its centre, floor((p + 1/2) * modules / side), so modules differ by at
    // most one pixel in width when side is not a multiple of the module count,
    // and the drawing is mirror-symmetric (pixel p and side - 1 - p show
    // mirrored modules; the module count is always odd). Throws
    // QrError(invalidLayout) for a quiet zone outside 0 ... maxQuietZone and
    // image::ImageError(invalidSize) for a side outside 1 ... RgbaBitmap::maxSide.
    static image::RgbaBitmap render(const QrCode& code, int side, int quietZone = 0);
};

}  // namespace orvel::platform::qr
