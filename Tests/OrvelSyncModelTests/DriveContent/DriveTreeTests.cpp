/*
 * Checks the functions that turn a flat map of path to content id into folder listings and single
 * items, and the helpers around them that encode path segments, repair error bodies and parse
 * replies. All input is literal strings and maps, so no server is involved. The listing and item
 * suites compare whole ContentItem values built by `file` and `folder`, so a change in one field,
 * such as the parent or the version, fails the case. The other tests walk tables of input and
 * result and print the failing input. The reply parsers are held to exact error texts, because the
 * tests compare the message and not just the exception type.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/DriveContent/ContentCloudClient.hpp"

namespace orvel::sync_model::drive_tree_tests {
namespace {

const std::string root(ContentItem::rootContainerIdentifier);

// Expected item for a file: it has a content id, and both closing flags are false. `version` is
// the head handed to the function under test, not something of the file's own.
ContentItem file(std::string id, std::string parent, std::string name, std::string cid, std::string version) {
    return ContentItem{std::move(id), std::move(parent), std::move(name), std::move(cid), 0, std::move(version),
                       false, false};
}

// Expected item for a folder: it has no content id, because a folder exists only as a prefix of
// some path in the map, and both closing flags are true.
ContentItem folder(std::string id, std::string parent, std::string name, std::string version) {
    return ContentItem{std::move(id), std::move(parent), std::move(name), std::nullopt, 0, std::move(version),
                       true, true};
}

// Three files that imply the folders "a" and "a/b"; neither folder has an entry of its own.
const std::map<std::string, std::string> sampleTree{
    {"a/b/c.txt", "c1"}, {"a/x.txt", "x1"}, {"top.txt", "t1"}};

struct ListingCase {
    std::string name;
    std::map<std::string, std::string> tree;
    std::string container;
    std::vector<ContentItem> expected;
};

class DriveTreeListingTest : public ::testing::TestWithParam<ListingCase> {};

// The head is fixed at "h1" here, which is why the expected items carry it as their version.
TEST_P(DriveTreeListingTest, ListsDirectChildrenFoldersFirst) {
    const auto& c = GetParam();
    EXPECT_EQ(driveTreeListing(c.container, "h1", c.tree), c.expected);
}

// For container "a" the prefix is "a/": "a/b/c.txt" leaves "b/c.txt", which still has a slash and
// yields folder "a/b", while "a/x.txt" leaves "x.txt", a file. The parent is echoed as the caller
// wrote it ("" or "a/"), but ids never take a doubled slash. Folders are sorted by name and not by
// map order: "m-n/q" precedes "m/q" in the map because '-' is below '/', yet "m" is listed before
// "m-n". Three keys under "z/" give one folder.
INSTANTIATE_TEST_SUITE_P(
    Tree, DriveTreeListingTest,
    ::testing::Values(
        ListingCase{"root", sampleTree, root,
                    {folder("a", root, "a", "h1"), file("top.txt", root, "top.txt", "t1", "h1")}},
        ListingCase{"emptyContainerIsRoot", sampleTree, "",
                    {folder("a", "", "a", "h1"), file("top.txt", "", "top.txt", "t1", "h1")}},
        ListingCase{"folderA", sampleTree, "a",
                    {folder("a/b", "a", "b", "h1"), file("a/x.txt", "a", "x.txt", "x1", "h1")}},
        ListingCase{"folderATrailingSlash", sampleTree, "a/",
                    {folder("a/b", "a/", "b", "h1"), file("a/x.txt", "a/", "x.txt", "x1", "h1")}},
        ListingCase{"foldersBeforeFilesAndOnce",
                    {{"A.txt", "1"}, {"z/1", "2"}, {"z/2", "3"}, {"z/y/3", "4"}, {"m-n/q", "5"}, {"m/q", "6"}},
                    root,
                    {folder("m", root, "m", "h1"), folder("m-n", root, "m-n", "h1"), folder("z", root, "z", "h1"),
                     file("A.txt", root, "A.txt", "1", "h1")}},
        ListingCase{"keyEqualToPrefixSkipped", {{"a/", "p"}, {"a/x.txt", "x1"}}, "a",
                    {file("a/x.txt", "a", "x.txt", "x1", "h1")}},
        ListingCase{"unknownFolderIsEmpty", sampleTree, "nope", {}},
        ListingCase{"prefixIsNotAFolderMatch", {{"ab/x", "1"}, {"a/y", "2"}}, "a",
                    {file("a/y", "a", "y", "2", "h1")}},
        // U+00E9 precomposed sorts by its NFC form: "e\u0301" composes to it,
        // so it sorts after "f" even though its first byte is "e".
        ListingCase{"nfcOrder",
                    {{"e\xCC\x81.txt", "1"}, {"f.txt", "2"}},
                    root,
                    {file("f.txt", root, "f.txt", "2", "h1"), file("e\xCC\x81.txt", root, "e\xCC\x81.txt", "1", "h1")}}),
    [](const auto& info) { return info.param.name; });

TEST(DriveTreeListing, HeadBecomesEveryVersion) {
    const auto items = driveTreeListing(root, "", sampleTree);
    // Asserted before the loop, because an empty listing would let the loop pass without checking
    // anything.
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) EXPECT_EQ(item.version, "");
}

struct ItemCase {
    std::string name;
    std::map<std::string, std::string> tree;
    std::string id;
    // Empty when the id names neither a file nor a prefix that ends at a slash.
    std::optional<ContentItem> expected;
};

class DriveTreeItemTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(DriveTreeItemTest, FindsFileOrFolder) {
    const auto& c = GetParam();
    EXPECT_EQ(driveTreeItem(c.id, "h1", c.tree), c.expected);
}

// An id is tried as a file and as a folder prefix: "a/b" is found through "a/b/c", but "a" is not
// found through "ab/x", since the match has to end at a slash. A trailing slash is dropped from
// the id, so "a/" gives "a". An item at the top has the root identifier as parent, not an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Tree, DriveTreeItemTest,
    ::testing::Values(
        ItemCase{"fileAtRoot", sampleTree, "top.txt", file("top.txt", root, "top.txt", "t1", "h1")},
        ItemCase{"nestedFile", sampleTree, "a/b/c.txt", file("a/b/c.txt", "a/b", "c.txt", "c1", "h1")},
        ItemCase{"folderWithTrailingSlash", {{"a/x.txt", "x"}}, "a/", folder("a", root, "a", "h1")},
        ItemCase{"nestedFolder", {{"a/b/c", "c"}}, "a/b", folder("a/b", "a", "b", "h1")},
        ItemCase{"missing", sampleTree, "a/q", std::nullopt},
        ItemCase{"prefixOfNameIsNotFolder", {{"ab/x", "1"}}, "a", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(DriveTree, LastComponent) {
    // Trailing slashes are ignored before the last component is cut, so "/x//" gives "x". A path
    // of slashes alone has no component and comes back whole.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b/c.txt", "c.txt"}, {"a/b/", "b"}, {"top", "top"}, {"", ""}, {"///", "///"}, {"/x//", "x"}};
    for (const auto& [path, last] : cases) EXPECT_EQ(drivePathLastComponent(path), last) << path;
}

TEST(DriveTree, NoteSaysEncryptedLocked) {
    // The words are found anywhere in the note and in any letter case. An absent note and an empty
    // one both count as not locked.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},          {"", false},
        {"folder is LoCkEd", true},     {"Encrypted drive", true},
        {"ask the KEY-HOLDER", true},   {"Not Projectable here", true},
        {"all fine", false}};
    for (const auto& [note, locked] : cases) {
        EXPECT_EQ(driveNoteIsEncryptedLocked(note), locked) << note.value_or("<absent>");
        // The listing has to give the same answer as the free function for the same note.
        EXPECT_EQ((ContentCloudDirectoryListing{"c", {}, "h", note}.isEncryptedLocked()), locked);
    }
}

struct SegmentCase {
    std::string input;
    std::string expected;
};

TEST(DrivePathSegment, KeepsLettersMarksDigitsAndUnreservedOnly) {
    // Escaping works on UTF-8 bytes, so the euro sign becomes three escapes. A segment made only
    // of dots is escaped dot by dot, while dots beside other characters stay. Two literals need
    // care: "\xFF" and "a" are split because a hex escape would swallow the "a" as another digit,
    // and the string with a zero byte is given its length, since the constructor would otherwise
    // stop at that byte.
    const std::vector<SegmentCase> cases{
        {"", ""},
        {"repo-1._~", "repo-1._~"},
        {"a/b", "a%2Fb"},
        {"%", "%25"},
        {"a b?#", "a%20b%3F%23"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "%2E%2E%2E"},
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},            // letter kept as UTF-8
        {"e\xCC\x81", "e\xCC\x81"},                // combining mark kept
        {"\xD9\xA3", "\xD9\xA3"},                  // Arabic-Indic digit three
        {"\xE2\x82\xAC", "%E2%82%AC"},             // euro sign: a symbol
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},      // emoji
        {"\xFF" "a", "%FFa"},                      // ill-formed byte escaped
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(drivePathSegment(c.input), c.expected) << c.input;
}

TEST(DrivePath, JoinsTheEncodedRepo) {
    // Only the repo name is encoded; the suffix is appended as it is, so its slash survives.
    EXPECT_EQ(drivePath("my repo", "/tree"), "/api/drive/my%20repo/tree");
    EXPECT_EQ(drivePath("..", "/head"), "/api/drive/%2E%2E/head");
}

TEST(DriveErrorBody, FirstBytesRepaired) {
    EXPECT_EQ(driveErrorBodyText({}), "");
    // The text is cut at 256 bytes, whatever the length of the body.
    std::vector<std::uint8_t> long1000(1000, 'x');
    EXPECT_EQ(driveErrorBodyText(long1000), std::string(256, 'x'));
    // A two-byte character whose first byte is byte 256 is cut in half.
    std::vector<std::uint8_t> cut(255, 'y');
    cut.push_back(0xC3);
    cut.push_back(0xA9);
    // The cut keeps 255 bytes of 'y' and the lone 0xC3, which is no valid UTF-8 by itself and
    // becomes one U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(driveErrorBodyText(cut), std::string(255, 'y') + "\xEF\xBF\xBD");
    // Only the bad byte is replaced; the text after it is kept.
    EXPECT_EQ(driveErrorBodyText({'o', 0xFF, 'k'}), "o\xEF\xBF\xBDk");
    // A three- or four-byte character cut after its second or third byte is
    // one U+FFFD; the bytes past 256 never count.
    for (const std::vector<std::uint8_t>& character :
         {std::vector<std::uint8_t>{0xE2, 0x82, 0xAC}, std::vector<std::uint8_t>{0xF0, 0x9F, 0x98, 0x80}}) {
        // `kept` is how many bytes of the character fall inside the limit. It stops one short of
        // the full size, so the character is cut each time.
        for (std::size_t kept = 1; kept < character.size(); ++kept) {
            // With two bytes of the euro sign kept, 254 fillers and those two bytes make exactly
            // 256.
            std::vector<std::uint8_t> body(256 - kept, 'z');
            body.insert(body.end(), character.begin(), character.end());
            body.insert(body.end(), {'t', 'a', 'i', 'l'});
            EXPECT_EQ(driveErrorBodyText(body), std::string(256 - kept, 'z') + "\xEF\xBF\xBD") << kept;
        }
    }
}

TEST(ContentCloudErrorText, CaseAndPayload) {
    // The text is the case name, then the status in parentheses where there is one, then the
    // payload after a colon.
    EXPECT_STREQ(ContentCloudError::http(500, "boom").what(), "http(500): boom");
    EXPECT_STREQ(ContentCloudError::unauthorized(401).what(), "unauthorized(401)");
    EXPECT_STREQ(ContentCloudError::malformedResponse("tree is not a JSON object").what(),
                 "malformedResponse: tree is not a JSON object");
    EXPECT_STREQ(ContentCloudError::notFound("sha256:1").what(), "notFound: sha256:1");
    EXPECT_EQ(ContentCloudError::http(404, "x"), ContentCloudError::http(404, "x"));
    // Equality takes in the status: the same text under another code is a different error.
    EXPECT_FALSE(ContentCloudError::http(404, "x") == ContentCloudError::http(500, "x"));
    EXPECT_STREQ(ContentCloudError::caseName(ContentCloudError::Case::notFound), "notFound");
}

// Gives the refusal text, or nothing when the body parses, so an accepted body shows up as a
// mismatch in the caller's comparison.
std::optional<std::string> treeFailure(const std::string& body) {
    try {
        parseDriveTreeReply(body);
    } catch (const ContentCloudError& e) {
        EXPECT_EQ(e.errorCase(), ContentCloudError::Case::malformedResponse);
        return e.text();
    }
    return std::nullopt;
}

TEST(DriveTreeReplyParse, Refusals) {
    // The checks go from outside in: the reply must be an object, "tree" must be an object, and
    // each value must be a string. One bad value refuses the whole reply even beside a good entry,
    // as "ok" next to "a/b" shows.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "tree is not a JSON object"},
        {"[1,2]", "tree is not a JSON object"},
        {"\"tree\"", "tree is not a JSON object"},
        {R"({"tree":{"a":"1"},"tree":{}})", "tree is not a JSON object"},  // a repeated key is refused
        {R"({"head":"h"})", "tree missing 'tree' map"},
        {R"({"tree":["a"]})", "tree missing 'tree' map"},
        {R"({"tree":null})", "tree missing 'tree' map"},
        {R"({"tree":{"ok":"1","a/b":7}})", "tree entry 'a/b' is not a contentId string"},
        {R"({"tree":{"n":null}})", "tree entry 'n' is not a contentId string"},
        {R"({"tree":{"o":{}}})", "tree entry 'o' is not a contentId string"},
        {R"({"tree":{"l":[]}})", "tree entry 'l' is not a contentId string"},
    };
    for (const auto& [body, message] : cases) EXPECT_EQ(treeFailure(body), message) << body;
}

TEST(DriveTreeReplyParse, HeadNoteAndTree) {
    EXPECT_EQ(parseDriveTreeReply(R"({"head":"h9","note":"n","tree":{"b":"2","a/c":"1"}})"),
              (DriveTreeReply{"h9", {{"a/c", "1"}, {"b", "2"}}, "n"}));
    // Unlike "tree", a "head" or "note" of the wrong type is tolerated: the head becomes empty and
    // the note absent.
    EXPECT_EQ(parseDriveTreeReply(R"({"head":5,"note":false,"tree":{}})"), (DriveTreeReply{"", {}, std::nullopt}));
}

TEST(DriveHeadReplyParse, EpochAndRefusals) {
    // Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. An epoch that is missing,
    // not a number or outside the signed 64-bit range gives 0: 18446744073709551615 is 2^64 - 1
    // and too large, while -9223372036854775808 is the lowest value and still fits.
    const std::vector<std::pair<std::string, std::int64_t>> epochs{
        {R"({"head":"h","epoch":7.9})", 7},
        {R"({"head":"h","epoch":-7.9})", -7},
        {R"({"head":"h","epoch":42})", 42},
        {R"({"head":"h"})", 0},
        {R"({"head":"h","epoch":"7"})", 0},
        {R"({"head":"h","epoch":null})", 0},
        {R"({"head":"h","epoch":1e300})", 0},
        {R"({"head":"h","epoch":18446744073709551615})", 0},
        {R"({"head":"h","epoch":-9223372036854775808})", INT64_MIN},
    };
    for (const auto& [body, epoch] : epochs) {
        EXPECT_EQ(parseDriveHeadReply(body), (std::pair<std::string, std::int64_t>{"h", epoch})) << body;
    }
    // The head is required here, whereas the tree parser turns a numeric head into an empty one.
    const std::vector<std::pair<std::string, std::string>> failures{
        {"[]", "head is not a JSON object"},
        {"", "head is not a JSON object"},
        {R"({"epoch":1})", "head missing 'head'"},
        {R"({"head":12})", "head missing 'head'"},
    };
    for (const auto& [body, message] : failures) {
        try {
            parseDriveHeadReply(body);
            // Reached only when the parser accepts the body; without it such a body would pass
            // unnoticed.
            ADD_FAILURE() << body;
        } catch (const ContentCloudError& e) {
            EXPECT_EQ(e, ContentCloudError::malformedResponse(message)) << body;
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model::drive_tree_tests
