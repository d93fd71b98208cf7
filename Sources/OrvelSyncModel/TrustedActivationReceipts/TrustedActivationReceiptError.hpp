#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// The one refusal of both receipt verifiers and of both legacy evidence
// checks. The two cases with a text describe themselves by it; the others
// have fixed texts. Equality compares the case and the text.
class TrustedActivationReceiptError : public std::runtime_error {
public:
    enum class Case { invalid, bindingMismatch, signatureInvalid, expired, notYetValid };

    static TrustedActivationReceiptError invalid(std::string text) { return {Case::invalid, std::move(text)}; }
    static TrustedActivationReceiptError bindingMismatch(std::string text) {
        return {Case::bindingMismatch, std::move(text)};
    }
    static TrustedActivationReceiptError signatureInvalid() { return {Case::signatureInvalid, {}}; }
    static TrustedActivationReceiptError expired() { return {Case::expired, {}}; }
    static TrustedActivationReceiptError notYetValid() { return {Case::notYetValid, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The payload of `invalid` and `bindingMismatch`; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // The payload text, or the fixed text of a case without one.
    std::string description() const { return what(); }

    friend bool operator==(const TrustedActivationReceiptError& a, const TrustedActivationReceiptError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    TrustedActivationReceiptError(Case c, std::string text);

    Case case_;
    std::string text_;
};

}  // namespace orvel::sync_model
