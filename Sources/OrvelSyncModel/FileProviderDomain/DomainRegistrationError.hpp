#pragma once

#include <stdexcept>
#include <string>

namespace orvel::sync_model {

// Why the registrar did not leave the drive domain registered (or removed).
// The description names the product (Brand::productName, read when the text
// is built); what() is the description as of the throw.
class DomainRegistrationError : public std::runtime_error {
public:
    enum class Case { queryFailed, addFailed, removeFailed, invalidTransitionReservation };

    static DomainRegistrationError queryFailed(std::string detail);
    static DomainRegistrationError addFailed(std::string identifier, std::string reason);
    static DomainRegistrationError removeFailed(std::string detail);
    static DomainRegistrationError invalidTransitionReservation();

    Case errorCase() const noexcept { return case_; }
    // queryFailed and removeFailed: the detail; addFailed: the identifier.
    const std::string& detail() const noexcept { return first_; }
    const std::string& identifier() const noexcept { return first_; }
    // addFailed: the reason.
    const std::string& reason() const noexcept { return second_; }

    // The user-facing text, with the product name as of now.
    std::string description() const;

    friend bool operator==(const DomainRegistrationError& a, const DomainRegistrationError& b) {
        return a.case_ == b.case_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    DomainRegistrationError(Case c, std::string first, std::string second);
    static std::string describe(Case c, const std::string& first, const std::string& second);

    Case case_;
    std::string first_;
    std::string second_;
};

}  // namespace orvel::sync_model
