// Feeds arbitrary text to the identifier tests: stable identifiers (item and
// mount forms), private callback identifiers and the item identifier a
// logical identifier carries. The forms must stay apart, and every valid
// identifier must survive a version receipt round trip.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"

namespace {

using namespace orvel::sync_model;

[[noreturn]] void finding(const char* what, std::string_view text) {
    // The text has no terminating NUL, so its length goes in as the precision, which printf takes
    // as an int. Printing still stops at a NUL inside the input.
    std::fprintf(stderr, "fuzz_drive_identifiers: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// Parentheses give 64 copies of 'a'; braces would make the two-character string "@a".
const std::string kRevision(64, 'a');

}  // namespace

// No flag byte is split off, so a corpus entry is exactly the identifier under test, empty input
// included.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = FileProviderStableIdentifier::isValid(text);
    const bool item = FileProviderStableIdentifier::isItem(text);
    const bool privateID = FileProviderCallbackAliasStore::isPrivateCallbackID(text);
    // One direction only: a valid text that is not an item passes.
    if (item && !valid) finding("an item identifier is not valid", text);
    // With the check above, this also keeps items and callback identifiers apart, since an item
    // must be valid.
    if (privateID && valid) finding("a callback identifier is also a stable identifier", text);
    if (valid && (text.find('\0') != std::string_view::npos)) finding("a valid identifier holds NUL", text);
    // Text that carries no item identifier passes; a carried one is tested itself, as it may
    // differ from the text.
    if (const auto carried = itemIdentifier(text)) {
        if (!FileProviderStableIdentifier::isItem(*carried)) finding("carried identifier is no item", text);
    }
    if (valid) {
        const auto receipt = FileProviderItemIdentityVersion::decodeReceipt(
            FileProviderItemIdentityVersion::encode(text, kRevision));
        // The empty test comes first because the other two dereference the receipt.
        if (!receipt || receipt->logicalID != text || receipt->revision != kRevision) {
            finding("a valid identifier does not survive its receipt", text);
        }
        if (!FileProviderIdentifierText::equal(text, FileProviderIdentifierText::key(text))) {
            finding("an identifier differs from its own key", text);
        }
    }
    return 0;
}
