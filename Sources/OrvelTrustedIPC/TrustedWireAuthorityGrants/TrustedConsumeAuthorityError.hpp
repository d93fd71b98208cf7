#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc {

// Refusals of operations that need an operated authority (or a durability)
// this process does not carry. The text names the operation and its subject,
// as "releaseCompletion(<operation>)". Equal when case and text are equal.
class TrustedConsumeAuthorityError : public std::runtime_error {
public:
    enum class Case {
        durabilityInsufficient,
        operatedAuthorityUnavailable,
    };

    TrustedConsumeAuthorityError(Case c, std::string text);

    static TrustedConsumeAuthorityError durabilityInsufficient(std::string text) {
        return {Case::durabilityInsufficient, std::move(text)};
    }
    static TrustedConsumeAuthorityError operatedAuthorityUnavailable(std::string text) {
        return {Case::operatedAuthorityUnavailable, std::move(text)};
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    static std::string_view caseName(Case c) noexcept;

    friend bool operator==(const TrustedConsumeAuthorityError& a, const TrustedConsumeAuthorityError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    Case case_;
    std::string text_;
};

}  // namespace orvel::trusted_ipc
