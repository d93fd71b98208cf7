/*
 * Checks the value types of the trusted volume wire format at JSON level, without requests or
 * operations. Sample builders supply known values; tests then pin their canonical text, send them
 * through toJson, strict parsing and fromJson, or damage a JSON copy and check which JsonError
 * case comes back. Decoding checks presence, type and numeric range but does not judge contents,
 * so an access made of empty or odd strings still survives the trip. Open tokens are checked only
 * for distinctness, equality and hashing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryPage.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeLimits.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenToken.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc::trusted_volume_values_tests {
namespace {

using platform::crypto::Uuid;
using platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;

// Different digits go to different fields, so two swapped hashes show up in the comparison.
std::string hashOf(char digit) { return std::string(64, digit); }

// The values are positional: session, mount, lease, view hash, generation. All are texts, so
// reordering the struct's members would still compile and only the pinned text would reveal it.
TrustedVolumeAccess sampleAccess() {
    return TrustedVolumeAccess{"session-1", hashOf('1'), "3f2504e0-4f89-41d3-9a0c-0305e82c3301", hashOf('2'),
                               hashOf('3')};
}

// Repeats the identifiers of sampleAccess() and leaves parentHandleID and contentDigest unset; the
// tests for absent optionals depend on that.
TrustedVolumeNode sampleNode() {
    TrustedVolumeNode node;
    node.inode = 7;
    node.sessionID = "session-1";
    node.mountID = hashOf('1');
    node.handleID = "handle-7";
    node.leaseID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    node.viewHash = hashOf('2');
    node.generationID = hashOf('3');
    node.parentInode = 2;
    node.name = "notes.txt";
    node.kind = TrustedVolumeNodeKind::file;
    node.size = 12;
    node.itemVersion = "v1";
    // Octal, so the JSON shows it as decimal 384.
    node.mode = 0600;
    node.createdMilliseconds = 1700000000000;
    node.modifiedMilliseconds = 1700000000500;
    return node;
}

// Turns the sample file into a root directory that is its own parent, with inode and parentInode
// both 2 and an empty name. The handle and size of the file sample are kept, as decoding does not
// compare them with the kind.
TrustedVolumeSession sampleSession() {
    TrustedVolumeNode root = sampleNode();
    root.inode = 2;
    root.parentInode = 2;
    root.name = "";
    root.kind = TrustedVolumeNodeKind::directory;
    root.mode = trustedVolumeProjectedMode(TrustedVolumeNodeKind::directory);
    // The parse result is dereferenced without a check, so the literal must remain a valid UUID.
    return TrustedVolumeSession{sampleAccess(), *Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), hashOf('4'),
                                root, true};
}

// Goes through the canonical text and a strict parse instead of handing the Json object straight
// back, so number formatting and string escaping are tested as well.
template <typename T>
T roundTrip(const T& value) {
    const Json parsed = platform::json::parseStrict(TrustedIPCCanonicalJSON::encode(value.toJson()));
    return T::fromJson(JsonView(parsed));
}

// Returns the error case, or nullopt if decoding succeeds, so a value accepted by mistake fails
// the comparison with the expected case. Exceptions of other types are not caught and fail the
// test by themselves.
template <typename T>
std::optional<JsonError::Case> decodeFailure(const Json& json) {
    try {
        (void)T::fromJson(JsonView(json));
    } catch (const JsonError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

TEST(TrustedVolumeValues, LimitsHaveTheirPublishedValues) {
    EXPECT_EQ(trustedVolumeMaximumNameBytes, 255);
    // 1048576 is 1024 * 1024, and the file limit below is 512 times that.
    EXPECT_EQ(trustedVolumeMaximumIOBytes, 1048576);
    EXPECT_EQ(trustedVolumeMaximumDirectoryEntries, 1024);
    EXPECT_EQ(trustedVolumeMaximumFileBytes, 536870912u);
}

TEST(TrustedVolumeValues, ProjectedModeIs0700ForDirectoriesAnd0600ForFiles) {
    // Octal 0700 is 7 * 64 = 448, and 0600 is 6 * 64 = 384.
    EXPECT_EQ(trustedVolumeProjectedMode(TrustedVolumeNodeKind::directory), 448u);
    EXPECT_EQ(trustedVolumeProjectedMode(TrustedVolumeNodeKind::file), 384u);
}

TEST(TrustedVolumeValues, KindAndModeTextsAreExact) {
    EXPECT_EQ(text(TrustedVolumeNodeKind::file), "file");
    EXPECT_EQ(text(TrustedVolumeNodeKind::directory), "directory");
    EXPECT_EQ(text(TrustedVolumeOpenMode::read), "read");
    EXPECT_EQ(text(TrustedVolumeOpenMode::write), "write");
    EXPECT_EQ(text(TrustedVolumeOpenMode::readWrite), "readWrite");
    // Parsing must undo text() for every kind, so the two functions have to be changed together
    // when a kind is added; the loop over modes asks the same.
    for (const auto kind : {TrustedVolumeNodeKind::file, TrustedVolumeNodeKind::directory}) {
        EXPECT_EQ(parseTrustedVolumeNodeKind(text(kind)), kind);
    }
    for (const auto mode : {TrustedVolumeOpenMode::read, TrustedVolumeOpenMode::write, TrustedVolumeOpenMode::readWrite}) {
        EXPECT_EQ(parseTrustedVolumeOpenMode(text(mode)), mode);
    }
}

TEST(TrustedVolumeValues, NodeKeyedFormIsPinned) {
    // Members are in alphabetical order without spaces, whatever order toJson() adds them in.
    // Renaming a member or writing the mode as octal text would change the wire form and fail
    // here.
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(sampleNode().toJson()),
              "{\"createdMilliseconds\":1700000000000,\"generationID\":\"" + hashOf('3') +
                  "\",\"handleID\":\"handle-7\",\"inode\":7,\"itemVersion\":\"v1\",\"kind\":\"file\","
                  "\"leaseID\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\"mode\":384,"
                  "\"modifiedMilliseconds\":1700000000500,\"mountID\":\"" +
                  hashOf('1') +
                  "\",\"name\":\"notes.txt\",\"parentInode\":2,\"sessionID\":\"session-1\",\"size\":12,"
                  "\"viewHash\":\"" +
                  hashOf('2') + "\"}");
}

TEST(TrustedVolumeValues, AbsentOptionalsHaveNoMemberAndDecodeBackEqual) {
    const TrustedVolumeNode node = sampleNode();
    const Json json = node.toJson();
    EXPECT_FALSE(json.contains("parentHandleID"));
    EXPECT_FALSE(json.contains("contentDigest"));
    // Fifteen required members; the two unset optionals add nothing, not even a null.
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(roundTrip(node), node);

    // A null optional reads the same as a missing one. That leniency does not extend to required
    // members: a null name is refused as a wrong type.
    Json withNulls = json;
    withNulls["parentHandleID"] = nullptr;
    withNulls["contentDigest"] = nullptr;
    EXPECT_EQ(TrustedVolumeNode::fromJson(JsonView(withNulls)), node);
}

TEST(TrustedVolumeValues, PresentOptionalsRoundTrip) {
    // With both optionals set, the members must appear under their own names and return unchanged,
    // so neither is dropped when writing or reading.
    TrustedVolumeNode node = sampleNode();
    node.parentHandleID = "handle-2";
    node.contentDigest = hashOf('9');
    const Json json = node.toJson();
    EXPECT_EQ(json.at("parentHandleID"), "handle-2");
    EXPECT_EQ(json.at("contentDigest"), hashOf('9'));
    EXPECT_EQ(roundTrip(node), node);
}

TEST(TrustedVolumeValues, NodeNeedsEveryRequiredMember) {
    const Json json = sampleNode().toJson();
    for (const char* key : {"inode", "sessionID", "mountID", "handleID", "leaseID", "viewHash", "generationID",
                            "parentInode", "name", "kind", "size", "itemVersion", "mode", "createdMilliseconds",
                            "modifiedMilliseconds"}) {
        // Works on a fresh copy each time, so exactly one member is missing and the error can only
        // be about that key.
        Json missing = json;
        missing.erase(key);
        EXPECT_EQ(decodeFailure<TrustedVolumeNode>(missing), JsonError::Case::missingKey) << key;
    }
}

TEST(TrustedVolumeValues, NodeRefusesWrongTypesAndRanges) {
    struct Case {
        const char* key;
        Json value;
        JsonError::Case expected;
    };
    // Kinds match by exact case, so "File" fails like an unknown word. Numbers are not coerced:
    // "7" and true are wrong types, 1.5 is fractional, and -1 does not fit an unsigned inode. The
    // mode 4294967296 is 2^32, one more than 32 bits can hold.
    const std::vector<Case> cases{
        {"kind", "File", JsonError::Case::wrongType},
        {"kind", "FILE", JsonError::Case::wrongType},
        {"kind", "folder", JsonError::Case::wrongType},
        {"kind", "", JsonError::Case::wrongType},
        {"kind", 0, JsonError::Case::wrongType},
        {"inode", -1, JsonError::Case::outOfRange},
        {"inode", "7", JsonError::Case::wrongType},
        {"mode", 4294967296LL, JsonError::Case::outOfRange},
        {"size", 1.5, JsonError::Case::fractional},
        {"name", nullptr, JsonError::Case::wrongType},
        {"parentHandleID", 3, JsonError::Case::wrongType},
        {"createdMilliseconds", true, JsonError::Case::wrongType},
    };
    for (const auto& c : cases) {
        // Starts again from a valid node, so an earlier bad value cannot cause a later row's
        // error.
        Json json = sampleNode().toJson();
        json[c.key] = c.value;
        EXPECT_EQ(decodeFailure<TrustedVolumeNode>(json), c.expected) << c.key << " = " << c.value.dump();
    }
    // A value that is not an object at all is a wrong type, not a missing key.
    EXPECT_EQ(decodeFailure<TrustedVolumeNode>(Json::array()), JsonError::Case::wrongType);
}

// Uses the extremes of the 64-bit and 32-bit members, many of which a double cannot hold exactly.
// A directory of the largest size is accepted, since the kind does not restrict the size.
TEST(TrustedVolumeValues, NodeNumbersKeepTheirFullRanges) {
    TrustedVolumeNode node = sampleNode();
    node.inode = UINT64_MAX;
    node.size = UINT64_MAX;
    node.mode = UINT32_MAX;
    node.createdMilliseconds = INT64_MIN;
    node.modifiedMilliseconds = INT64_MAX;
    node.kind = TrustedVolumeNodeKind::directory;
    EXPECT_EQ(roundTrip(node), node);
}

TEST(TrustedVolumeValues, NodesDifferingOnlyInModifiedTimeAreNotEqual) {
    TrustedVolumeNode other = sampleNode();
    // A difference of one millisecond, 500 against 501 at the end, is enough to make nodes
    // unequal.
    other.modifiedMilliseconds += 1;
    EXPECT_NE(sampleNode(), other);
    TrustedVolumeNode withDigest = sampleNode();
    // An empty digest is present and therefore differs from an absent one; equality must not merge
    // the two.
    withDigest.contentDigest = "";
    EXPECT_NE(sampleNode(), withDigest);
}

TEST(TrustedVolumeValues, SessionCarriesItsRootAsACompleteNodeObject) {
    const TrustedVolumeSession session = sampleSession();
    const Json json = session.toJson();
    EXPECT_EQ(json.size(), 5u);
    // The nested objects must equal what the node and access types write on their own, so a
    // session has no shortened form of either.
    EXPECT_EQ(json.at("root"), session.root.toJson());
    EXPECT_EQ(json.at("access"), session.access.toJson());
    // The UUID is written in upper case, while the lease identifier, a plain text, keeps the lower
    // case it was given.
    EXPECT_EQ(json.at("volumeUUID"), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(json.at("readOnly"), true);
    EXPECT_EQ(roundTrip(session), session);
}

TEST(TrustedVolumeValues, SessionReadsEitherUUIDCaseAndRefusesOtherForms) {
    Json json = sampleSession().toJson();
    // The lower-case spelling gives an equal session, so letter case is not part of the UUID's
    // value.
    json["volumeUUID"] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    EXPECT_EQ(TrustedVolumeSession::fromJson(JsonView(json)), sampleSession());
    // Refused in turn: no hyphens, surrounding braces, empty text, a number and an object. A
    // malformed UUID text is reported as a wrong type, just like a value that is not text.
    for (const Json& bad : std::vector<Json>{"3f2504e04f8941d39a0c0305e82c3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                                             "", 5, Json::object()}) {
        // Overwrites the same member on each pass, so no earlier bad value remains in the shared
        // object.
        json["volumeUUID"] = bad;
        EXPECT_EQ(decodeFailure<TrustedVolumeSession>(json), JsonError::Case::wrongType) << bad.dump();
    }
    for (const char* key : {"access", "volumeUUID", "namespaceDigest", "root", "readOnly"}) {
        Json missing = sampleSession().toJson();
        missing.erase(key);
        EXPECT_EQ(decodeFailure<TrustedVolumeSession>(missing), JsonError::Case::missingKey) << key;
    }
    // An error inside the nested root surfaces from the session with its own case, so callers see
    // missingKey and not a general failure.
    Json badRoot = sampleSession().toJson();
    badRoot["root"].erase("name");
    EXPECT_EQ(decodeFailure<TrustedVolumeSession>(badRoot), JsonError::Case::missingKey);
}

TEST(TrustedVolumeValues, AccessKeyedFormAndRequiredMembers) {
    const TrustedVolumeAccess access = sampleAccess();
    // Pins the text and so ties each positional value of sampleAccess() to its member name: '1' is
    // the mount, '2' the view hash and '3' the generation.
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(access.toJson()),
              "{\"generationID\":\"" + hashOf('3') +
                  "\",\"leaseID\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\"mountID\":\"" + hashOf('1') +
                  "\",\"sessionID\":\"session-1\",\"viewHash\":\"" + hashOf('2') + "\"}");
    EXPECT_EQ(roundTrip(access), access);
    for (const char* key : {"sessionID", "mountID", "leaseID", "viewHash", "generationID"}) {
        Json missing = access.toJson();
        missing.erase(key);
        EXPECT_EQ(decodeFailure<TrustedVolumeAccess>(missing), JsonError::Case::missingKey) << key;
    }
    // A plain value: anything is stored unchanged.
    const TrustedVolumeAccess odd{"", "..", "LEASE", "x", ""};
    EXPECT_EQ(roundTrip(odd), odd);
}

// The second node differs from the first only in inode and name and even shares its handle, so
// tests can tell the entries apart by name or cookie.
TrustedDirectoryPage samplePage() {
    TrustedVolumeNode second = sampleNode();
    second.inode = 8;
    second.name = "b";
    return TrustedDirectoryPage{{TrustedDirectoryEntry{sampleNode(), 1}, TrustedDirectoryEntry{second, 2}}, 99};
}

TEST(TrustedVolumeValues, EmptyPageEncodesAnEmptyList) {
    const TrustedDirectoryPage page{{}, 5};
    // An empty page still writes its list as [], because a missing "entries" is refused when
    // reading.
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(page.toJson()), "{\"entries\":[],\"verifier\":5}");
    EXPECT_EQ(roundTrip(page), page);
}

TEST(TrustedVolumeValues, PageKeepsEntryOrder) {
    const TrustedDirectoryPage page = samplePage();
    const Json json = page.toJson();
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(json.at("entries").size(), 2u);
    EXPECT_EQ(json.at("entries")[0].at("nextCookie"), 1);
    EXPECT_EQ(json.at("entries")[1].at("node").at("name"), "b");
    EXPECT_EQ(roundTrip(page), page);

    TrustedDirectoryPage reversed = page;
    // Equality depends on the sequence: the same two entries in the other order make a different
    // page. The verifier and the number of entries count as well.
    std::swap(reversed.entries[0], reversed.entries[1]);
    EXPECT_NE(reversed, page);
    TrustedDirectoryPage otherVerifier = page;
    otherVerifier.verifier = 100;
    EXPECT_NE(otherVerifier, page);
    TrustedDirectoryPage shorter = page;
    shorter.entries.pop_back();
    EXPECT_NE(shorter, page);
}

TEST(TrustedVolumeValues, PageDecodingRefusesMissingAndMistypedMembers) {
    Json noEntries = samplePage().toJson();
    noEntries.erase("entries");
    EXPECT_EQ(decodeFailure<TrustedDirectoryPage>(noEntries), JsonError::Case::missingKey);
    Json noVerifier = samplePage().toJson();
    noVerifier.erase("verifier");
    EXPECT_EQ(decodeFailure<TrustedDirectoryPage>(noVerifier), JsonError::Case::missingKey);
    // An object is refused where a list is expected, even though it is empty and would hold no
    // entries.
    Json entriesObject = samplePage().toJson();
    entriesObject["entries"] = Json::object();
    EXPECT_EQ(decodeFailure<TrustedDirectoryPage>(entriesObject), JsonError::Case::wrongType);
    Json badEntry = samplePage().toJson();
    // Breaks the second entry and leaves the first intact, so the decoder must check entries
    // beyond the first to notice.
    badEntry["entries"][1].erase("nextCookie");
    EXPECT_EQ(decodeFailure<TrustedDirectoryPage>(badEntry), JsonError::Case::missingKey);
}

TEST(TrustedVolumeValues, StatisticsRoundTripAndNeedEveryMember) {
    // The values are positional while the text is alphabetical, so 2 comes out first as
    // availableBytes. The numbers do not add up, and decoding does not mind.
    const TrustedVolumeStatistics statistics{UINT64_MAX, 2, 3, 4, 0};
    EXPECT_EQ(TrustedIPCCanonicalJSON::encode(statistics.toJson()),
              "{\"availableBytes\":2,\"freeFiles\":0,\"totalBytes\":18446744073709551615,\"totalFiles\":4,"
              "\"usedBytes\":3}");
    EXPECT_EQ(roundTrip(statistics), statistics);
    for (const char* key : {"totalBytes", "availableBytes", "usedBytes", "totalFiles", "freeFiles"}) {
        Json missing = statistics.toJson();
        missing.erase(key);
        EXPECT_EQ(decodeFailure<TrustedVolumeStatistics>(missing), JsonError::Case::missingKey) << key;
    }
}

TrustedVolumeOpenHandle sampleHandle() {
    // Carries the same inode and handle as sampleNode(); the mode readWrite has a capital in the
    // middle, which the exact-case test below relies on.
    return TrustedVolumeOpenHandle{"open-1", sampleAccess(), 7, "handle-7", TrustedVolumeOpenMode::readWrite};
}

TEST(TrustedVolumeValues, OpenHandleModeMustBeOneOfTheThreeExactTexts) {
    const TrustedVolumeOpenHandle handle = sampleHandle();
    EXPECT_EQ(handle.toJson().at("mode"), "readWrite");
    EXPECT_EQ(roundTrip(handle), handle);
    // Only the exact spelling counts, so a change of case is refused like the unknown "append" or
    // an empty text.
    for (const char* bad : {"readwrite", "READWRITE", "ReadWrite", "Read", "WRITE", "append", ""}) {
        Json json = handle.toJson();
        json["mode"] = bad;
        EXPECT_EQ(decodeFailure<TrustedVolumeOpenHandle>(json), JsonError::Case::wrongType) << bad;
    }
    for (const char* key : {"openID", "access", "inode", "handleID", "mode"}) {
        Json missing = handle.toJson();
        missing.erase(key);
        EXPECT_EQ(decodeFailure<TrustedVolumeOpenHandle>(missing), JsonError::Case::missingKey) << key;
    }
}

TEST(TrustedVolumeValues, OpenTokensAreAlwaysNew) {
    // Default construction makes a new identity each time, whereas copying keeps it. Equal tokens
    // must also hash alike, or lookups in an unordered set would miss them.
    const TrustedVolumeOpenToken first;
    const TrustedVolumeOpenToken second;
    EXPECT_NE(first, second);
    const TrustedVolumeOpenToken copy = first;
    EXPECT_EQ(copy, first);
    EXPECT_EQ(std::hash<TrustedVolumeOpenToken>{}(copy), std::hash<TrustedVolumeOpenToken>{}(first));

    // Tokens drawn one after another from a single source with a fixed seed must all differ;
    // insert reports false in .second as soon as one repeats.
    platform::crypto::SeededRandomSource source(7);
    std::unordered_set<TrustedVolumeOpenToken> seen;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(seen.insert(TrustedVolumeOpenToken(source)).second);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_volume_values_tests
