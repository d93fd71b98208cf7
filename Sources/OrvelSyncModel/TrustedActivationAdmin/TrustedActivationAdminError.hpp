#pragma once

#include <stdexcept>
#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminFailpoint.hpp"

namespace orvel::sync_model {

// The one error of every activation-administration operation. The four cases
// with a text carry their whole message; the others describe themselves by a
// fixed text. Equality compares the case and the payload.
class TrustedActivationAdminError : public std::runtime_error {
public:
    enum class Case {
        invalidAdmission,
        commandFailed,
        simulatedCrash,
        rollbackFailed,
        poisoned,
        executorDisabled,
        lockUnavailable,
    };

    static TrustedActivationAdminError invalidAdmission(std::string text) {
        return {Case::invalidAdmission, std::move(text), {}};
    }
    static TrustedActivationAdminError commandFailed(std::string text) {
        return {Case::commandFailed, std::move(text), {}};
    }
    static TrustedActivationAdminError simulatedCrash(TrustedActivationAdminFailpoint point) {
        return {Case::simulatedCrash, {}, point};
    }
    static TrustedActivationAdminError rollbackFailed(std::string text) {
        return {Case::rollbackFailed, std::move(text), {}};
    }
    static TrustedActivationAdminError poisoned(std::string text) { return {Case::poisoned, std::move(text), {}}; }
    static TrustedActivationAdminError executorDisabled() { return {Case::executorDisabled, {}, {}}; }
    static TrustedActivationAdminError lockUnavailable() { return {Case::lockUnavailable, {}, {}}; }

    Case errorCase() const noexcept { return case_; }
    // The payload of the four text cases; empty for the others.
    const std::string& text() const noexcept { return text_; }
    // The payload of `simulatedCrash`; `beforeAdmission` for the others.
    TrustedActivationAdminFailpoint failpoint() const noexcept { return failpoint_; }

    friend bool operator==(const TrustedActivationAdminError& a, const TrustedActivationAdminError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.failpoint_ == b.failpoint_;
    }

private:
    TrustedActivationAdminError(Case c, std::string text, TrustedActivationAdminFailpoint point);

    Case case_;
    std::string text_;
    TrustedActivationAdminFailpoint failpoint_;
};

}  // namespace orvel::sync_model
