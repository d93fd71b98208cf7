#pragma once

#include <stdexcept>
#include <string>

namespace orvel::quillbank {

// Why an agent's value cannot be written into a user unit. what() is the
// case's text, ": " and the setting it was meant for.
class UserUnitError : public std::runtime_error {
public:
    enum class Case {
        // A control character (a line feed would end the setting early).
        controlCharacter,
        // Bytes that are not UTF-8 (the service manager ignores such lines).
        invalidEncoding,
        // A value the setting cannot hold as it is: a path that is not
        // absolute, white space at either end of an unquoted value (it would
        // be trimmed), a trailing backslash (it would continue the line), an
        // environment name that is not a name, a socket name the service
        // manager refuses, a label that is no unit name.
        unrepresentable,
    };

    UserUnitError(Case errorCase, std::string setting);

    Case errorCase() const noexcept { return case_; }
    const std::string& setting() const noexcept { return setting_; }
    static const char* text(Case errorCase) noexcept;

private:
    Case case_;
    std::string setting_;
};

}  // namespace orvel::quillbank
