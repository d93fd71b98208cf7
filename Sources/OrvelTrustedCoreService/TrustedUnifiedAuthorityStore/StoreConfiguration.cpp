/*
 * Builds the production configuration and checks any configuration against fixed limits and a
 * minimum host system version. The version floor is applied in two forms, to parsed text in
 * versionAtLeast154 and to numeric fields in validateConfiguration, and both go through
 * atLeastFloor so that they cannot drift apart.
 */
#include <charconv>
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

// Both ends are allowed: 2 and 2048 pass, 1 and 2049 are refused.
constexpr std::int64_t kMinimumCheckpointInterval = 2;
constexpr std::int64_t kMaximumCheckpointInterval = 2048;
constexpr std::int64_t kFloorMajor = 15;
constexpr std::int64_t kFloorMinor = 4;

// The minor number counts only when the major equals the floor: 15.4 and 16.0 pass, 15.3 does not.
bool atLeastFloor(std::int64_t major, std::int64_t minor) noexcept {
    return major > kFloorMajor || (major == kFloorMajor && minor >= kFloorMinor);
}

// A canonical decimal piece: digits only, no leading zero except "0" itself.
bool canonicalDecimal(std::string_view piece) noexcept {
    if (piece.empty() || (piece.size() > 1 && piece.front() == '0')) return false;
    for (const char c : piece) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

TrustedUnifiedAuthorityConfiguration TrustedUnifiedAuthorityConfiguration::production(
    std::string mountAdapterCodeIdentity, platform::system::OperatingSystemVersion hostOperatingSystemVersion,
    const std::filesystem::path& systemRoot) {
    // relative_path drops the leading slash; joining an absolute path would discard `systemRoot`
    // altogether. With a root of /r, the logical path /a/b becomes /r/a/b.
    const auto below = [&](const std::filesystem::path& logical) {
        return (systemRoot / logical.relative_path()).lexically_normal();
    };
    TrustedUnifiedAuthorityConfiguration configuration;
    configuration.rootURL = TrustedUnifiedAuthorityFormat::productionRoot();
    configuration.expectedOwnerID = 0;
    configuration.createIfMissing = true;
    configuration.requireProductionRoot = true;
    configuration.checkpointInterval = 128;
    // Seven days: 7 x 24 x 3600 x 1000.
    configuration.replayRetentionMilliseconds = 604800000;
    configuration.mountAdapterCodeIdentity = std::move(mountAdapterCodeIdentity);
    configuration.hostOperatingSystemVersion = hostOperatingSystemVersion;
    configuration.legacyLifecycleRoot = below(TrustedUnifiedAuthorityFormat::legacyLifecycleRoot());
    configuration.legacyViewRoot = below(TrustedUnifiedAuthorityFormat::legacyViewRoot());
    configuration.systemRoot = systemRoot;
    return configuration;
}

bool TrustedUnifiedAuthorityStore::versionAtLeast154(std::string_view version) noexcept {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        pieces.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        if (pieces.size() == 3) return false;  // a fourth piece follows
        start = dot + 1;
    }
    if (pieces.size() < 2) return false;
    std::int64_t numbers[2] = {0, 0};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!canonicalDecimal(pieces[i])) return false;
        // The third piece is checked for its form but never converted, so its size does not
        // matter. A major or minor too large for 64 bits makes from_chars fail and the version is
        // refused.
        if (i < 2) {
            const auto [end, error] = std::from_chars(pieces[i].data(), pieces[i].data() + pieces[i].size(), numbers[i]);
            if (error != std::errc() || end != pieces[i].data() + pieces[i].size()) return false;
        }
    }
    return atLeastFloor(numbers[0], numbers[1]);
}

// Returns normally only if every check passes. The checks run in order, so a configuration with
// several problems reports the first one: limits, enrollment, adapter identity, then host version.
void TrustedUnifiedAuthorityStore::validateConfiguration(
    const TrustedUnifiedAuthorityConfiguration& configuration,
    const std::optional<TrustedUnifiedEnrollment>& bootstrapEnrollment) {
    const bool intervalInRange = configuration.checkpointInterval >= kMinimumCheckpointInterval &&
                                 configuration.checkpointInterval <= kMaximumCheckpointInterval;
    const bool retentionInRange =
        configuration.replayRetentionMilliseconds >= TrustedUnifiedAuthorityFormat::minimumReplayRetentionMilliseconds &&
        configuration.replayRetentionMilliseconds <= TrustedUnifiedAuthorityFormat::maximumReplayRetentionMilliseconds;
    if (!intervalInRange || !retentionInRange) throw TrustedUnifiedAuthorityError::limitExceeded("configuration");

    validateEnrollmentIfPresent(bootstrapEnrollment);

    trusted_ipc::TrustedXPCWireValidation::identifier(configuration.mountAdapterCodeIdentity,
                                                      "mountAdapterCodeIdentity");

    const auto& host = configuration.hostOperatingSystemVersion;
    // Tested separately because atLeastFloor ignores the minor under a higher major: 16 with a
    // minor of -1 would otherwise pass.
    const bool nonNegative = host.majorVersion >= 0 && host.minorVersion >= 0 && host.patchVersion >= 0;
    if (!nonNegative || !atLeastFloor(host.majorVersion, host.minorVersion)) {
        throw TrustedUnifiedAuthorityError::insecureLayout("host operating system floor");
    }
}

}  // namespace orvel::trusted_core_service
