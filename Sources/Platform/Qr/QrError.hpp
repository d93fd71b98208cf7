#pragma once

#include <stdexcept>

namespace orvel::platform::qr {

// A QR code that cannot be made, drawn or read as asked.
class QrError : public std::runtime_error {
public:
    enum class Case {
        emptyData,       // no bytes to encode
        dataTooLong,     // more bytes than the largest code holds at this error correction level
        encodingFailed,  // the encoder failed for another reason (out of memory)
        invalidLayout,   // a quiet zone outside 0 ... QrRenderer::maxQuietZone
        scannerFailed,   // the reader could not be set up or could not scan the image
    };
    explicit QrError(Case c);
    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

private:
    Case case_;
};

}  // namespace orvel::platform::qr
