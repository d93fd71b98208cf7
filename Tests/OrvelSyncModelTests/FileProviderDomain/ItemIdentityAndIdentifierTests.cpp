/*
 * These tests fix the text and byte formats that identify File Provider items: the version receipt
 * that joins a logical identifier to a revision, the grammar of item and mount identifiers, and
 * the form of private callback identifiers. They work on plain values without files or shared
 * state, mostly through tables whose cases break one rule at a time. The formats build on each
 * other, since a receipt decodes only when the identifier inside it is itself valid. The last test
 * covers identifiers that are spelled with different bytes but are canonically equivalent in
 * Unicode.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model::item_identity_and_identifier_tests {
namespace {

using platform::crypto::Bytes;
using platform::crypto::bytesOf;
using platform::crypto::toBytes;

const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kItem = "item:" + kDigits;
// Also 64 lowercase hex digits but different from kDigits, so a mix-up of identifier and revision
// would show.
const std::string kRevision = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The NUL is appended as a character because a std::string built from a literal stops at the first
// NUL. Tag and NUL take 23 + 1 = 24 bytes.
const std::string kTagAndNul = std::string("quillbank-logical-id-v1") + '\0';

// Raises only the letters a to f. The grammar cases pass the bare digits and put the prefix in
// front afterwards, because the e of "item:" would be raised as well.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TEST(ItemIdentityVersion, ReceiptOfItemIdentifierIs158BytesAndRoundTrips) {
    const Bytes bytes = FileProviderItemIdentityVersion::encode(kItem, kRevision);
    // The size is 24 for the tag with its NUL, 5 + 64 = 69 for the identifier, 1 for the
    // separating NUL and 64 for the revision.
    ASSERT_EQ(bytes.size(), 158u);
    EXPECT_EQ(platform::crypto::toString(bytes), kTagAndNul + kItem + '\0' + kRevision);
    const auto receipt = FileProviderItemIdentityVersion::decodeReceipt(bytes);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(*receipt, (FileProviderItemIdentityVersion::Receipt{kItem, kRevision}));
    // The shorter query returns the identifier alone, without the revision.
    EXPECT_EQ(FileProviderItemIdentityVersion::decode(bytes), kItem);
}

TEST(ItemIdentityVersion, MountIdentifierReceiptRoundTrips) {
    // Spaces, slashes and multi-byte letters may stand in the identifier without escaping, since
    // it ends at a NUL, which a valid identifier cannot contain.
    const std::string mount = "mount:Drive/Dossier \xC3\xA9t\xC3\xA9/notes";
    const Bytes bytes = FileProviderItemIdentityVersion::encode(mount, kRevision);
    EXPECT_EQ(FileProviderItemIdentityVersion::decodeReceipt(bytes),
              (FileProviderItemIdentityVersion::Receipt{mount, kRevision}));
}

// Encoding checks nothing and decoding checks everything, so a successful encode does not promise
// a receipt that can be read back.
TEST(ItemIdentityVersion, EncodeAcceptsAnythingAndInvalidReceiptsDecodeToNone) {
    // Two empty parts leave the 24 bytes of tag and NUL and the one separating NUL.
    EXPECT_EQ(FileProviderItemIdentityVersion::encode("", "").size(), 25u);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The changed revisions with "A" or a further NUL drop the first digit to stay at 64 bytes, so
    // the wrong byte and not the length is what gets them refused. The 63-digit and 65-digit cases
    // test the length on its own.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"tag without its NUL", "quillbank-logical-id-v1"},
        {"tag followed by another byte", "quillbank-logical-id-v1x" + kItem + '\0' + kRevision},
        {"no NUL after the identifier", kTagAndNul + kItem + kRevision},
        {"nothing after the tag", kTagAndNul},
        {"63-digit revision", kTagAndNul + kItem + '\0' + kRevision.substr(1)},
        {"65-digit revision", kTagAndNul + kItem + '\0' + kRevision + "0"},
        {"upper-case A in revision", kTagAndNul + kItem + '\0' + "A" + kRevision.substr(1)},
        {"further NUL in revision", kTagAndNul + kItem + '\0' + kRevision.substr(1) + '\0'},
        {"empty logical identifier", kTagAndNul + '\0' + kRevision},
        {"invalid logical identifier", kTagAndNul + "item:" + upper(kDigits) + '\0' + kRevision},
        {"ill-formed UTF-8", kTagAndNul + "mount:a/\xC3" + '\0' + kRevision},
        {"other tag version", std::string("quillbank-logical-id-v2") + '\0' + kItem + '\0' + kRevision},
    };
    // Both decoders must refuse the same inputs, otherwise a caller that needs only the identifier
    // would accept a receipt the other one rejects.
    for (const Case& c : cases) {
        EXPECT_FALSE(FileProviderItemIdentityVersion::decodeReceipt(toBytes(c.bytes)).has_value()) << c.name;
        EXPECT_FALSE(FileProviderItemIdentityVersion::decode(toBytes(c.bytes)).has_value()) << c.name;
    }
    const Bytes emptyIdentifier = FileProviderItemIdentityVersion::encode("", kRevision);
    EXPECT_FALSE(FileProviderItemIdentityVersion::decodeReceipt(emptyIdentifier).has_value());
}

// The two answers are kept apart because a mount identifier is valid without being an item.
struct IdentifierCase {
    const char* name;
    std::string text;
    bool valid;
    bool item;
};

// An item is "item:" and exactly 64 lowercase hex digits. A mount name is limited to ASCII
// letters, digits, "_", "." and "-", while later components may hold spaces, colons and other
// letters. No component may be empty, "." or "..", or contain a backslash or a NUL.
TEST(StableIdentifier, ItemAndMountGrammar) {
    // The g case drops a digit before adding the letter, so it still has 64 characters and fails
    // on the letter alone. An item identifier used as a component leaves the whole a mount, so it
    // is valid but not an item.
    const std::vector<IdentifierCase> cases = {
        {"item", kItem, true, true},
        {"item with upper-case digits", "item:" + upper(kDigits), false, false},
        {"item with a g", "item:" + kDigits.substr(1) + "g", false, false},
        {"item with 63 digits", "item:" + kDigits.substr(1), false, false},
        {"item with 65 digits", kItem + "0", false, false},
        {"item prefix alone", "item:", false, false},
        {"bare digits", kDigits, false, false},
        {"mount name alone", "mount:Drive", true, false},
        {"mount name of every allowed character", "mount:aZ09_.-", true, false},
        {"mount with components", "mount:Drive/a/b", true, false},
        {"mount with an item component", "mount:Drive/" + kItem, true, false},
        {"later component with spaces", "mount:Drive/my notes/file name.txt", true, false},
        {"later component with non-ASCII letters", "mount:Drive/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", true, false},
        {"mount prefix alone", "mount:", false, false},
        {"mount name with a non-ASCII letter", "mount:Dr\xC3\xAFve", false, false},
        {"mount name with a space", "mount:My Drive", false, false},
        {"mount name .", "mount:./a", false, false},
        {"mount name ..", "mount:../a", false, false},
        {"component . in the middle", "mount:Drive/./a", false, false},
        {"component .. at the end", "mount:Drive/a/..", false, false},
        {"component .. in the middle", "mount:Drive/../a", false, false},
        {"trailing slash", "mount:Drive/a/", false, false},
        {"two slashes in a row", "mount:Drive//a", false, false},
        {"leading slash", "mount:/Drive", false, false},
        {"backslash in a later component", "mount:Drive/a\\b", false, false},
        {"NUL in a later component", std::string("mount:Drive/a") + '\0' + "b", false, false},
        {"ill-formed UTF-8 in a later component", "mount:Drive/a\xC3", false, false},
        // A combining mark makes "/" part of another character: no separator
        // there, so the mount name holds a non-ASCII character.
        {"combined slash after the mount name", "mount:Drive/\xCC\x81x", false, false},
        // ... and a combined backslash is not a backslash.
        {"combined backslash in a later component", "mount:Drive/a\\\xCC\x81", true, false},
        {"other prefix", "Mount:Drive", false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileProviderStableIdentifier::isValid(c.text), c.valid) << c.name;
        EXPECT_EQ(FileProviderStableIdentifier::isItem(c.text), c.item) << c.name;
    }
}

// A logical identifier carries an item either by being one or by having it as the single component
// after the mount name. A folder before the item or a child after it gives none.
TEST(StableIdentifier, ItemIdentifierCarriedByALogicalIdentifier) {
    struct Case {
        std::string logicalID;
        std::optional<std::string> item;
    };
    const std::vector<Case> cases = {
        {kItem, kItem},
        {"mount:Drive/" + kItem, kItem},
        {"mount:Drive/" + kItem + "/child", std::nullopt},
        {"mount:Drive/folder/" + kItem, std::nullopt},
        {"mount:Drive", std::nullopt},
        {"mount:Drive/folder", std::nullopt},
        {"item:" + upper(kDigits), std::nullopt},
        {"other:Drive/" + kItem, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(itemIdentifier(c.logicalID), c.item) << c.logicalID;
}

TEST(PrivateCallbackIdentifier, Grammar) {
    struct Case {
        std::string text;
        bool expected;
    };
    // Digits are matched as text and not converted to a number, so 300 nines are accepted although
    // no built-in integer could hold them. At least one digit is needed, and nothing may follow
    // the closing bracket, not even a space.
    const std::vector<Case> cases = {
        {"__fp/fs/docID(0)", true},
        {"__fp/fs/fileID(12345678901234567890)", true},
        {"__fp/fs/fileID(" + std::string(300, '9') + ")", true},
        {"__fp/fs/docID()", false},
        {"__fp/fs/docID(12a4)", false},
        {"__fp/fs/docID(12) ", false},
        {"__fp/fs/docID(12)x", false},
        {"__fp/fs/docID(12))", false},
        {"__fp/fs/docId(12)", false},
        {"__fp/fs/fileId(12)", false},
        {"__fp/fs/docID(12", false},
        {"__fp/fs/docID(-1)", false},
        {"__fp/fs/docID(\xD9\xA1)", false},  // ARABIC-INDIC DIGIT ONE is not ASCII
        {kItem, false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileProviderCallbackAliasStore::isPrivateCallbackID(c.text), c.expected) << c.text;
    }
}

// Equality follows Unicode canonical equivalence, so the same name typed or stored in either form
// leads to the same identifier.
TEST(IdentifierText, CanonicallyEquivalentSpellingsAreEqual) {
    const std::string composed = "mount:Drive/\xC3\xA9t\xC3\xA9";    // U+00E9
    const std::string decomposed = "mount:Drive/e\xCC\x81te\xCC\x81";  // e + U+0301
    EXPECT_TRUE(FileProviderIdentifierText::equal(composed, decomposed));
    // The key is the composed form: each e followed by U+0301, three bytes, becomes the two bytes
    // of U+00E9. Text that is already composed can therefore be compared with it directly.
    EXPECT_EQ(FileProviderIdentifierText::key(decomposed), composed);
    EXPECT_TRUE(FileProviderStableIdentifier::isValid(decomposed));
    // Only equivalent spellings are joined. Dropping the accents gives another name, and a change
    // of letter case does too.
    EXPECT_FALSE(FileProviderIdentifierText::equal(composed, "mount:Drive/ete"));
    EXPECT_FALSE(FileProviderIdentifierText::equal(kItem, upper(kItem)));
    EXPECT_TRUE(FileProviderIdentifierText::equal(kItem, kItem));
}

}  // namespace
}  // namespace orvel::sync_model::item_identity_and_identifier_tests
