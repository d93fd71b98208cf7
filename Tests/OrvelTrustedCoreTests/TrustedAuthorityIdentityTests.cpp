/*
 * Pins the preimages and digests behind authority identities, so that a change in how a record is
 * serialized shows up as a changed id. The tests build an identity record, encode it as canonical
 * JSON, compare those bytes with a literal, hash them, and then require TrustedAuthorityIdentity
 * to return the same digest. The root's logical id and item version found this way feed the later
 * test as the parent values of a child node. The last test covers the conversion between bare
 * 64-digit ids and their "item:" form, in both directions. The constants depend on one another:
 * new metadata values need a new metadata text and a new root item version.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core {
namespace trusted_authority_identity_tests {

using testing::outcomeOf;

// The members stand in the order inode, mode, created, modified, while the JSON below sorts its
// keys by name. The octal mode 0755 is 7*64 + 5*8 + 5 = 493, which is how the text must spell it.
// Both lines have to change together, and kRootItemVersion with them, because its preimage
// contains this text.
const TrustedNodeMetadata kMetadata{2, 0755, 1000, 2000};
const std::string kMetadataJson = R"({"createdMilliseconds":1000,"inode":2,"mode":493,"modifiedMilliseconds":2000})";

// SHA-256 of {"checkoutId":"c1","purpose":"combined-root","version":1}.
const std::string kRootOfC1 = "591d56a0057cf13809430e8cf31e3acdd96d278df91ffd2795b3ac7de3ec0373";
// SHA-256 of the root's item-version preimage below.
const std::string kRootItemVersion = "a0a90dc94a4dd808decb99158cb0cd9243e41a1fe383edd10d392154b8a5a121";

// Checks the chain one link at a time, from record to bytes, bytes to digest, and digest to the
// public function, so that a failure tells which link moved. The digest covers the exact bytes, so
// another key order or an added space would give other ids.
TEST(AuthorityIdentityTest, RootLogicalIdIsTheDigestOfItsPreimageInKeyOrder) {
    internal::TrustedSharedRootLogicalIdentity preimage;
    preimage.checkoutID = "c1";
    const std::string bytes = TrustedCanonical::encodeJson(preimage.toJson());
    EXPECT_EQ(bytes, R"({"checkoutId":"c1","purpose":"combined-root","version":1})");
    EXPECT_EQ(TrustedCanonical::hash(bytes), kRootOfC1);
    // rootLogicalID takes the checkout id alone, so the purpose and the version in the preimage
    // must come from the function itself.
    EXPECT_EQ(TrustedAuthorityIdentity::rootLogicalID("c1"), kRootOfC1);
    EXPECT_EQ(TrustedAuthorityIdentity::rootLogicalID("c1"), TrustedAuthorityIdentity::rootLogicalID("c1"));
    EXPECT_NE(TrustedAuthorityIdentity::rootLogicalID("c2"), kRootOfC1);
    // An empty checkout id is accepted and still gives a full digest of 64 hexadecimal digits.
    EXPECT_EQ(TrustedAuthorityIdentity::rootLogicalID("").size(), 64u);
}

// The root has no parent and no content, so this is the case where the three optional values are
// absent together. They must appear as null keys in the preimage and not be left out.
TEST(AuthorityIdentityTest, RootItemVersionWritesItsAbsentValuesAsNull) {
    // Written out by hand, not built from the record, so that it is an independent check on the
    // encoder. The metadata goes in as a nested object, without quotes around it.
    const std::string preimage = R"({"contentDigest":null,"kind":"directory","logicalId":")" + kRootOfC1 +
                                 R"(","metadata":)" + kMetadataJson +
                                 R"(,"name":"","parentItemVersion":null,"parentLogicalId":null,"path":"","version":1})";
    // The leading 1 is the version; the values after it follow the order of itemVersion's
    // parameters. The path and the name of the root are empty strings, which the preimage writes
    // as "" and not as null.
    const internal::TrustedSharedAuthorityNodeVersionIdentity identity{
        1, kRootOfC1, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, kMetadata};
    // The record must give the literal's bytes, and the literal must hash to the constant, before
    // the function's own result is compared with that same constant.
    EXPECT_EQ(TrustedCanonical::encodeJson(identity.toJson()), preimage);
    EXPECT_EQ(TrustedCanonical::hash(preimage), kRootItemVersion);
    const std::string rootVersion = TrustedAuthorityIdentity::itemVersion(
        kRootOfC1, std::nullopt, std::nullopt, "", "", TrustedNodeKind::directory, std::nullopt, kMetadata);
    EXPECT_EQ(rootVersion, kRootItemVersion);

    // A preimage that leaves the null keys out names another version.
    const std::string withoutNulls = R"({"kind":"directory","logicalId":")" + kRootOfC1 + R"(","metadata":)" +
                                     kMetadataJson + R"(,"name":"","path":"","version":1})";
    // Guards against an encoder that drops absent optionals: its output would still be valid JSON
    // with the same meaning to a reader, but would hash to another version.
    EXPECT_NE(TrustedCanonical::hash(withoutNulls), rootVersion);
}

// Starts from one valid set of inputs, changes a single member at a time, and requires the version
// to move away from the base each time.
TEST(AuthorityIdentityTest, EveryInputOfAnItemVersionChangesIt) {
    // The defaults describe a file directly usable as a child of the root pinned above. Its
    // preimage includes the parent's item version, so a new version of the parent leads to a new
    // version of the child even when the child's own values stay the same.
    struct Inputs {
        std::string logicalID = std::string(64, '2');
        std::optional<std::string> parentLogicalID = kRootOfC1;
        std::optional<std::string> parentItemVersion = kRootItemVersion;
        std::string path = "docs/a.txt";
        std::string name = "a.txt";
        TrustedNodeKind kind = TrustedNodeKind::file;
        std::optional<std::string> contentDigest = std::string(64, 'c');
        TrustedNodeMetadata metadata = kMetadata;

        std::string version() const {
            return TrustedAuthorityIdentity::itemVersion(logicalID, parentLogicalID, parentItemVersion, path, name,
                                                         kind, contentDigest, metadata);
        }
    };
    const std::string base = Inputs{}.version();
    // Optional members are tried with more than another value: the parent version is also removed,
    // and the content digest is both removed and set to an empty string. The path case changes
    // "docs/a.txt" to "a.txt" and leaves the name alone, which shows that the two are hashed
    // separately.
    const std::vector<std::pair<const char*, std::function<void(Inputs&)>>> changes = {
        {"logicalID", [](Inputs& i) { i.logicalID = std::string(64, '3'); }},
        {"parentLogicalID", [](Inputs& i) { i.parentLogicalID = std::string(64, '4'); }},
        {"parentItemVersion", [](Inputs& i) { i.parentItemVersion = std::string(64, '5'); }},
        {"parentItemVersionAbsent", [](Inputs& i) { i.parentItemVersion.reset(); }},
        {"path", [](Inputs& i) { i.path = "a.txt"; }},
        {"name", [](Inputs& i) { i.name = "b.txt"; }},
        {"kind", [](Inputs& i) { i.kind = TrustedNodeKind::directory; }},
        {"contentDigestAbsent", [](Inputs& i) { i.contentDigest.reset(); }},
        {"contentDigestEmpty", [](Inputs& i) { i.contentDigest = ""; }},
        {"mode", [](Inputs& i) { i.metadata.mode = 0644; }},
        {"inode", [](Inputs& i) { i.metadata.inode = 3; }},
        {"modified", [](Inputs& i) { i.metadata.modifiedMilliseconds = 2001; }},
    };
    for (const auto& [name, change] : changes) {
        // Fresh inputs for each case keep the changes from adding up; otherwise a member that had
        // no effect would be hidden by an earlier change.
        Inputs inputs;
        change(inputs);
        EXPECT_NE(inputs.version(), base) << name;
    }
    // Repeating the unchanged inputs shows that the differences above come from the changes and
    // not from a result that varies between calls.
    EXPECT_EQ(Inputs{}.version(), base);

    // A directory's preimage carries its content digest as null.
    const internal::TrustedSharedAuthorityNodeVersionIdentity directory{
        1, std::string(64, '2'), kRootOfC1, kRootItemVersion, "docs", "docs", TrustedNodeKind::directory,
        std::nullopt, kMetadata};
    // Looks for the key in the encoded text itself, since a digest alone would not tell whether it
    // was written as null or omitted.
    EXPECT_NE(TrustedCanonical::encodeJson(directory.toJson()).find(R"("contentDigest":null)"), std::string::npos);
}

// Both directions check the shape strictly: exactly 64 lowercase hexadecimal digits, with the
// lowercase prefix "item:" required on one side and added on the other.
TEST(AuthorityIdentityTest, SupportedNamespaceConversionsAcceptOnlyHashShapedIds) {
    const std::string id(64, 'a');
    // The expected text is either the converted id or the description of the error, so accepted
    // and refused inputs can share one table.
    struct Case {
        std::string input;
        std::string expected;
    };
    // The refused inputs are one digit short, one digit long, 64 characters with an uppercase
    // letter, 64 characters with a letter just past f, and empty.
    const std::vector<Case> toNamespace = {
        {id, "item:" + id},
        {std::string(63, 'a'), R"(invalidInput("authority logical id"))"},
        {std::string(65, 'a'), R"(invalidInput("authority logical id"))"},
        {std::string(63, 'a') + "A", R"(invalidInput("authority logical id"))"},
        {std::string(63, 'a') + "g", R"(invalidInput("authority logical id"))"},
        {"", R"(invalidInput("authority logical id"))"},
    };
    for (const auto& c : toNamespace) {
        std::string result;
        // The result is assigned inside the callback and stays empty when the conversion throws,
        // so it is compared only when the outcome is "ok".
        const std::string outcome =
            outcomeOf([&] { result = TrustedAuthorityIdentity::supportedNamespaceLogicalID(c.input); });
        EXPECT_EQ(outcome == "ok" ? result : outcome, c.expected) << c.input;
    }
    // Five characters of "item:" and 64 digits make 69.
    EXPECT_EQ(TrustedAuthorityIdentity::supportedNamespaceLogicalID(id).size(), 69u);

    // A bare id is refused here and not passed through, so an id that was already converted cannot
    // be converted again unnoticed.
    const std::vector<Case> toAuthority = {
        {"item:" + id, id},
        {id, R"(invalidInput("supported namespace logical id"))"},
        {"Item:" + id, R"(invalidInput("supported namespace logical id"))"},
        {"ITEM:" + id, R"(invalidInput("supported namespace logical id"))"},
        {"item:" + std::string(63, 'a'), R"(invalidInput("supported namespace logical id"))"},
        {"item:" + std::string(65, 'a'), R"(invalidInput("supported namespace logical id"))"},
        {"item:" + std::string(64, 'A'), R"(invalidInput("supported namespace logical id"))"},
        {"item:", R"(invalidInput("supported namespace logical id"))"},
    };
    for (const auto& c : toAuthority) {
        std::string result;
        const std::string outcome =
            outcomeOf([&] { result = TrustedAuthorityIdentity::authorityLogicalID(c.input); });
        EXPECT_EQ(outcome == "ok" ? result : outcome, c.expected) << c.input;
    }
    // Four runs of the sixteen digits make 64 characters, so the round trip covers each
    // hexadecimal digit and not just the repeated letter used above.
    const std::string mixed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ(TrustedAuthorityIdentity::authorityLogicalID(TrustedAuthorityIdentity::supportedNamespaceLogicalID(mixed)),
              mixed);
}

}  // namespace trusted_authority_identity_tests
}  // namespace orvel::trusted_core
