/*
 * Converts four enums to their text values and back, with one constant table per enum as the
 * single source for both directions. The public functions only pick the table; three templates do
 * the work, so the enums share the same matching and the same error wording. Decoding from JSON
 * reuses the plain text lookup and adds an error that lists the accepted texts.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementEnums.hpp"

#include <array>
#include <string>
#include <utility>

namespace orvel::sync_model {

namespace {

// N is written by hand at each table and must match its rows. With fewer rows than N the rest
// would be value-initialised to an empty text, which valueOf would then accept as a match.
template <typename Enum, std::size_t N>
using TextTable = std::array<std::pair<Enum, std::string_view>, N>;

// These texts go into the encoded records, so changing one makes records written earlier with the
// old text undecodable.
constexpr TextTable<TrustedServicePeerProcessState, 4> processStateTexts{{
    {TrustedServicePeerProcessState::aliveExact, "alive-exact"},
    {TrustedServicePeerProcessState::gone, "gone"},
    {TrustedServicePeerProcessState::identityMismatch, "identity-mismatch"},
    {TrustedServicePeerProcessState::ambiguous, "ambiguous"},
}};
constexpr TextTable<TrustedServiceReplacementIntentPhase, 3> phaseTexts{{
    {TrustedServiceReplacementIntentPhase::prepared, "prepared"},
    {TrustedServiceReplacementIntentPhase::registerArmed, "register-armed"},
    {TrustedServiceReplacementIntentPhase::completed, "completed"},
}};
constexpr TextTable<TrustedServiceRegistrationOperation, 2> operationTexts{{
    {TrustedServiceRegistrationOperation::initialRegistration, "initial-registration"},
    {TrustedServiceRegistrationOperation::replaceExisting, "replace-existing"},
}};
// The underscore belongs to the C++ name only; the text is plain "register".
constexpr TextTable<TrustedServiceExternalEffect, 2> effectTexts{{
    {TrustedServiceExternalEffect::unregister, "unregister"},
    {TrustedServiceExternalEffect::register_, "register"},
}};

template <typename Enum, std::size_t N>
std::string_view textOf(const TextTable<Enum, N>& table, Enum value) noexcept {
    for (const auto& [entry, text] : table) {
        if (entry == value) return text;
    }
    // Reached only for a value that has no row, such as one cast from an integer outside the enum.
    // The first row's text is returned so that the function can stay noexcept.
    return table[0].second;
}

template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const TextTable<Enum, N>& table, std::string_view text) noexcept {
    for (const auto& [entry, entryText] : table) {
        // The whole text is compared exactly, so "Gone" or "gone " with a trailing space finds no
        // row.
        if (entryText == text) return entry;
    }
    return std::nullopt;
}

template <typename Enum, std::size_t N>
Enum decodeFrom(const TextTable<Enum, N>& table, const platform::json::JsonView& value) {
    const auto decoded = valueOf(table, value.asString());
    if (!decoded) {
        // The list is built from the table only on failure, so it follows the rows by itself. For
        // the operations it reads: expected one of "initial-registration", "replace-existing".
        std::string expected;
        for (const auto& [entry, text] : table) {
            if (!expected.empty()) expected += ", ";
            expected += '"';
            expected += text;
            expected += '"';
        }
        // This call throws, so the dereference below is reached only with a value.
        value.fail(platform::json::JsonError::Case::wrongType, "corrupted data: expected one of " + expected);
    }
    return *decoded;
}

}  // namespace

// The returned views point at string literals in the tables, so they stay valid for the whole run
// of the program.
std::string_view textValue(TrustedServicePeerProcessState value) noexcept { return textOf(processStateTexts, value); }
std::string_view textValue(TrustedServiceReplacementIntentPhase value) noexcept { return textOf(phaseTexts, value); }
std::string_view textValue(TrustedServiceRegistrationOperation value) noexcept { return textOf(operationTexts, value); }
std::string_view textValue(TrustedServiceExternalEffect value) noexcept { return textOf(effectTexts, value); }

// An unknown text is an ordinary result here; the decode functions below are the ones that turn it
// into an error.
std::optional<TrustedServicePeerProcessState> trustedServicePeerProcessState(std::string_view text) noexcept {
    return valueOf(processStateTexts, text);
}
std::optional<TrustedServiceReplacementIntentPhase> trustedServiceReplacementIntentPhase(
    std::string_view text) noexcept {
    return valueOf(phaseTexts, text);
}
std::optional<TrustedServiceRegistrationOperation> trustedServiceRegistrationOperation(std::string_view text) noexcept {
    return valueOf(operationTexts, text);
}
std::optional<TrustedServiceExternalEffect> trustedServiceExternalEffect(std::string_view text) noexcept {
    return valueOf(effectTexts, text);
}

TrustedServicePeerProcessState decodeTrustedServicePeerProcessState(const platform::json::JsonView& value) {
    return decodeFrom(processStateTexts, value);
}
TrustedServiceReplacementIntentPhase decodeTrustedServiceReplacementIntentPhase(const platform::json::JsonView& value) {
    return decodeFrom(phaseTexts, value);
}
TrustedServiceRegistrationOperation decodeTrustedServiceRegistrationOperation(const platform::json::JsonView& value) {
    return decodeFrom(operationTexts, value);
}
TrustedServiceExternalEffect decodeTrustedServiceExternalEffect(const platform::json::JsonView& value) {
    return decodeFrom(effectTexts, value);
}

}  // namespace orvel::sync_model
