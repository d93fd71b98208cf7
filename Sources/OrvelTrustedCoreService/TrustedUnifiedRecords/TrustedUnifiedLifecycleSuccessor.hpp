/*
 * Carries one mount or lease change as a plain record and gives its kind a text form. The record
 * names its members in `unifiedFields()`, and the enum specialisation below supplies the text for
 * `kind`; both serve the shared coding header. Nothing here ties the optional fields to the kind,
 * so a value can be built with any combination of them.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One change a decision makes to a mount or to a lease of a mount. Which of
// the optional fields a kind carries is the store's check of the decision.
struct TrustedUnifiedLifecycleSuccessor {
    // The order matters: `TrustedUnifiedEnumText` below uses an enumerator's value as an index
    // into its names, so a new kind goes in the same place in both lists.
    enum class Kind { mount, rebind, acquire, renew, release, detach, close, revoke };

    Kind kind = Kind::mount;
    std::string mountID;
    std::string mountIncarnationID;
    std::optional<std::string> peerSessionBindingHash;
    std::optional<std::string> previousPeerSessionBindingHash;  // rebind: the binding replaced
    std::optional<std::string> recoveryIdentityHash;            // mount
    std::optional<std::string> rebindCapability;                // mount
    std::optional<std::string> leaseID;                         // lease changes
    std::optional<std::int64_t> leaseExpiresAtMilliseconds;     // acquire and renew
    std::optional<bool> readOnly;                               // mount; absent counts as false

    static constexpr auto unifiedFields() {
        using S = TrustedUnifiedLifecycleSuccessor;
        return std::tuple{
            unifiedField("kind", &S::kind),
            unifiedField("mountID", &S::mountID),
            unifiedField("mountIncarnationID", &S::mountIncarnationID),
            unifiedField("peerSessionBindingHash", &S::peerSessionBindingHash),
            unifiedField("previousPeerSessionBindingHash", &S::previousPeerSessionBindingHash),
            unifiedField("recoveryIdentityHash", &S::recoveryIdentityHash),
            unifiedField("rebindCapability", &S::rebindCapability),
            unifiedField("leaseID", &S::leaseID),
            unifiedField("leaseExpiresAtMilliseconds", &S::leaseExpiresAtMilliseconds),
            unifiedField("readOnly", &S::readOnly),
        };
    }
    // Compares members, not meaning: an absent `readOnly` and one set to false are unequal here,
    // although absent counts as false.
    friend bool operator==(const TrustedUnifiedLifecycleSuccessor&, const TrustedUnifiedLifecycleSuccessor&) = default;
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedLifecycleSuccessor::Kind> {
    using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
    static constexpr std::array<std::string_view, 8> names{"mount",   "rebind", "acquire", "renew",
                                                           "release", "detach", "close",   "revoke"};
    // `Kind::renew` has the value 3 and so gives names[3], "renew". The index is not checked, so
    // the argument must be one of the eight enumerators.
    static std::string_view text(Kind kind) { return names[static_cast<std::size_t>(kind)]; }
    static std::optional<Kind> parse(std::string_view raw) { return parseUnifiedEnumeration<Kind>(names, raw); }
    static constexpr std::string_view expected = "a lifecycle kind";
};

}  // namespace orvel::trusted_core_service
