/*
 * Compares texts by canonical equivalence, with shortcuts that spare plain ASCII the
 * normalisation; equality and ordering rest on the same key, so they agree on which texts are one.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTextEquivalence.hpp"

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace {

bool compatibilityTextIsAscii(std::string_view text) noexcept {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string TrustedCompatibilityTextEquivalence::key(std::string_view text) {
    if (compatibilityTextIsAscii(text) || !platform::unicode::isValidUtf8(text)) return std::string(text);
    return platform::unicode::toNFC(text);
}

bool TrustedCompatibilityTextEquivalence::equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // NFC leaves ASCII unchanged, so two ASCII texts with different bytes can't be equivalent.
    if (compatibilityTextIsAscii(a) && compatibilityTextIsAscii(b)) return false;
    return key(a) == key(b);
}

bool TrustedCompatibilityTextEquivalence::Less::operator()(std::string_view a, std::string_view b) const {
    // Gives the answer the keys would give, as an ASCII text is its own key; the order stays
    // consistent when ASCII and other texts share a map.
    if (compatibilityTextIsAscii(a) && compatibilityTextIsAscii(b)) return a < b;
    return key(a) < key(b);
}

}  // namespace orvel::trusted_core_service
