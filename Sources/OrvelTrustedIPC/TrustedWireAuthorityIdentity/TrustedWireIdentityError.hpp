#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// The error of identity and grant validation: its case, and the text that
// names the field or concept that failed (for example
// "mountID.mountRequestDigest"). Two errors are equal when case and text are.
class TrustedWireIdentityError : public std::runtime_error {
public:
    enum class Case {
        malformedIdentity,
        unboundAuthority,
        replayedNonce,
        staleReceipt,
        unavailableDurableAuthority,
    };

    TrustedWireIdentityError(Case c, std::string text);

    static TrustedWireIdentityError malformedIdentity(std::string text) {
        return {Case::malformedIdentity, std::move(text)};
    }
    static TrustedWireIdentityError unboundAuthority(std::string text) {
        return {Case::unboundAuthority, std::move(text)};
    }
    static TrustedWireIdentityError replayedNonce(std::string text) { return {Case::replayedNonce, std::move(text)}; }
    static TrustedWireIdentityError staleReceipt(std::string text) { return {Case::staleReceipt, std::move(text)}; }
    static TrustedWireIdentityError unavailableDurableAuthority(std::string text) {
        return {Case::unavailableDurableAuthority, std::move(text)};
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    // The case's own name, "malformedIdentity" etc.
    static std::string_view caseName(Case c) noexcept;

    friend bool operator==(const TrustedWireIdentityError& a, const TrustedWireIdentityError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    Case case_;
    std::string text_;
};

}  // namespace orvel::trusted_ipc
