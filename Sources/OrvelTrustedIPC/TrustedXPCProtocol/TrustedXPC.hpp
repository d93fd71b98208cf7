#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <array>

// The build sets the team (CMake cache variable ORVEL_TRUSTED_TEAM_IDENTIFIER,
// "5RVD8K2LQT" unless configured otherwise).
#ifndef ORVEL_TRUSTED_TEAM_IDENTIFIER
#error "ORVEL_TRUSTED_TEAM_IDENTIFIER is set by the build of OrvelTrustedIPC"
#endif

namespace orvel::trusted_ipc {

// Protocol constants shared by the trusted core and its peers.
struct TrustedXPC {
    static constexpr std::int64_t protocolVersion = 2;
    static constexpr std::int64_t nonceBytes = 32;
    static constexpr std::int64_t maximumIdentifierBytes = 255;
    static constexpr std::int64_t maximumBuildBytes = 128;
    static constexpr std::int64_t maximumMessageBytes = 16384;
    static constexpr std::int64_t maximumLeaseMilliseconds = 300000;
    // The code-signing team every requirement names: ten upper-case letters
    // and digits, set at build time.
    static constexpr std::string_view teamIdentifier = ORVEL_TRUSTED_TEAM_IDENTIFIER;
    static constexpr std::string_view helperBundleIdentifier = "com.vorne.orvel.trusted-core";
    static constexpr std::string_view mountAdapterBundleIdentifier = "com.vorne.orvel.TrustedFSKit";
    static constexpr std::string_view hostControlBundleIdentifier = "com.vorne.orvel";
    static constexpr std::string_view syncAgentBundleIdentifier = "com.vorne.orvel.TrustedSyncAgent";
    static constexpr std::string_view mountMachService = "com.vorne.orvel.trusted-core.mount";
    static constexpr std::string_view controlMachService = "com.vorne.orvel.trusted-core.control";
    static constexpr std::string_view syncAgentMachService = "com.vorne.orvel.trusted-core.sync-agent";
};

constexpr bool isTeamIdentifier(std::string_view text) noexcept {
    if (text.size() != 10) return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

static_assert(isTeamIdentifier(TrustedXPC::teamIdentifier),
              "the team identifier has ten upper-case letters and digits");

// The three peer roles; the wire text is what crosses the wire.
enum class TrustedXPCRole { mountAdapter, hostControl, syncAgent };

inline constexpr std::array<TrustedXPCRole, 3> allTrustedXPCRoles{
    TrustedXPCRole::mountAdapter, TrustedXPCRole::hostControl, TrustedXPCRole::syncAgent};

constexpr std::string_view wireText(TrustedXPCRole role) noexcept {
    switch (role) {
        case TrustedXPCRole::mountAdapter: return "mount-adapter";
        case TrustedXPCRole::hostControl: return "host-control";
        case TrustedXPCRole::syncAgent: return "sync-agent";
    }
    return "";
}

inline std::optional<TrustedXPCRole> parseTrustedXPCRole(std::string_view text) noexcept {
    for (TrustedXPCRole role : allTrustedXPCRoles) {
        if (wireText(role) == text) return role;
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_ipc
