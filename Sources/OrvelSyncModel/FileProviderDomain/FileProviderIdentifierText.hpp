#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// Drive identifiers (and the revisions recorded for them) are texts that
// compare by Unicode canonical equivalence: two spellings whose NFC forms are
// identical name the same item. Texts made only of ASCII characters are their
// own NFC form, so they compare byte for byte without touching ICU.
struct FileProviderIdentifierText {
    FileProviderIdentifierText() = delete;

    // The form under which an identifier is compared and used as a map key:
    // its NFC form. Ill-formed UTF-8 is kept as it is (it equals only itself).
    static std::string key(std::string_view text);

    // Whether two texts are canonically equivalent.
    static bool equal(std::string_view a, std::string_view b);
};

// A map keyed by identifier under that equality: every key is stored in its
// NFC form (FileProviderIdentifierText::key), never in another spelling.
template <class Value>
using FileProviderIdentifierMap = std::map<std::string, Value>;

}  // namespace orvel::sync_model
