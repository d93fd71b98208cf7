#include "Platform/ServiceManagement/SystemctlServiceManagement.hpp"

#include <algorithm>
#include <array>

namespace orvel::platform::service_management {

namespace {

using Raw = LoginItemStatusRawValue;

struct IsEnabledWord {
    std::string_view word;
    std::int64_t status;
};

constexpr std::array<IsEnabledWord, 13> isEnabledWords = {{
    {"enabled", Raw::enabled},
    {"enabled-runtime", Raw::enabled},
    {"static", Raw::enabled},
    {"indirect", Raw::enabled},
    {"alias", Raw::enabled},
    {"generated", Raw::enabled},
    {"transient", Raw::enabled},
    {"disabled", Raw::notRegistered},
    {"linked", Raw::notRegistered},
    {"linked-runtime", Raw::notRegistered},
    {"masked", Raw::requiresApproval},
    {"masked-runtime", Raw::requiresApproval},
    {"not-found", Raw::notFound},
}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first line of `text` without surrounding blanks.
std::string_view firstWord(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isUnitNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '@' || c == '-';
}

}  // namespace

std::string SystemctlServiceManagement::unitName(const std::filesystem::path& plist) {
    std::string label = plist.filename().string();
    constexpr std::string_view suffix = ".plist";
    if (label.ends_with(suffix)) label.resize(label.size() - suffix.size());
    if (label.empty() || label.front() == '-' || label == "." || label == ".." ||
        !std::all_of(label.begin(), label.end(), isUnitNameCharacter))
        return {};
    return label + ".service";
}

std::int64_t SystemctlServiceManagement::statusFromIsEnabled(const SystemctlResult& result, std::string_view unit) {
    if (!result.completed) return Raw::unrecognized;
    const auto word = firstWord(result.standardOutput);
    if (word.empty()) {
        // Only a complaint about this unit says it is missing: the same
        // words about the bus ("Failed to connect to bus: No such file or
        // directory" when the user manager is not running) leave the status
        // unknown.
        const auto& err = result.standardError;
        const bool aboutUnit = !unit.empty() && err.find(unit) != std::string::npos;
        if (aboutUnit && (err.find("not found") != std::string::npos || err.find("No such file") != std::string::npos))
            return Raw::notFound;
        return Raw::unrecognized;
    }
    for (const auto& entry : isEnabledWords) {
        if (entry.word == word) return entry.status;
    }
    return Raw::unrecognized;
}

std::int64_t SystemctlServiceManagement::legacyLoginItemStatus(const std::filesystem::path& plist) {
    const auto unit = unitName(plist);
    if (unit.empty()) return Raw::notFound;
    return statusFromIsEnabled(runner_.run({"--user", "is-enabled", unit}), unit);
}

bool SystemctlServiceManagement::openLoginItemsSettings() { return false; }

}  // namespace orvel::platform::service_management
