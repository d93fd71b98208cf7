#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::sync_model {
namespace {

using platform::settings::SettingValue;

// The stored arming time in whole milliseconds since 1970. A number that
// lies outside the clock's range counts as an arming time no age can reach.
struct ArmingTime {
    std::optional<std::int64_t> millis;
};

std::optional<ArmingTime> armingTimeOf(const std::optional<SettingValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
        if (*integer > INT64_MAX / 1000 || *integer < INT64_MIN / 1000) return ArmingTime{};
        return ArmingTime{*integer * 1000};
    }
    if (const auto* seconds = std::get_if<double>(&*value)) {
        const double millis = *seconds * 1000.0;
        // Arming times are written from whole milliseconds; rounding gives
        // them back exactly, so an age of exactly `maxAge` is not lost to
        // the double's rounding.
        if (!std::isfinite(millis) || std::fabs(millis) >= 9.0e18) return ArmingTime{};
        return ArmingTime{std::llround(millis)};
    }
    return std::nullopt;
}

}  // namespace

std::string DesktopEnrollPending::arm(platform::settings::SettingsStore& defaults,
                                      const platform::system::Clock& clock, platform::crypto::RandomSource& random) {
    const std::string nonce = platform::encoding::hexLower(random.bytes(32));
    // The nonce goes first: should the second write fail, an earlier nonce
    // never stands beside a fresh arming time. On failure both are cleared
    // as far as the store allows, and the error goes to the caller.
    try {
        defaults.setString(nonceKey, nonce);
        defaults.set(defaultsKey, SettingValue{static_cast<double>(clock.wallMillis()) / 1000.0});
    } catch (const platform::settings::SettingsError&) {
        try {
            defaults.remove(nonceKey);
            defaults.remove(defaultsKey);
        } catch (const platform::settings::SettingsError&) {
        }
        throw;
    }
    return nonce;
}

bool DesktopEnrollPending::consume(std::string_view state, platform::settings::SettingsStore& defaults,
                                   const platform::system::Clock& clock, double maxAgeSeconds) {
    std::optional<ArmingTime> armedAt;
    std::optional<std::string> nonce;
    try {
        armedAt = armingTimeOf(defaults.value(defaultsKey));
        nonce = defaults.string(nonceKey);
    } catch (const platform::settings::SettingsError&) {
        // Still clear what can be cleared below; an unreadable store never
        // yields an accepted sign-in.
        armedAt.reset();
        nonce.reset();
    }
    try {
        defaults.remove(defaultsKey);
        defaults.remove(nonceKey);
    } catch (const platform::settings::SettingsError&) {
        return false;
    }

    if (!armedAt || !armedAt->millis) return false;
    const std::int64_t now = clock.wallMillis();
    // An arming time in the future fails; otherwise the difference fits an
    // unsigned 64-bit number whatever the two values are.
    if (now < *armedAt->millis) return false;
    const std::uint64_t ageMillis = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*armedAt->millis);
    const double age = static_cast<double>(ageMillis) / 1000.0;
    if (!(age <= maxAgeSeconds)) return false;
    if (!nonce) return false;
    if (!DesktopEnrollCallback::isValidState(*nonce) || !DesktopEnrollCallback::isValidState(state)) return false;
    return *nonce == state;
}

}  // namespace orvel::sync_model
