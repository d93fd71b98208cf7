#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::sync_model {

// The credentials file "coordinator.env" in the application's support folder:
// LF-separated UTF-8 lines (`CoordinatorEnvLine`) holding the coordinator's
// base address, its bearer token and the account this Mac is bound to. The
// token is a credential: nothing here logs it.
struct CoordinatorEnvFile {
    CoordinatorEnvFile() = delete;

    static constexpr std::string_view urlKey = "ORVEL_COORDINATOR_URL";
    static constexpr std::string_view tokenKey = "ORVEL_COORDINATOR_TOKEN";
    static constexpr std::string_view accountKey = "ORVEL_ACCOUNT_ID";
    // Below the home folder.
    static constexpr std::string_view relativePath = "Library/Application Support/Quillbank/coordinator.env";

    // The new file text after an accepted sign-in: every line of `existing`
    // that is no assignment of the three managed keys, unchanged and in
    // order (one trailing empty line dropped), then "ORVEL_COORDINATOR_URL=",
    // "ORVEL_COORDINATOR_TOKEN=" and "ORVEL_ACCOUNT_ID=" lines with the
    // callback's values, and one final LF. The values are written as they
    // are: a parsed callback holds no blank, line break or control character.
    static std::string render(const std::optional<std::string_view>& existing, const DesktopEnrollCallback& enroll);

    // The account marker: the value of the first "ORVEL_ACCOUNT_ID"
    // assignment when it is a valid account identifier; nothing otherwise
    // (later assignments are never consulted) and for no text.
    static std::optional<std::string> persistedAccountID(const std::optional<std::string_view>& text);

    // The value of the first assignment of `key`, or nothing when the text
    // assigns it nowhere. The reader every user of the file shares.
    static std::optional<std::string> firstAssignment(std::string_view text, std::string_view key);

    // The most the file may hold; a longer one is not read.
    static constexpr std::size_t maxTextBytes = 64 * 1024;

    // The whole file as text; nothing when it is missing. The file itself
    // must not be a symbolic link (opened without following one). Throws
    // CredentialsFileReadError when it is a link, not a regular file, longer
    // than maxTextBytes, unreadable or not well-formed UTF-8.
    static std::optional<std::string> readTextChecked(const std::filesystem::path& file);
    // The same, with nothing for every error too. Never throws.
    static std::optional<std::string> readText(const std::filesystem::path& file);

    // <home>/Library/Application Support/Quillbank/coordinator.env
    static std::filesystem::path defaultFile(const platform::system::SystemRoots& roots);
};

}  // namespace orvel::sync_model
