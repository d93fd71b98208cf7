#include "Platform/Qr/QrCode.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "Platform/Qr/QrError.hpp"

namespace orvel::platform::qr {

namespace {

struct QrcodeFree {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

}  // namespace

QrCode QrCode::encode(std::span<const std::uint8_t> data) {
    // The largest code (version 40, level M) holds 2331 bytes; a longer input
    // is refused before its length reaches the encoder's int.
    constexpr std::size_t longestData = 2331;
    if (data.empty()) throw QrError(QrError::Case::emptyData);
    if (data.size() > longestData) throw QrError(QrError::Case::dataTooLong);
    errno = 0;
    // Version 0 lets the encoder pick the smallest version that holds the data.
    std::unique_ptr<QRcode, QrcodeFree> code(
        QRcode_encodeData(static_cast<int>(data.size()), data.data(), 0, QR_ECLEVEL_M));
    if (!code) {
        if (errno == ERANGE) throw QrError(QrError::Case::dataTooLong);
        throw QrError(QrError::Case::encodingFailed);
    }
    const int side = code->width;
    if (side < 21 || side > 177 || !code->data) throw QrError(QrError::Case::encodingFailed);
    std::vector<bool> dark(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    // Bit 0 of each encoder byte is the module's colour (1 dark); the other
    // bits describe how the module was placed.
    for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = (code->data[i] & 1) != 0;
    return QrCode(code->version, side, std::move(dark));
}

bool QrCode::isDark(int x, int y) const noexcept {
    if (x < 0 || y < 0 || x >= side_ || y >= side_) return false;
    return dark_[static_cast<std::size_t>(y) * static_cast<std::size_t>(side_) + static_cast<std::size_t>(x)];
}

}  // namespace orvel::platform::qr
