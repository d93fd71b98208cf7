/*
 * Builds the refusal's what() text from its case: a fixed sentence for the signature and window
 * cases, the caller's own text for the others.
 */
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"

namespace orvel::sync_model {
namespace {

std::string describe(TrustedActivationReceiptError::Case c, const std::string& text) {
    using Case = TrustedActivationReceiptError::Case;
    switch (c) {
        case Case::invalid:
        case Case::bindingMismatch: return text;
        case Case::signatureInvalid: return "activation authority signature is invalid";
        case Case::expired: return "activation authorization has expired";
        case Case::notYetValid: return "activation authorization is not yet valid";
    }
    return text;
}

}  // namespace

// The base is initialised before the members, so describe reads `text` before std::move takes it.
TrustedActivationReceiptError::TrustedActivationReceiptError(Case c, std::string text)
    : std::runtime_error(describe(c, text)), case_(c), text_(std::move(text)) {}

}  // namespace orvel::sync_model
