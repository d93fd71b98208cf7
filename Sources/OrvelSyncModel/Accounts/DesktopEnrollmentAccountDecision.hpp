#pragma once

#include <string>
#include <string_view>

namespace orvel::sync_model {

// What the enrolment account guard decides about a sign-in. Only
// `allowInitial` and `allowSameAccount` let the application write the
// credentials file; every other case changes nothing.
class DesktopEnrollmentAccountDecision {
public:
    enum class Case {
        refuseDifferentAccount,                  // bound to another, verified account (`current`)
        allowInitial,                            // first enrolment: no credentials, no marker, clean drive
        allowSameAccount,                        // the account this Mac is already bound to
        refuseUnverifiedIncomingCredential,      // the new credential could not be verified
        refuseIncomingCredentialMismatch,        // the callback names another account than its token's
        refuseUnverifiedExistingCredential,      // an existing binding whose account was not verified
        refuseExistingCredentialBindingMismatch, // the marker disagrees with the current credentials
        refuseUnboundBackingRoot,                // first enrolment over a drive holding other data
    };

    static DesktopEnrollmentAccountDecision refuseDifferentAccount(std::string current);
    static DesktopEnrollmentAccountDecision of(Case c);  // any case but `refuseDifferentAccount`

    Case decisionCase() const noexcept { return case_; }
    // The verified account of `refuseDifferentAccount`; empty for the others.
    const std::string& current() const noexcept { return current_; }
    bool allowsEnrolment() const noexcept { return case_ == Case::allowInitial || case_ == Case::allowSameAccount; }
    // The case name, for the one log line of a refusal.
    std::string_view name() const noexcept;

    friend bool operator==(const DesktopEnrollmentAccountDecision&, const DesktopEnrollmentAccountDecision&) = default;

private:
    DesktopEnrollmentAccountDecision(Case c, std::string current) : case_(c), current_(std::move(current)) {}
    Case case_;
    std::string current_;
};

}  // namespace orvel::sync_model
