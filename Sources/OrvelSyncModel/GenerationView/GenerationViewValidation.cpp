/*
 * Checks the identity and the items of a generation view and throws at the first broken rule.
 * There is one error case for identities and one for items, so a caller learns which kind was bad
 * but not which rule. Both validators only read their arguments and return quietly when all rules
 * hold. Texts are compared through generationTextEqual, digests pass through isGenerationHex64 and
 * file names through isValidFilename.
 */
#include "OrvelSyncModel/GenerationView/GenerationViewValidation.hpp"

#include <algorithm>

#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewText.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Its scalars are exactly those of its canonical composition. ASCII text is
// its own NFC form.
bool isAlreadyNFC(std::string_view text) { return isAsciiText(text) || platform::unicode::isNFC(text); }

bool isValidFilename(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
    // view would end before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return isAlreadyNFC(name);
}

[[noreturn]] void failItem() {
    throw GenerationFileProviderViewError(GenerationFileProviderViewError::Case::invalidItem);
}

}  // namespace

bool isAsciiText(std::string_view text) {
    // The cast matters where char is signed: byte 0xC3 would be -61 there and pass as less than
    // 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isGenerationHex64(std::string_view text) { return text.size() == 64 && isHexDigits(text); }

void validateIdentity(const GenerationViewIdentity& identity) {
    const auto& overlay = identity.overlay;
    // Zero is accepted for epoch and operation count, so an overlay without operations passes.
    const bool valid = !identity.checkoutID.empty() && !overlay.overlayID.empty() &&
                       generationTextEqual(overlay.baseGenerationID, identity.generationID) && overlay.epoch >= 0 &&
                       overlay.operationCount >= 0 && isGenerationHex64(identity.viewHash) &&
                       isGenerationHex64(identity.generationID) && isGenerationHex64(overlay.baseGenerationID) &&
                       isGenerationHex64(overlay.digest);
    if (!valid) throw GenerationFileProviderViewError(GenerationFileProviderViewError::Case::invalidIdentity);
}

void validateItem(const GenerationViewItem& item, const std::optional<std::string>& logicalID,
                  const std::optional<std::string>& parentLogicalID) {
    if (item.logicalID.empty() || hasNul(item.logicalID)) failItem();
    if (item.parentLogicalID.empty() || hasNul(item.parentLogicalID)) failItem();
    if (!isValidFilename(item.filename)) failItem();
    // An absent expected identifier skips only this comparison; the item's own identifier has
    // already passed the checks above.
    if (logicalID && !generationTextEqual(item.logicalID, *logicalID)) failItem();
    if (parentLogicalID && !generationTextEqual(item.parentLogicalID, *parentLogicalID)) failItem();
    if (item.size < 0 || item.itemVersion.empty()) failItem();
    if (item.isDirectory) {
        // The optional is tested, not its text, so even an empty digest string makes a directory
        // invalid.
        if (item.contentDigest || item.size != 0) failItem();
    } else if (!item.contentDigest || !isGenerationHex64(*item.contentDigest)) {
        // Size plays no part here: a file of 0 bytes needs a digest too.
        failItem();
    }
}

}  // namespace orvel::sync_model
