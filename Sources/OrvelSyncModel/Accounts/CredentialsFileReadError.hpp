#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Why the credentials file could not be read. what() is the case name.
class CredentialsFileReadError : public std::runtime_error {
public:
    enum class Case { symbolicLink, notRegularFile, tooLarge, unreadable, invalidUtf8 };

    explicit CredentialsFileReadError(Case errorCase);

    Case errorCase() const noexcept { return case_; }
    static std::string_view caseName(Case errorCase) noexcept;

private:
    Case case_;
};

}  // namespace orvel::sync_model
