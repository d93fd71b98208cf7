#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::quillbank {

// Why the worker behind the app-group socket may not (yet) serve a new or
// repaired drive domain. what() is the default text: the case name, then the
// payload in parentheses and double quotes ("timedOut(\"...\")"); a case
// without payload is its name alone.
class IdentityMigrationPreflightError : public std::runtime_error {
public:
    enum class Case { incompatibleRuntime, invalidManagedRoot, timedOut, noAppGroupSocket };

    // Fixed reasons of timedOut.
    static constexpr std::string_view notReadyReason = "daemon did not become ready";
    static constexpr std::string_view notCompatibleReason = "daemon did not become compatible";
    static constexpr std::string_view deadlineReachedReason = "monotonic preflight deadline reached";

    // `runtime` is the worker's protocol identifier, "/", its helper version.
    static IdentityMigrationPreflightError incompatibleRuntime(std::string runtime);
    // `refusal` is the managed-root admission's text.
    static IdentityMigrationPreflightError invalidManagedRoot(std::string refusal);
    static IdentityMigrationPreflightError timedOut(std::string reason);
    static IdentityMigrationPreflightError noAppGroupSocket();

    Case errorCase() const noexcept { return case_; }
    // The payload; "" for noAppGroupSocket.
    const std::string& payload() const noexcept { return payload_; }
    static std::string_view caseName(Case errorCase) noexcept;
    static std::string description(Case errorCase, const std::string& payload);

    friend bool operator==(const IdentityMigrationPreflightError& a, const IdentityMigrationPreflightError& b) {
        return a.case_ == b.case_ && a.payload_ == b.payload_;
    }

private:
    IdentityMigrationPreflightError(Case errorCase, std::string payload);

    Case case_;
    std::string payload_;
};

// A wait on the worker ended because its task was cancelled (not a time-out).
class DriveWaitCancelled : public std::runtime_error {
public:
    DriveWaitCancelled() : std::runtime_error("cancelled") {}
};

// Whether the worker behind a domain that is kept as registered can go on
// serving it.
enum class RetainedHelperVerdict { compatible, domainAbsent, requiresSafeReplacement };

std::string_view retainedHelperVerdictName(RetainedHelperVerdict verdict) noexcept;

}  // namespace orvel::quillbank
