#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace orvel::orvel_trusted_core {

// The one refusal of the installed-state receipt's reader and validator: an
// unreadable, malformed or mismatching receipt. It carries no cause; any two
// values are equal.
class TrustedRootDaemonBuildReceiptError : public std::runtime_error {
public:
    enum class Case { invalid };

    static TrustedRootDaemonBuildReceiptError invalid() { return TrustedRootDaemonBuildReceiptError(); }

    Case errorCase() const noexcept { return Case::invalid; }
    static const char* caseName(Case) noexcept { return "invalid"; }

    friend bool operator==(const TrustedRootDaemonBuildReceiptError&, const TrustedRootDaemonBuildReceiptError&) noexcept {
        return true;
    }

private:
    TrustedRootDaemonBuildReceiptError() : std::runtime_error("invalid") {}
};

}  // namespace orvel::orvel_trusted_core

// One value, so one hash.
template <>
struct std::hash<orvel::orvel_trusted_core::TrustedRootDaemonBuildReceiptError> {
    std::size_t operator()(const orvel::orvel_trusted_core::TrustedRootDaemonBuildReceiptError&) const noexcept {
        return 0;
    }
};
