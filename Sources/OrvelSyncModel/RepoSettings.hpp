/*
 * Holds a project's reported settings as a plain comparable value and converts the encryption tier
 * to and from its text form.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync_model {

// A project's settings as the worker reports them.
struct RepoSettings {
    enum class EncryptionTier { plaintext, ciphertext };

    bool watching = false;
    EncryptionTier encryptionTier = EncryptionTier::plaintext;
    std::vector<std::string> watchedDirs;

    bool operator==(const RepoSettings&) const = default;
};

// Every tier other than plaintext comes out as "ciphertext", so a new enumerator needs its own
// branch here and in encryptionTierFromRaw.
constexpr std::string_view rawValue(RepoSettings::EncryptionTier t) noexcept {
    return t == RepoSettings::EncryptionTier::plaintext ? "plaintext" : "ciphertext";
}
// The match is exact, case included: "Plaintext" gives nullopt.
constexpr std::optional<RepoSettings::EncryptionTier> encryptionTierFromRaw(std::string_view raw) noexcept {
    if (raw == "plaintext") return RepoSettings::EncryptionTier::plaintext;
    if (raw == "ciphertext") return RepoSettings::EncryptionTier::ciphertext;
    return std::nullopt;
}

}  // namespace orvel::sync_model
