#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvel::platform::qr {

// The modules of one QR code: a square of side x side modules, dark or light,
// rows from top to bottom. Made by libqrencode from bytes in 8-bit mode at
// error correction level M, in the smallest version that holds them. The
// matrix has no quiet zone around it: the renderer adds one on request.
class QrCode {
public:
    // Throws QrError(emptyData) for no bytes, QrError(dataTooLong) when the bytes do not fit in version 40,
    // QrError(encodingFailed) when the encoder fails otherwise.
    static QrCode encode(std::span<const std::uint8_t> data);

    int version() const noexcept { return version_; }
    int side() const noexcept { return side_; }
    // Outside the matrix a module counts as light (the quiet zone's colour).
    bool isDark(int x, int y) const noexcept;

    bool operator==(const QrCode&) const = default;

private:
    QrCode(int version, int side, std::vector<bool> dark)
        : version_(version), side_(side), dark_(std::move(dark)) {}

    int version_;
    int side_;
    std::vector<bool> dark_;  // side x side, row by row
};

}  // namespace orvel::platform::qr
