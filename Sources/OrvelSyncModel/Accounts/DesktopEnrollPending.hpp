#pragma once

#include <string>
#include <string_view>

#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {

// The one pending desktop sign-in, kept in the user defaults as the arming
// time and the nonce the sign-in page must send back as its state. Idle:
// neither key is set; armed: both are. `consume` always returns it to idle,
// so a pending sign-in can be tried exactly once.
struct DesktopEnrollPending {
    DesktopEnrollPending() = delete;

    // The arming time, a double of seconds since 1970.
    static constexpr std::string_view defaultsKey = "orvel.desktopEnroll.armedAt";
    // The nonce, a text.
    static constexpr std::string_view nonceKey = "orvel.desktopEnroll.nonce";
    // Longest time from arming to consuming, in seconds: 15 minutes.
    static constexpr double maxAge = 900;

    // Arms a sign-in at the clock's wall time and returns its nonce: 32 bytes
    // from `random` as 64 lowercase hexadecimal digits. Arming again replaces
    // both values, so only the newest nonce can be consumed. Throws the
    // store's `SettingsError` when it cannot keep the values (the sign-in
    // must then not be started) and the source's error when it has no bytes.
    static std::string arm(platform::settings::SettingsStore& defaults, const platform::system::Clock& clock,
                           platform::crypto::RandomSource& random);

    // Removes the pending sign-in, then returns true only when it was armed
    // no more than `maxAgeSeconds` before the clock's wall time (and not
    // after it) and its nonce equals `state` exactly, both valid states.
    // Never throws: a store that cannot be read or cleared gives false, so a
    // sign-in that might stay behind is never accepted.
    static bool consume(std::string_view state, platform::settings::SettingsStore& defaults,
                        const platform::system::Clock& clock, double maxAgeSeconds = maxAge);
};

}  // namespace orvel::sync_model
