/*
 * Carries a failure case and passes its user-facing wording to std::runtime_error, so what() and
 * text() agree; a value outside the enumerators gets the general sentence.
 */
#include "OrvelSyncModel/Recovery/RecoveryKitPDFError.hpp"

namespace orvel::sync_model {

RecoveryKitPDFError::RecoveryKitPDFError(Case c) : std::runtime_error(text(c)), case_(c) {}

const char* RecoveryKitPDFError::text(Case c) noexcept {
    switch (c) {
    case Case::unreadable: return "The recovery kit PDF could not be set up.";
    case Case::qrFailed: return "The recovery kit's QR code could not be made.";
    }
    return "The recovery kit PDF could not be made.";
}

}  // namespace orvel::sync_model
