#pragma once

#include <stdexcept>
#include <string_view>

namespace orvel::trusted_ipc {

// Why a cartridge header or descriptor was refused. The text is the case name.
class TrustedCartridgeError : public std::runtime_error {
public:
    enum class Case {
        notBlockResource,
        invalidGeometry,
        shortRead,
        badMagic,
        unsupportedVersion,
        invalidUUID,
        invalidNamespace,
        invalidView,
        checksumMismatch,
    };

    explicit TrustedCartridgeError(Case c);

    Case errorCase() const noexcept { return case_; }
    static std::string_view text(Case c) noexcept;

    friend bool operator==(const TrustedCartridgeError& a, const TrustedCartridgeError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

}  // namespace orvel::trusted_ipc
