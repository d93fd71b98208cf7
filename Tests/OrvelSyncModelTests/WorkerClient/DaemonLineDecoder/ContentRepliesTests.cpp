/*
 * Feeds one-line JSON replies to DaemonLineDecoder and checks the content values it returns or the
 * exact DaemonProtocolError it throws. Most replies are built by wrapping a result in a success
 * envelope, and the refusals are tables of a bad result beside its expected error. Item parsing is
 * shared: pages, change lists, fetches and mutation replies contain the same item object, so its
 * rules show up again in their tests. Optional item fields fall back to defaults, while the fields
 * a caller needs to identify an item or its version cause a refusal.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::content_replies_tests {
namespace {

using D = DaemonLineDecoder;
using E = DaemonProtocolError;

// The result is pasted in as raw JSON without escaping, so it must already be valid JSON: ok("[]")
// gives {"ok":true,"result":[]}.
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

// Must stay in step with expectedFile(), which is this text after decoding. It leaves out
// isDirectory, so the decoded flag is false.
const std::string fileItem =
    R"({"identifier":"f1","parent":"root","filename":"a.txt","contentId":"c1","size":12,"version":"v1","isDownloaded":true})";

ContentItem expectedFile() {
    // The fields are positional, and the last two are both bool: isDownloaded comes first, then
    // isDirectory. Swapping them would still compile.
    return ContentItem{"f1", "root", "a.txt", std::string("c1"), 12, "v1", true, false};
}

TEST(ContentItemReader, ReadsEveryFieldAndItsDefaults) {
    EXPECT_EQ(D::decodeItem(ok(fileItem)), expectedFile());
    const auto folder = D::decodeItem(ok(R"({"identifier":"d","parent":"root","filename":"D","isDirectory":true})"));
    // A directory needs no contentId, unlike a file. The missing size, version and isDownloaded
    // become 0, an empty string and false.
    EXPECT_EQ(folder, (ContentItem{"d", "root", "D", std::nullopt, 0, "", false, true}));
    // Optional keys of another type take their defaults.
    const auto odd = D::decodeItem(ok(
        R"({"identifier":"i","parent":"p","filename":"f","contentId":"c","size":"12","version":3,"isDownloaded":"yes"})"));
    // The size "12" is text and becomes 0, the version 3 is a number and becomes empty, and "yes"
    // is not a JSON boolean and becomes false. None of these refuses the item.
    EXPECT_EQ(odd, (ContentItem{"i", "p", "f", std::string("c"), 0, "", false, false}));
    // A negative size is passed through as it is, neither clamped to 0 nor refused.
    EXPECT_EQ(D::decodeItem(ok(R"({"identifier":"i","parent":"p","filename":"f","contentId":"c","size":-4})")).size, -4);
}

TEST(ContentItemReader, RefusesItemsItCannotTrust) {
    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // A required field of the wrong type is reported the same way as an absent one: an identifier
    // of 1 gives missingField("identifier").
    const std::vector<Case> cases = {
        {"[]", E::malformedReply("content item is not an object")},
        {R"({"parent":"p","filename":"f","contentId":"c"})", E::missingField("identifier")},
        {R"({"identifier":1,"parent":"p","filename":"f","contentId":"c"})", E::missingField("identifier")},
        {R"({"identifier":"i","filename":"f","contentId":"c"})", E::missingField("parent")},
        {R"({"identifier":"i","parent":"p","contentId":"c"})", E::missingField("filename")},
        {R"({"identifier":"i","parent":"p","filename":"f"})", E::missingField("contentId")},
        {R"({"identifier":"i","parent":"p","filename":"f","contentId":5})", E::missingField("contentId")},
        // A directory flag written as text is no flag: the item is a file without content.
        {R"({"identifier":"i","parent":"p","filename":"f","isDirectory":"true"})",
         E::missingField("contentId")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeItem(ok(c.result)), c.error) << c.result;
    // A size with a fraction is truncated toward zero; one beyond the integer range counts as absent.
    EXPECT_EQ(D::decodeItem(ok(R"({"identifier":"i","parent":"p","filename":"f","contentId":"c","size":12.7})")).size, 12);
    // Converting a double beyond the target integer's range is undefined in C++, so the range has
    // to be checked before the cast. Here 1e300 ends as 0, the default size.
    EXPECT_EQ(D::decodeItem(ok(R"({"identifier":"i","parent":"p","filename":"f","contentId":"c","size":1e300})")).size, 0);
}

TEST(ContentEnumerate, ReadsPagesAndRefusesBadMetadata) {
    const auto page = D::decodeEnumerate(
        ok(R"({"items":[)" + fileItem + R"(],"nextPage":"n2","generation":"g1","syncAnchor":"a1"})"));
    EXPECT_EQ(page, (ContentPage{{expectedFile()}, "n2", "g1", "a1"}));
    // A null nextPage, with generation and syncAnchor absent, equals a default-constructed page.
    EXPECT_EQ(D::decodeEnumerate(ok(R"({"items":[],"nextPage":null})")), (ContentPage{}));
    // A nextPage of the wrong type is read as no next page, not as an error.
    EXPECT_EQ(D::decodeEnumerate(ok(R"({"items":[],"nextPage":4})")).nextPage, std::nullopt);

    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // The metadata is stricter than nextPage: generation and syncAnchor may be left out, but once
    // the key is present its value must be a nonempty string, so even null is refused. In the last
    // row two good items precede one without a filename, and the whole page is refused instead of
    // being returned in part.
    const std::vector<Case> cases = {
        {R"({})", E::missingField("items")},
        {R"({"items":{}})", E::missingField("items")},
        {R"({"items":[],"generation":""})", E::malformedReply("content.enumerate generation is not a nonempty string")},
        {R"({"items":[],"generation":null})", E::malformedReply("content.enumerate generation is not a nonempty string")},
        {R"({"items":[],"syncAnchor":1})", E::malformedReply("content.enumerate syncAnchor is not a nonempty string")},
        {R"({"items":[)" + fileItem + "," + fileItem + R"(,{"identifier":"x","parent":"p","contentId":"c"}]})",
         E::missingField("filename")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeEnumerate(ok(c.result)), c.error) << c.result;
    // The error text ends with the entire reply line, envelope included, not just the result.
    EXPECT_PROTOCOL_ERROR(D::decodeEnumerate(ok("[]")), E::malformedReply("content.enumerate result is not an object: " + ok("[]")));
}

TEST(ContentChangesSince, ReadsChangesAndRefusesBadLists) {
    EXPECT_EQ(D::decodeContentChanges(ok(R"({"newEpoch":"e2","updated":[)" + fileItem + R"(],"deleted":["x","y"],"reset":true})")),
              (ContentChanges{{expectedFile()}, {"x", "y"}, "e2", true}));
    // newEpoch has to be present but may be empty, and a reset that is not a JSON boolean counts
    // as false.
    EXPECT_EQ(D::decodeContentChanges(ok(R"({"newEpoch":"","updated":[],"deleted":[],"reset":"yes"})")),
              (ContentChanges{{}, {}, "", false}));
    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // One entry that is not a string spoils the whole deleted list, which is then reported as
    // missing. A bad entry in updated gets the item reader's own error instead.
    const std::vector<Case> cases = {
        {R"({"updated":[],"deleted":[]})", E::missingField("newEpoch")},
        {R"({"newEpoch":"e","deleted":[]})", E::missingField("updated")},
        {R"({"newEpoch":"e","updated":[]})", E::missingField("deleted")},
        {R"({"newEpoch":"e","updated":[],"deleted":["a",3]})", E::missingField("deleted")},
        {R"({"newEpoch":"e","updated":[7],"deleted":[]})", E::malformedReply("content item is not an object")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeContentChanges(ok(c.result)), c.error) << c.result;
}

TEST(ContentFetch, DecodesStrictBase64AndTheOptionalItem) {
    const auto fetched = D::decodeFetch(ok(R"({"contentId":"c1","bytesBase64":"aGk=","item":)" + fileItem + "}"));
    // "aGk=" is the base64 of the two bytes 'h' and 'i'.
    EXPECT_EQ(fetched, (ContentBytes{"c1", {'h', 'i'}, expectedFile()}));
    // Empty base64 is a valid file of zero bytes, whereas leaving the key out is an error. Without
    // an item key the item is nullopt.
    EXPECT_EQ(D::decodeFetch(ok(R"({"contentId":"c","bytesBase64":""})")), (ContentBytes{"c", {}, std::nullopt}));
    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // Strict means that neither a trailing newline nor missing padding is tolerated: "aGk" is
    // refused though "aGk=" decodes. In the raw string \n is a JSON escape, so the decoder sees a
    // real newline. An item of null is refused too, as the key may be absent but not hold a
    // non-object.
    const std::vector<Case> cases = {
        {R"({"bytesBase64":""})", E::missingField("contentId")},
        {R"({"contentId":"c"})", E::missingField("bytesBase64")},
        {R"({"contentId":"c","bytesBase64":"aGk=\n"})", E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {R"({"contentId":"c","bytesBase64":"aGk"})", E::malformedReply("content.fetch bytesBase64 is not valid base64")},
        {R"({"contentId":"c","bytesBase64":"","item":null})", E::malformedReply("content item is not an object")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeFetch(ok(c.result)), c.error) << c.result;
    // A conflict refusal of a fetch is not a mutation conflict.
    EXPECT_PROTOCOL_ERROR(D::decodeFetch(R"({"ok":false,"error":"conflict: x"})"), E::daemonError("conflict: x"));
}

TEST(ContentMutations, CheckVersionsAndReceipts) {
    const std::string created =
        R"({"identifier":"n","parent":"p","filename":"f","contentId":"c","version":"v2","parentReceiptVersion":"v2"})";
    // The receipt version repeats the item's own version, "v2" in both places, which is what the
    // decoder checks.
    EXPECT_EQ(D::decodeCreateReceipt(ok(created)),
              (ContentCreateReceipt{ContentItem{"n", "p", "f", std::string("c"), 0, "v2", false, false}, "v2"}));
    // A reply without parentReceiptVersion is accepted and leaves the field empty, so the match is
    // enforced only when the key is there.
    EXPECT_EQ(D::decodeCreateReceipt(ok(R"({"identifier":"n","parent":"p","filename":"f","contentId":"c","version":"v"})"))
                  .parentReceiptVersion,
              std::nullopt);
    EXPECT_EQ(D::decodeMutationItem(ok(fileItem)), expectedFile());

    struct Case {
        // Functions rather than reply strings, because the three mutation decoders differ in
        // arguments and return type.
        std::function<void()> decode;
        DaemonProtocolError error;
    };
    // An item read on its own would take an empty version here, but a mutation reply must state
    // the version it produced.
    const std::string noVersion = ok(R"({"identifier":"n","parent":"p","filename":"f","contentId":"c"})");
    // The lambdas capture by reference, so noVersion has to outlive the table. In the refusal rows
    // the "conflict:" prefix is cut and the rest trimmed, so "conflict:  base moved " becomes
    // E::conflict("base moved"), and a bare prefix gives an empty reason.
    const std::vector<Case> cases = {
        {[&] { D::decodeCreateReceipt(noVersion); }, E::missingField("version")},
        {[&] { D::decodeMutationItem(noVersion); }, E::missingField("version")},
        {[&] {
             D::decodeCreateReceipt(ok(
                 R"({"identifier":"n","parent":"p","filename":"f","contentId":"c","version":"v2","parentReceiptVersion":"v1"})"));
         },
         E::malformedReply("content.create parent receipt does not match item version")},
        {[&] {
             // A null receipt is a present key that does not equal "v2", so it fails as a mismatch
             // and is not treated like an absent one.
             D::decodeCreateReceipt(ok(
                 R"({"identifier":"n","parent":"p","filename":"f","contentId":"c","version":"v2","parentReceiptVersion":null})"));
         },
         E::malformedReply("content.create parent receipt does not match item version")},
        {[&] { D::decodeCreateReceipt(R"({"ok":false,"error":"conflict:  base moved "})"); }, E::conflict("base moved")},
        {[&] { D::decodeMutationItem(R"({"ok":false,"error":"conflict:"})"); }, E::conflict("")},
        {[&] { D::decodeDeleteReceipt(R"({"ok":false,"error":"conflict: gone"})", "i", false); }, E::conflict("gone")},
        {[&] { D::decodeMutationItem(R"({"ok":false,"error":"scope_locked"})"); }, E::scopeLocked()},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(c.decode(), c.error);
}

TEST(ContentDelete, ReceiptRules) {
    // Without a deletedIds list, a non-recursive delete reports the requested identifier, "i", as
    // the one removed.
    EXPECT_EQ(D::decodeDeleteReceipt(ok(R"({"deleted":true,"version":"v9"})"), "i", false),
              (ContentDeleteReceipt{"v9", {"i"}}));
    // A recursive delete must list what it removed, with the requested identifier somewhere in the
    // list. The order of the reply is kept.
    EXPECT_EQ(D::decodeDeleteReceipt(ok(R"({"deleted":true,"version":"v9","deletedIds":["c","i"]})"), "i", true),
              (ContentDeleteReceipt{"v9", {"c", "i"}}));
    // Non-recursive deletes take the list as it is.
    EXPECT_EQ(D::decodeDeleteReceipt(ok(R"({"deleted":true,"version":"v9","deletedIds":[]})"), "i", false),
              (ContentDeleteReceipt{"v9", {}}));
    // This variant takes no identifier and returns just the version.
    EXPECT_EQ(D::decodeDelete(ok(R"({"deleted":true,"version":"v3"})")), "v3");

    struct Case {
        std::string result;
        bool recursive;
        std::string errorPrefix;  // malformed texts end with the line
        // When set, this error is expected as it stands and errorPrefix is ignored.
        std::optional<DaemonProtocolError> exact;
    };
    // The flag must be the JSON boolean true, so the text "true" fails like an absent one. The two
    // recursive rows fail both when the list is missing and when it lacks "i". An empty version is
    // reported as a missing one.
    const std::vector<Case> cases = {
        {R"({"version":"v"})", false, "content.delete result missing deleted:true: ", std::nullopt},
        {R"({"deleted":"true","version":"v"})", false, "content.delete result missing deleted:true: ", std::nullopt},
        {R"({"deleted":true,"version":"v","deletedIds":"i"})", false, "content.delete result has invalid deletedIds: ",
         std::nullopt},
        {R"({"deleted":true,"version":"v"})", true,
         "recursive content.delete result must include the requested identifier in deletedIds: ", std::nullopt},
        {R"({"deleted":true,"version":"v","deletedIds":["x"]})", true,
         "recursive content.delete result must include the requested identifier in deletedIds: ", std::nullopt},
        {R"({"deleted":true,"version":""})", false, "", E::missingField("version")},
    };
    for (const auto& c : cases) {
        const std::string line = ok(c.result);
        // The full line is known only after wrapping, so the malformed text is completed here and
        // not in the table.
        const auto expected = c.exact ? *c.exact : E::malformedReply(c.errorPrefix + line);
        EXPECT_PROTOCOL_ERROR(D::decodeDeleteReceipt(line, "i", c.recursive), expected) << c.result;
    }
}

}  // namespace
}  // namespace orvel::sync_model::content_replies_tests
