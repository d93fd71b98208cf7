#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistrationState.hpp"

namespace orvel::sync_model {

// What the host shows of the privileged services: one of the four
// registration states, or the description of the last failed registration
// request. Equality compares the case and, for `failed`, the text. Not coded.
class TrustedServiceHostState {
public:
    enum class Case { failed, enabled, notFound, notRegistered, requiresApproval };

    // The longest description a `failed` state carries, in user-perceived
    // characters.
    static constexpr std::size_t maximumFailureCharacters = 512;

    // Keeps at most the first 512 user-perceived characters of `message`
    // (ill-formed UTF-8 is first repaired).
    static TrustedServiceHostState failed(std::string message);
    static TrustedServiceHostState enabled() { return TrustedServiceHostState(Case::enabled, {}); }
    static TrustedServiceHostState notFound() { return TrustedServiceHostState(Case::notFound, {}); }
    static TrustedServiceHostState notRegistered() { return TrustedServiceHostState(Case::notRegistered, {}); }
    static TrustedServiceHostState requiresApproval() { return TrustedServiceHostState(Case::requiresApproval, {}); }
    // The host state of the same name as `state`.
    static TrustedServiceHostState of(TrustedServiceRegistrationState state);

    Case hostCase() const noexcept { return case_; }
    // The description of `failed`; empty for the other cases.
    const std::string& message() const noexcept { return message_; }

    // The registration state of the same name; none for `failed`.
    std::optional<TrustedServiceRegistrationState> registrationState() const noexcept;

    // Combines this state with `probe`, a state observed later by a status
    // read. A plain state gives `probe` as it is (none without a probe). A
    // `failed` state gives `probe` when it is enabled or requiresApproval,
    // and otherwise stays itself.
    std::optional<TrustedServiceHostState> reconcilingPassiveProbe(
        const std::optional<TrustedServiceHostState>& probe) const;

    friend bool operator==(const TrustedServiceHostState&, const TrustedServiceHostState&) = default;

private:
    TrustedServiceHostState(Case c, std::string message) : case_(c), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace orvel::sync_model
