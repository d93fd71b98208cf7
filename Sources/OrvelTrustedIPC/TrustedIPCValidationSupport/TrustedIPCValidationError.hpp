#pragma once

#include <stdexcept>

namespace orvel::trusted_ipc {

// The one-case error of canonical JSON, key reading and requirement texts.
class TrustedIPCValidationError : public std::runtime_error {
public:
    enum class Case { malformed };

    explicit TrustedIPCValidationError(Case c = Case::malformed) : std::runtime_error("malformed"), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const TrustedIPCValidationError& a, const TrustedIPCValidationError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::trusted_ipc
