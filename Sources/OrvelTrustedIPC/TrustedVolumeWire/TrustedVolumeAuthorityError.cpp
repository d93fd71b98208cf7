/*
 * Maps the authority's failure cases to fixed texts and back, and carries an error through JSON
 * under its text. One table serves both directions: text indexes it by case and fromText searches
 * it, so the message, toJson and fromJson all rest on its order.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"

#include <array>
#include <string>

namespace orvel::trusted_ipc {

namespace {
// Must follow the order of Case, because the position is the case's numeric value: unavailable is
// 0, busy is 13, ioFailure is 20. Leaving out a text would still compile and leave an empty last
// entry.
constexpr std::array<std::string_view, TrustedVolumeAuthorityError::caseCount> texts{
    "unavailable",   "unauthenticated", "permissionDenied",   "noEntry",
    "alreadyExists", "notDirectory",    "isDirectory",        "directoryNotEmpty",
    "invalidArgument", "fileTooLarge",  "nameTooLong",        "noSpace",
    "readOnly",      "busy",            "staleLease",         "revoked",
    "badFileDescriptor", "invalidDirectoryCookie", "integrityFailure", "unsupported",
    "ioFailure"};
}  // namespace

TrustedVolumeAuthorityError::TrustedVolumeAuthorityError(Case c) : std::runtime_error(std::string(text(c))), case_(c) {}

// Indexes without a range check, so c must be a declared case.
std::string_view TrustedVolumeAuthorityError::text(Case c) noexcept { return texts[static_cast<std::size_t>(c)]; }

std::optional<TrustedVolumeAuthorityError::Case> TrustedVolumeAuthorityError::fromText(std::string_view value) noexcept {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == value) return static_cast<Case>(i);
    }
    return std::nullopt;
}

nlohmann::json TrustedVolumeAuthorityError::toJson() const {
    return nlohmann::json{{std::string(text(case_)), nlohmann::json::object()}};
}

TrustedVolumeAuthorityError TrustedVolumeAuthorityError::fromJson(const platform::json::JsonView& view) {
    if (!view.isObject()) view.fail(platform::json::JsonError::Case::wrongType, "expected an object");
    std::optional<Case> found;
    std::string foundKey;
    std::size_t known = 0;
    for (const auto& key : view.keys()) {
        if (const auto c = fromText(key)) {
            ++known;
            found = c;
            foundKey = key;
        }
    }
    // Counting all matches tells the cases apart: {"busy":{},"revoked":{}} gives 2 and
    // {"other":{}} gives 0, both refused, while {"busy":{},"other":{}} gives 1 and goes on.
    if (known != 1) {
        view.fail(platform::json::JsonError::Case::wrongType, std::string(wrongKeyCountDescription));
    }
    const auto member = view.at(foundKey);
    if (!member.isObject()) member.fail(platform::json::JsonError::Case::wrongType, "expected an object");
    return TrustedVolumeAuthorityError(*found);
}

}  // namespace orvel::trusted_ipc
