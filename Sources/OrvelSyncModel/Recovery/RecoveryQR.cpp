/*
 * Converts between text and QR images and reports failure as an empty result: both functions check
 * sizes before the costly work and turn standard exceptions into nullopt.
 */
#include "OrvelSyncModel/Recovery/RecoveryQR.hpp"

#include <cstdint>
#include <exception>

#include "Platform/Qr/QrCode.hpp"
#include "Platform/Qr/QrReader.hpp"
#include "Platform/Qr/QrRenderer.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace qr = platform::qr;

std::optional<platform::image::RgbaBitmap> RecoveryQR::image(std::string_view text, int side) {
    if (side <= 0 || side > platform::image::RgbaBitmap::maxSide) return std::nullopt;
    try {
        // The bytes go in with an explicit length, so a zero byte inside the text does not end it.
        const auto code = qr::QrCode::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return qr::QrRenderer::render(code, side, quietZoneModules);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> RecoveryQR::payload(const platform::image::RgbaBitmap& image) {
    // Either side alone is enough for a refusal: 4097 x 10 is turned away although it has few
    // pixels.
    if (image.width() > maxReadSide || image.height() > maxReadSide) return std::nullopt;
    try {
        // A code whose bytes are not well-formed UTF-8 carries no text.
        for (std::string& message : qr::QrReader::read(image))
            if (platform::unicode::isValidUtf8(message)) return std::move(message);
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvel::sync_model
