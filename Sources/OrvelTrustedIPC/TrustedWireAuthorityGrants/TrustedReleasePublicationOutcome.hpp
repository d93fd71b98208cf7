/*
 * Lists the possible endings of a release publication and pairs each with its text.
 */
#pragma once

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedRawTextEnumeration.hpp"

namespace orvel::trusted_ipc {

// How a release publication ended.
enum class TrustedReleasePublicationOutcome {
    installedTarget,
    restoredPrevious,
    abandonedBeforeActivation,
};

template <>
struct TrustedRawTextCases<TrustedReleasePublicationOutcome> {
    using E = TrustedReleasePublicationOutcome;
    // The size is written out, so a new enumerator needs both an entry and a larger count; a
    // fourth entry alone would not compile.
    static constexpr std::array<std::pair<E, std::string_view>, 3> cases{{
        {E::installedTarget, "installedTarget"},
        {E::restoredPrevious, "restoredPrevious"},
        {E::abandonedBeforeActivation, "abandonedBeforeActivation"},
    }};
};

}  // namespace orvel::trusted_ipc
