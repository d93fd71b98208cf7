#pragma once

#include <functional>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"
#include "orvel-trusted-core/TrustedRootDaemonBuildReceiptError.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptProjection.hpp"

namespace orvel::orvel_trusted_core {

// Proves that the bytes of an installed-state receipt are exactly the
// canonical encoding of a well-formed receipt (keys sorted, no white space,
// "/" unescaped, absent optionals omitted), that it describes the expected
// application, and that its optional release-transition evidence is complete
// and self-consistent; then yields the projection the build identity checks.
struct TrustedRootDaemonInstalledReceiptValidator {
    TrustedRootDaemonInstalledReceiptValidator() = delete;

    static constexpr std::string_view kind = "trusted-installed-artifact-v2";
    static constexpr std::string_view fsKitIdentitySuffix = ".TrustedFSKit";

    using BeforeProjection = std::function<void()>;

    // Every refusal is TrustedRootDaemonBuildReceiptError::invalid. Once
    // every check has passed, `beforeProjection` runs; what it throws leaves
    // unchanged.
    static TrustedRootDaemonInstalledReceiptProjection validate(platform::crypto::ByteView bytes,
                                                                std::string_view expectedTeamIdentifier,
                                                                std::string_view expectedBundleIdentifier,
                                                                std::string_view expectedDestinationPath,
                                                                std::string_view helperIdentifierPrefix,
                                                                const BeforeProjection& beforeProjection = {});
};

}  // namespace orvel::orvel_trusted_core
