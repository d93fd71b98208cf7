/*
 * Builds the exception's message from a fixed text per case and the setting's name.
 */
#include "Quillbank/UserUnitError.hpp"

namespace orvel::quillbank {

// The base class is initialised first, so the message copies the setting before it is moved into
// the member.
UserUnitError::UserUnitError(Case errorCase, std::string setting)
    : std::runtime_error(std::string(text(errorCase)) + ": " + setting), case_(errorCase), setting_(std::move(setting)) {}

const char* UserUnitError::text(Case errorCase) noexcept {
    switch (errorCase) {
        case Case::controlCharacter: return "user unit value holds a control character";
        case Case::invalidEncoding: return "user unit value is not UTF-8";
        case Case::unrepresentable: return "user unit value cannot be written as it is";
    }
    return "user unit error";
}

}  // namespace orvel::quillbank
