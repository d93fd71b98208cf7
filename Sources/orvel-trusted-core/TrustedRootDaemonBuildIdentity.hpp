#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/CodeSigning/CodeIdentity.hpp"
#include "orvel-trusted-core/TrustedRootDaemonMachine.hpp"

namespace orvel::orvel_trusted_core {

// The one failure of the daemon's build identity. It carries no cause; any
// two values are equal.
class TrustedRootDaemonBuildIdentityError : public std::runtime_error {
public:
    enum class Case { unavailable };

    static TrustedRootDaemonBuildIdentityError unavailable() { return TrustedRootDaemonBuildIdentityError(); }

    Case errorCase() const noexcept { return Case::unavailable; }
    static const char* caseName(Case) noexcept { return "unavailable"; }

    friend bool operator==(const TrustedRootDaemonBuildIdentityError&, const TrustedRootDaemonBuildIdentityError&) noexcept {
        return true;
    }

private:
    TrustedRootDaemonBuildIdentityError() : std::runtime_error("unavailable") {}
};

// Proves, before any protected store is opened, which build this daemon is:
// it runs as root, the sealed installed-state receipt is in place and valid,
// the running code carries the signing identifier derived from the
// receipt's build under the product team's Developer ID requirement, and the
// receipt's record of the daemon's executable names the running code's
// code-directory hash. Only then is the receipt's build the service build.
struct TrustedRootDaemonBuildIdentity {
    TrustedRootDaemonBuildIdentity() = delete;

    static constexpr std::string_view expectedBundleIdentifier = "com.vorne.orvel";
    static constexpr std::string_view expectedDestinationPath = "/Applications/Quillbank.app";
    static constexpr std::string_view helperIdentifierPrefix = "com.vorne.orvel.trusted-core.build.";
    // The code-directory hash a receipt records is this many leading bytes
    // of the executable's code hash.
    static constexpr std::size_t codeDirectoryHashBytes = 20;

    // The requirement the daemon's own code must satisfy: an Apple-anchored
    // Developer ID Application signature of the product team with exactly
    // `identifier`.
    static std::string requirement(std::string_view identifier);
    // The prefix followed by the lowercase hexadecimal SHA-256 of `build`.
    static std::string expectedIdentifier(std::string_view build);

    // The service build text; throws TrustedRootDaemonBuildIdentityError.
    // On this machine, with the platform's code identity.
    static std::string production();
    // On an injected machine and code identity.
    static std::string production(const TrustedRootDaemonMachine& machine, platform::code_signing::CodeIdentity& code);
};

}  // namespace orvel::orvel_trusted_core

// One value, so one hash.
template <>
struct std::hash<orvel::orvel_trusted_core::TrustedRootDaemonBuildIdentityError> {
    std::size_t operator()(const orvel::orvel_trusted_core::TrustedRootDaemonBuildIdentityError&) const noexcept {
        return 0;
    }
};
