#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedScopedResourceKind.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The record of one registry operation: returned to the caller and kept in
// the state under its operation identifier for idempotent replay. Only the
// registry builds one; which optional fields are present depends on the
// action. An absent optional is left out of the JSON; on reading, a missing
// key and a null both read as absent (so a stored null fails the store's
// canonical re-encoding check). Keys on disk: `accountID`, `action`,
// `activationEpoch`, `activeAuthorityID`, `authorityReceiptHash`,
// `checkoutID`, `operationID`, `previousAuthorityID`, `resourceID`,
// `resourceKind`, `revision`.
struct TrustedUnifiedAuthorityRegistryReceipt {
    // What the operation did; each travels as its case name, and any other
    // text, letter case included, is refused. `recovered` describes the
    // current state of a coordinate and is never stored.
    enum class Action {
        registered,
        switchStaged,
        switchCommitted,
        switchAborted,
        resourceBound,
        resourceRetired,
        recovered,
    };

    std::string operationID;
    Action action = Action::registered;
    std::optional<std::string> accountID;
    std::optional<std::string> checkoutID;
    std::optional<std::string> previousAuthorityID;  // held the coordinate or resource before
    std::optional<std::string> activeAuthorityID;    // active (or holding the resource) after
    std::optional<std::int64_t> activationEpoch;     // goes with `activeAuthorityID`
    std::optional<TrustedUnifiedScopedResourceKind> resourceKind;
    std::optional<std::string> resourceID;
    std::int64_t revision = 0;         // the state revision this receipt created
    std::string authorityReceiptHash;  // this receipt's link in the hash chain

    static auto unifiedFields() {
        using R = TrustedUnifiedAuthorityRegistryReceipt;
        return std::tuple{
            unifiedField("operationID", &R::operationID),
            unifiedField("action", &R::action),
            unifiedField("accountID", &R::accountID),
            unifiedField("checkoutID", &R::checkoutID),
            unifiedField("previousAuthorityID", &R::previousAuthorityID),
            unifiedField("activeAuthorityID", &R::activeAuthorityID),
            unifiedField("activationEpoch", &R::activationEpoch),
            unifiedField("resourceKind", &R::resourceKind),
            unifiedField("resourceID", &R::resourceID),
            unifiedField("revision", &R::revision),
            unifiedField("authorityReceiptHash", &R::authorityReceiptHash),
        };
    }

    friend bool operator==(const TrustedUnifiedAuthorityRegistryReceipt&,
                           const TrustedUnifiedAuthorityRegistryReceipt&) = default;
};

inline constexpr std::array<TrustedUnifiedAuthorityRegistryReceipt::Action, 7>
    allTrustedUnifiedAuthorityRegistryReceiptActions{
        TrustedUnifiedAuthorityRegistryReceipt::Action::registered,
        TrustedUnifiedAuthorityRegistryReceipt::Action::switchStaged,
        TrustedUnifiedAuthorityRegistryReceipt::Action::switchCommitted,
        TrustedUnifiedAuthorityRegistryReceipt::Action::switchAborted,
        TrustedUnifiedAuthorityRegistryReceipt::Action::resourceBound,
        TrustedUnifiedAuthorityRegistryReceipt::Action::resourceRetired,
        TrustedUnifiedAuthorityRegistryReceipt::Action::recovered,
    };

// The raw value: the case name.
std::string_view text(TrustedUnifiedAuthorityRegistryReceipt::Action action) noexcept;
// The action whose name is exactly `raw`, letter case included; nothing otherwise.
std::optional<TrustedUnifiedAuthorityRegistryReceipt::Action> parseTrustedUnifiedAuthorityRegistryReceiptAction(
    std::string_view raw) noexcept;

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedAuthorityRegistryReceipt::Action> {
    using Action = TrustedUnifiedAuthorityRegistryReceipt::Action;
    static std::string_view text(Action action) { return trusted_core_service::text(action); }
    static std::optional<Action> parse(std::string_view raw) {
        return parseTrustedUnifiedAuthorityRegistryReceiptAction(raw);
    }
    static constexpr std::string_view expected = "a registry receipt action";
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedAuthorityRegistryReceipt::Action>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedUnifiedAuthorityRegistryReceipt::Action> {};
