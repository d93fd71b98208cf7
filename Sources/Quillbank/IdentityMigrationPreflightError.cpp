/*
 * Builds the exception that carries a preflight failure as a case plus payload, and turns cases
 * and verdicts into fixed names. The static factories feed the private constructor, which derives
 * the what() text once, so that text, the case and the payload agree for the life of the object.
 */
#include "Quillbank/IdentityMigrationPreflightError.hpp"

namespace orvel::quillbank {

// The base class is initialised before the members, so the text is built from `payload` while it
// is still intact; only afterwards is it moved into `payload_`.
IdentityMigrationPreflightError::IdentityMigrationPreflightError(Case errorCase, std::string payload)
    : std::runtime_error(description(errorCase, payload)), case_(errorCase), payload_(std::move(payload)) {}

IdentityMigrationPreflightError IdentityMigrationPreflightError::incompatibleRuntime(std::string runtime) {
    return IdentityMigrationPreflightError(Case::incompatibleRuntime, std::move(runtime));
}
IdentityMigrationPreflightError IdentityMigrationPreflightError::invalidManagedRoot(std::string refusal) {
    return IdentityMigrationPreflightError(Case::invalidManagedRoot, std::move(refusal));
}
IdentityMigrationPreflightError IdentityMigrationPreflightError::timedOut(std::string reason) {
    return IdentityMigrationPreflightError(Case::timedOut, std::move(reason));
}
IdentityMigrationPreflightError IdentityMigrationPreflightError::noAppGroupSocket() {
    return IdentityMigrationPreflightError(Case::noAppGroupSocket, {});
}

std::string_view IdentityMigrationPreflightError::caseName(Case errorCase) noexcept {
    switch (errorCase) {
        case Case::incompatibleRuntime: return "incompatibleRuntime";
        case Case::invalidManagedRoot: return "invalidManagedRoot";
        case Case::timedOut: return "timedOut";
        case Case::noAppGroupSocket: return "noAppGroupSocket";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

std::string IdentityMigrationPreflightError::description(Case errorCase, const std::string& payload) {
    std::string text(caseName(errorCase));
    // Without this return the text would end in an empty pair of quotes. Other payloads go in
    // verbatim, quotes unescaped: timedOut with payload x reads timedOut("x").
    if (errorCase == Case::noAppGroupSocket) return text;
    return text + "(\"" + payload + "\")";
}

std::string_view retainedHelperVerdictName(RetainedHelperVerdict verdict) noexcept {
    switch (verdict) {
        case RetainedHelperVerdict::compatible: return "compatible";
        case RetainedHelperVerdict::domainAbsent: return "domainAbsent";
        case RetainedHelperVerdict::requiresSafeReplacement: return "requiresSafeReplacement";
    }
    return "unknown";
}

}  // namespace orvel::quillbank
