#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The points of an activation save at which a fault injector is consulted,
// in declaration order. Each travels as its own name.
//
// Within one save they come in this order: afterStateFileSynced, then (first
// slotted write only) afterSlottedMarkerFileSynced and
// afterSlottedMarkerDirectorySynced, then afterStateRenamed,
// afterSlottedStateDirectorySyncedBeforeLegacyUnlink, then (legacy cleanup
// only) afterLegacyStateUnlinked and afterLegacyStateRemovalSynced, and last
// afterDirectorySynced.
enum class TrustedUnifiedActivationFailpoint {
    // "SLOTTED" renamed onto its name from a synced pending leaf; the root
    // entry is not yet synced.
    afterSlottedMarkerFileSynced,
    // The root was synced after "SLOTTED" was published.
    afterSlottedMarkerDirectorySynced,
    // The pending state leaf was written and synced and the selection refreshed.
    afterStateFileSynced,
    // The pending leaf was renamed (exclusively or by swap) onto its slot.
    afterStateRenamed,
    // The root was synced after the rename and any displaced predecessor was
    // removed, before the legacy "STATE" cleanup.
    afterSlottedStateDirectorySyncedBeforeLegacyUnlink,
    // The last directory seam of a save, after any legacy cleanup.
    afterDirectorySynced,
    // The quarantined legacy "STATE" was unlinked.
    afterLegacyStateUnlinked,
    // The root was synced after that unlink.
    afterLegacyStateRemovalSynced,
};

inline constexpr std::array<TrustedUnifiedActivationFailpoint, 8> allTrustedUnifiedActivationFailpoints{
    TrustedUnifiedActivationFailpoint::afterSlottedMarkerFileSynced,
    TrustedUnifiedActivationFailpoint::afterSlottedMarkerDirectorySynced,
    TrustedUnifiedActivationFailpoint::afterStateFileSynced,
    TrustedUnifiedActivationFailpoint::afterStateRenamed,
    TrustedUnifiedActivationFailpoint::afterSlottedStateDirectorySyncedBeforeLegacyUnlink,
    TrustedUnifiedActivationFailpoint::afterDirectorySynced,
    TrustedUnifiedActivationFailpoint::afterLegacyStateUnlinked,
    TrustedUnifiedActivationFailpoint::afterLegacyStateRemovalSynced,
};

template <typename E>
    requires std::same_as<E, TrustedUnifiedActivationFailpoint>
constexpr const std::array<TrustedUnifiedActivationFailpoint, 8>& allCases() noexcept {
    return allTrustedUnifiedActivationFailpoints;
}

// The raw value: the case name.
std::string_view text(TrustedUnifiedActivationFailpoint failpoint) noexcept;
// The case whose name is exactly `raw`, letter case included; nothing otherwise.
std::optional<TrustedUnifiedActivationFailpoint> parseTrustedUnifiedActivationFailpoint(std::string_view raw) noexcept;

// A fault injector: returns, or throws to stop the operation at once as a
// crash at that point would.
using TrustedUnifiedActivationFaultInjector = std::function<void(TrustedUnifiedActivationFailpoint)>;

// The injector bootstrap and reconciliation pass: it never fails.
const TrustedUnifiedActivationFaultInjector& neutralTrustedUnifiedActivationFaultInjector();

// A failpoint encodes and decodes as its name; any other text is refused.
template <>
struct TrustedUnifiedEnumText<TrustedUnifiedActivationFailpoint> {
    static std::string_view text(TrustedUnifiedActivationFailpoint failpoint) {
        return trusted_core_service::text(failpoint);
    }
    static std::optional<TrustedUnifiedActivationFailpoint> parse(std::string_view raw) {
        return parseTrustedUnifiedActivationFailpoint(raw);
    }
    static constexpr std::string_view expected = "an activation failpoint name";
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedActivationFailpoint>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedUnifiedActivationFailpoint> {};
