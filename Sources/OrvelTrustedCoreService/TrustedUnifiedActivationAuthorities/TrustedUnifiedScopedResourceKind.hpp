#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The kinds of resource the registry binds to an active authority and
// epoch. Each travels as its raw value, which is also the prefix of the
// resource's key ("mount:m1"); any other text, letter case included, is
// refused.
enum class TrustedUnifiedScopedResourceKind {
    mount,
    lease,
    openPin,
    replay,
    releaseFence,
};

inline constexpr std::array<TrustedUnifiedScopedResourceKind, 5> allTrustedUnifiedScopedResourceKinds{
    TrustedUnifiedScopedResourceKind::mount,   TrustedUnifiedScopedResourceKind::lease,
    TrustedUnifiedScopedResourceKind::openPin, TrustedUnifiedScopedResourceKind::replay,
    TrustedUnifiedScopedResourceKind::releaseFence,
};

// "mount", "lease", "openPin", "replay", "releaseFence".
std::string_view text(TrustedUnifiedScopedResourceKind kind) noexcept;
// The kind whose raw value is exactly `raw`; nothing otherwise.
std::optional<TrustedUnifiedScopedResourceKind> parseTrustedUnifiedScopedResourceKind(std::string_view raw) noexcept;

template <>
struct TrustedUnifiedEnumText<TrustedUnifiedScopedResourceKind> {
    static std::string_view text(TrustedUnifiedScopedResourceKind kind) { return trusted_core_service::text(kind); }
    static std::optional<TrustedUnifiedScopedResourceKind> parse(std::string_view raw) {
        return parseTrustedUnifiedScopedResourceKind(raw);
    }
    static constexpr std::string_view expected = "\"mount\", \"lease\", \"openPin\", \"replay\" or \"releaseFence\"";
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedUnifiedScopedResourceKind>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<
          orvel::trusted_core_service::TrustedUnifiedScopedResourceKind> {};
