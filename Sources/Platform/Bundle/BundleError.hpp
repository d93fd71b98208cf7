#pragma once

#include <stdexcept>
#include <string>

namespace orvel::platform::bundle {

// A bundle information or entitlement file that could not be read.
class BundleError : public std::runtime_error {
public:
    enum class Case {
        unreadable,  // the file is missing or cannot be read
        malformed,   // the file is not one strict JSON object
    };

    BundleError(Case c, const std::string& detail) : std::runtime_error(text(c) + (": " + detail)), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    static std::string text(Case c) {
        return c == Case::unreadable ? "bundle-file-unreadable" : "bundle-file-malformed";
    }

private:
    Case case_;
};

}  // namespace orvel::platform::bundle
