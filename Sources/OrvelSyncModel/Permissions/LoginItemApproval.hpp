#pragma once

#include <cstdint>

namespace orvel::sync_model {

// The approval state of the sync agent's login item. Equality compares the
// case and, for `unknown`, the raw value.
class LoginItemApproval {
public:
    enum class Case { notInstalled, notRegistered, enabled, requiresApproval, notFound, unknown };

    // The agent's property list does not exist (set by the application; never
    // produced from a status value).
    static LoginItemApproval notInstalled() { return LoginItemApproval(Case::notInstalled, 0); }
    static LoginItemApproval notRegistered() { return LoginItemApproval(Case::notRegistered, 0); }
    static LoginItemApproval enabled() { return LoginItemApproval(Case::enabled, 0); }
    static LoginItemApproval requiresApproval() { return LoginItemApproval(Case::requiresApproval, 0); }
    static LoginItemApproval notFound() { return LoginItemApproval(Case::notFound, 0); }
    static LoginItemApproval unknown(std::int64_t rawValue) { return LoginItemApproval(Case::unknown, rawValue); }

    // The service management's status raw value: 0 not registered, 1 enabled,
    // 2 requires approval, 3 not found, anything else (negative values
    // included) unknown with that value. Never fails.
    static LoginItemApproval fromSmStatusRawValue(std::int64_t smStatusRawValue);

    Case approvalCase() const noexcept { return case_; }
    // The payload of `unknown`; 0 for the other cases.
    std::int64_t rawValue() const noexcept { return rawValue_; }

    friend bool operator==(const LoginItemApproval&, const LoginItemApproval&) = default;

private:
    LoginItemApproval(Case c, std::int64_t rawValue) : case_(c), rawValue_(rawValue) {}

    Case case_;
    std::int64_t rawValue_;
};

}  // namespace orvel::sync_model
