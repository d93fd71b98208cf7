/*
 * Gives each error case a fixed sentence, which the constructor also passes to std::runtime_error,
 * so what() and text() agree.
 */
#include "Platform/Qr/QrError.hpp"

namespace orvel::platform::qr {

QrError::QrError(Case c) : std::runtime_error(text(c)), case_(c) {}

const char* QrError::text(Case c) noexcept {
    switch (c) {
    case Case::emptyData: return "There is no data to put in a QR code.";
    case Case::dataTooLong: return "The data is too long for a QR code.";
    case Case::encodingFailed: return "The QR code could not be made.";
    case Case::invalidLayout: return "The QR code's quiet zone is out of range.";
    case Case::scannerFailed: return "The image could not be scanned for QR codes.";
    }
    // Reached only for a number outside the enumerators; without a default label, compilers can
    // warn about an unhandled case.
    return "The QR code could not be handled.";
}

}  // namespace orvel::platform::qr
