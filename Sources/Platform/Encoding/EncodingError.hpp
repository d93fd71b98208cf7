#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::encoding {

class EncodingError : public std::runtime_error {
public:
    enum class Case {
        invalidHex,     // odd length or a character outside the accepted alphabet
        invalidBase64,  // bad alphabet, padding, length or non-zero trailing bits
    };
    EncodingError(Case c, const std::string& detail);
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

}  // namespace orvel::platform::encoding
