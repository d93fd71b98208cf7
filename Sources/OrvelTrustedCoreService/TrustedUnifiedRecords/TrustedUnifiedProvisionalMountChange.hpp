/*
 * Describes one step in the life of a provisional mount and gives the step's kind a text form. One
 * record shape serves all three kinds, with the identifiers, capabilities, lease and expiry side
 * by side; which of them matter for a kind is not decided here. The tuple names the members for
 * the coding, and the specialisation below spells `kind`.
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

// One change a decision makes to a provisional (cartridge) mount: prepared,
// then committed into a mount with its lease, or aborted.
struct TrustedUnifiedProvisionalMountChange {
    enum class Kind { prepare, commit, abort };

    Kind kind = Kind::prepare;
    // No field is optional: one left unset is an empty string, 0 or false, which cannot be told
    // from a value set to that.
    std::string provisionalID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string recoveryIdentityHash;
    std::string peerSessionBindingHash;
    std::string commitCapability;
    std::string abortCapability;
    std::string leaseID;
    std::int64_t expiresAtMilliseconds = 0;
    bool readOnly = false;

    static constexpr auto unifiedFields() {
        using C = TrustedUnifiedProvisionalMountChange;
        return std::tuple{
            unifiedField("kind", &C::kind),
            unifiedField("provisionalID", &C::provisionalID),
            unifiedField("mountID", &C::mountID),
            unifiedField("mountIncarnationID", &C::mountIncarnationID),
            unifiedField("recoveryIdentityHash", &C::recoveryIdentityHash),
            unifiedField("peerSessionBindingHash", &C::peerSessionBindingHash),
            unifiedField("commitCapability", &C::commitCapability),
            unifiedField("abortCapability", &C::abortCapability),
            unifiedField("leaseID", &C::leaseID),
            unifiedField("expiresAtMilliseconds", &C::expiresAtMilliseconds),
            unifiedField("readOnly", &C::readOnly),
        };
    }
    friend bool operator==(const TrustedUnifiedProvisionalMountChange&,
                           const TrustedUnifiedProvisionalMountChange&) = default;
};

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedProvisionalMountChange::Kind> {
    using Kind = TrustedUnifiedProvisionalMountChange::Kind;
    static constexpr std::array<std::string_view, 3> names{"prepare", "commit", "abort"};
    // Takes the enumerator's value as the index, so `commit`, value 1, gives names[1], "commit". A
    // fourth kind needs a fourth name in the same place and a larger array size.
    static std::string_view text(Kind kind) { return names[static_cast<std::size_t>(kind)]; }
    static std::optional<Kind> parse(std::string_view raw) { return parseUnifiedEnumeration<Kind>(names, raw); }
    static constexpr std::string_view expected = "\"prepare\", \"commit\" or \"abort\"";
};

}  // namespace orvel::trusted_core_service
