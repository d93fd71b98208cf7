// The coordinate and resource keys of the registry state's maps.

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedActivationError.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

// The count in decimal, ":", the text.
void appendCountedRegistryText(std::string& key, std::string_view value, const char* field) {
    // Checked before anything is appended, so a refused text leaves the key as it was. The error
    // names the field that the caller passed in.
    if (!platform::unicode::isValidUtf8(value)) throw TrustedUnifiedActivationError::invalidRequest(field);
    // Counts graphemes and not bytes: "é" becomes "1:é".
    key += std::to_string(platform::unicode::graphemeCount(value));
    key += ':';
    key += value;
}

}  // namespace

// The counts keep different pairs apart: ("ab", "c") gives "2:ab1:c", while ("a", "bc") gives
// "1:a2:bc".
std::string TrustedAuthorityRegistryKeys::coordinate(std::string_view accountID, std::string_view checkoutID) {
    std::string key;
    // Eight extra bytes hold two colons and two counts of up to three digits; longer counts merely
    // make the string grow.
    key.reserve(accountID.size() + checkoutID.size() + 8);
    appendCountedRegistryText(key, accountID, "accountID");
    appendCountedRegistryText(key, checkoutID, "checkoutID");
    return key;
}

// The resource ID needs no count because it comes last, and no kind name contains a colon, so the
// first colon always ends the kind.
std::string TrustedAuthorityRegistryKeys::resourceKey(TrustedUnifiedScopedResourceKind kind,
                                                      std::string_view resourceID) {
    std::string key(text(kind));
    key += ':';
    key += resourceID;
    return key;
}

}  // namespace orvel::trusted_core_service
