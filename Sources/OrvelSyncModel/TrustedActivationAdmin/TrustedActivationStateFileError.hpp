#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// A refusal of the activation state directory: what it found is not exactly
// as it leaves it (`poisoned`), a system call failed (`commandFailed`), or
// another administrator holds the lock (`lockUnavailable`, no text). The
// journal store passes it on as the administrator's own error of that case.
class TrustedActivationStateFileError : public std::runtime_error {
public:
    enum class Case { poisoned, commandFailed, lockUnavailable };

    static TrustedActivationStateFileError poisoned(std::string text) { return {Case::poisoned, std::move(text)}; }
    static TrustedActivationStateFileError commandFailed(std::string text) {
        return {Case::commandFailed, std::move(text)};
    }
    static TrustedActivationStateFileError lockUnavailable() { return {Case::lockUnavailable, {}}; }

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }

private:
    TrustedActivationStateFileError(Case errorCase, std::string text)
        : std::runtime_error(text.empty() ? std::string("activation lock unavailable") : text),
          case_(errorCase),
          text_(std::move(text)) {}

    Case case_;
    std::string text_;
};

}  // namespace orvel::sync_model
