/*
 * Pins down the text form of DaemonRequest in both directions. A table of requests is compared
 * with literal lines, further tests cut a line around its content and refuse text that is not
 * UTF-8, and a round trip sends each kind of request through the encoder and back through the
 * parser. The parser is held to the encoder's canonical form: it rejects lines that spell out a
 * default the encoder leaves out. The last tests cover which requests are marked as secret and how
 * the enumerations read their raw values.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::daemon_request_tests {
namespace {

using R = DaemonRequest;
using E = DaemonProtocolError;

// One row of the encoding table. The request is built positionally, so the order of the fields in
// each request struct matters: for ContentCreate it is container, parentBaseVersion, filename,
// bytesBase64, logicalId and isDirectory. Swapping two strings would still compile and show only
// in the line.
struct EncodeCase {
    // Also becomes the name of the generated test, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    DaemonRequest request;
    const char* line;
};

// GoogleTest finds this overload through the argument's namespace and prints the short name for a
// failing row; without it a struct that has no printer is dumped as bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Needs no state of its own; it only ties the row type to the parameterized test, which runs once
// per row.
class RequestEncoding : public ::testing::TestWithParam<EncodeCase> {};

// An absent optional leaves its key out, but a present empty string is kept, as the empty label of
// restore.to shows; an empty paths list is left out like an absent one. Limits differ by request:
// timeline.milestones writes 0 and 1000 as given, while activity.history leaves out 0 and -5 and
// lowers 1000 to 200. Flags appear only when true, and phraseMode only when it is exact.
TEST_P(RequestEncoding, RendersTheExactLine) {
    const auto& c = GetParam();
    EXPECT_EQ(c.request.encodedLine(), c.line);
}

// Each line written out byte for byte: sorted keys, "\/", no nulls, no false flags.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestEncoding,
    ::testing::Values(
        EncodeCase{"rootEnumeration", R::ContentEnumerate{"NSFileProviderRootContainerItemIdentifier", std::nullopt},
                   R"({"container":"NSFileProviderRootContainerItemIdentifier","method":"content.enumerate"})"},
        EncodeCase{"enumerateWithPage", R::ContentEnumerate{"c", "p2"},
                   R"({"container":"c","method":"content.enumerate","page":"p2"})"},
        EncodeCase{"runtimeInfo", R::RuntimeInfo{}, R"({"method":"runtime.info"})"},
        EncodeCase{"syncStatus", R::SyncStatus{}, R"({"method":"sync.status"})"},
        EncodeCase{"syncSubscribe", R::SyncSubscribe{}, R"({"method":"sync.subscribe"})"},
        EncodeCase{"repoList", R::RepoList{}, R"({"method":"repo.list"})"},
        EncodeCase{"syncPullKeysSorted", R::SyncPull{"r1"}, R"({"method":"sync.pull","repo":"r1"})"},
        EncodeCase{"createFileHasNoDirectoryKey", R::ContentCreate{"p", std::nullopt, "a.txt", "QQ==", std::nullopt, false},
                   R"({"bytesBase64":"QQ==","container":"p","filename":"a.txt","method":"content.create"})"},
        EncodeCase{"createDirectoryAllKeys", R::ContentCreate{"p", "v1", "d", "", "L1", true},
                   R"({"bytesBase64":"","container":"p","filename":"d","isDirectory":true,"logicalId":"L1","method":"content.create","parentBaseVersion":"v1"})"},
        EncodeCase{"modify", R::ContentModify{"i", "", "QQ=="},
                   R"({"baseVersion":"","bytesBase64":"QQ==","id":"i","method":"content.modify"})"},
        EncodeCase{"rename", R::ContentRename{"i", "v", "np", "n.txt"},
                   R"({"baseVersion":"v","container":"np","filename":"n.txt","id":"i","method":"content.rename"})"},
        EncodeCase{"deletePlain", R::ContentDelete{"i", "v", std::nullopt, false},
                   R"({"baseVersion":"v","id":"i","method":"content.delete"})"},
        EncodeCase{"deleteRecursiveHistorical", R::ContentDelete{"i", "v", "h", true},
                   R"({"baseVersion":"v","historicalBaseVersion":"h","id":"i","method":"content.delete","recursive":true})"},
        EncodeCase{"fetch", R::ContentFetch{"i", "v"}, R"({"id":"i","method":"content.fetch","version":"v"})"},
        EncodeCase{"changesSince", R::ContentChangesSince{"e1"}, R"({"method":"content.changesSince","since":"e1"})"},
        EncodeCase{"milestonesLimitZeroKept", R::TimelineMilestones{"r", std::nullopt, 0},
                   R"({"limit":0,"method":"timeline.milestones","repo":"r"})"},
        EncodeCase{"milestonesLimitNotClamped", R::TimelineMilestones{std::nullopt, "c2", 1000},
                   R"({"limit":1000,"method":"timeline.milestones","page":"c2"})"},
        EncodeCase{"lineDiff", R::TimelineLineDiff{"r", "s1"}, R"({"method":"timeline.lineDiff","repo":"r","snapshotID":"s1"})"},
        EncodeCase{"restoreAbsentPaths", R::RestoreTo{"r", "c", std::nullopt, std::nullopt},
                   R"({"commit":"c","method":"restore.to","repo":"r"})"},
        EncodeCase{"restoreEmptyPathsLeftOut", R::RestoreTo{"r", "c", std::nullopt, std::vector<std::string>{}},
                   R"({"commit":"c","method":"restore.to","repo":"r"})"},
        EncodeCase{"restoreEmptyLabelKeptPathsInOrder",
                   R::RestoreTo{"r", "c", "", std::vector<std::string>{"z/b.txt", "a.txt"}},
                   R"({"commit":"c","label":"","method":"restore.to","paths":["z\/b.txt","a.txt"],"repo":"r"})"},
        EncodeCase{"ghost", R::GhostFind{std::nullopt, "q"}, R"({"method":"ghost.find","query":"q"})"},
        EncodeCase{"reviewList", R::ReviewList{"r"}, R"({"method":"review.list","repo":"r"})"},
        EncodeCase{"reviewSubmitRequestChanges", R::ReviewSubmit{"r", "rv", ReviewDecision::requestChanges, "n"},
                   R"({"decision":"request_changes","method":"review.submit","note":"n","repo":"r","reviewId":"rv"})"},
        EncodeCase{"omni", R::OmniSearch{"r", "q"}, R"({"method":"omni.search","query":"q","repo":"r"})"},
        EncodeCase{"broker", R::BrokerStatus{std::nullopt}, R"({"method":"broker.status"})"},
        EncodeCase{"settings", R::RepoSettings{"r"}, R"({"method":"repo.settings","repo":"r"})"},
        EncodeCase{"repoAdd", R::RepoAdd{"/Users/a/p", std::nullopt},
                   R"({"method":"repo.add","path":"\/Users\/a\/p"})"},
        EncodeCase{"provision", R::ProvisionScope{"/d", "pw"},
                   R"({"method":"provision.scope","path":"\/d","recoveryPassphrase":"pw"})"},
        EncodeCase{"prepareCanonicalHasNoMode", R::RecoveryPrepare{"/d", "pw", RecoveryPhraseMode::canonical},
                   R"({"method":"recovery.prepare","path":"\/d","recoveryPassphrase":"pw"})"},
        EncodeCase{"prepareExact", R::RecoveryPrepare{"/d", "pw", RecoveryPhraseMode::exact},
                   R"({"method":"recovery.prepare","path":"\/d","phraseMode":"exact","recoveryPassphrase":"pw"})"},
        EncodeCase{"discard", R::RecoveryDiscard{"d", "s"}, R"({"method":"recovery.discard","path":"d","scopeId":"s"})"},
        EncodeCase{"recover", R::RecoverScope{"d", "m"}, R"({"method":"recover.scope","path":"d","recoveryMaterial":"m"})"},
        EncodeCase{"enrollRequest", R::EnrollRequest{"d"}, R"({"method":"enroll.request","path":"d"})"},
        EncodeCase{"enrollDevice", R::EnrollDevice{"d", "t"}, R"({"method":"enroll.device","path":"d","requestToken":"t"})"},
        EncodeCase{"enrollFinish", R::EnrollFinish{"d", "g"}, R"({"grantToken":"g","method":"enroll.finish","path":"d"})"},
        EncodeCase{"historyNoLimit", R::ActivityHistory{std::nullopt}, R"({"method":"activity.history"})"},
        EncodeCase{"historyZeroLimitLeftOut", R::ActivityHistory{0}, R"({"method":"activity.history"})"},
        EncodeCase{"historyNegativeLimitLeftOut", R::ActivityHistory{-5}, R"({"method":"activity.history"})"},
        EncodeCase{"historyLimit50", R::ActivityHistory{50}, R"({"limit":50,"method":"activity.history"})"},
        EncodeCase{"historyLimitCapped", R::ActivityHistory{1000}, R"({"limit":200,"method":"activity.history"})"},
        EncodeCase{"repoRemove", R::RepoRemove{"r"}, R"({"method":"repo.remove","repo":"r"})"},
        EncodeCase{"escapesKeepOneLine", R::GhostFind{std::nullopt, "a\nb\t\"c\\\x01\u00e9"},
                   "{\"method\":\"ghost.find\",\"query\":\"a\\nb\\t\\\"c\\\\\\u0001\u00e9\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw line feed would split one request into two lines. Every string here, including one inside
// the paths array, must therefore carry it as the two characters backslash and n.
TEST(DaemonRequest, NoLineEverHoldsARawLineFeed) {
    const DaemonRequest r = R::RestoreTo{"r\n", "c\r\n", "l\n", std::vector<std::string>{"a\nb"}};
    EXPECT_EQ(r.encodedLine().find('\n'), std::string::npos);
}

// The line of a create or modify cut around its content: the text before,
// the content as the line carries it and the text after are the line.
TEST(DaemonRequest, TheLineAroundAContentIsTheLineWithoutIt) {
    // The contents are chosen for their slashes, which the encoder writes as two characters:
    // "////" takes eight characters in the line. Empty contents are included, where before and
    // after must join directly.
    const std::vector<DaemonRequest> cases = {
        R::ContentCreate{"parent", std::string("v1"), "a/b.txt", "Zm9v/+/z", std::string("item:1"), false},
        R::ContentCreate{"root", std::nullopt, "z", "", std::nullopt, true},
        R::ContentModify{"item:1", "v2", "YmFy/+"},
        R::ContentModify{"", "", "////"},
    };
    for (const auto& request : cases) {
        // as returns a pointer that is null when the request holds another alternative, so this
        // picks the content of a create or else of a modify. The reference points into the
        // request, which outlives the loop body.
        const std::string& content = request.as<R::ContentCreate>() != nullptr
                                         ? request.as<R::ContentCreate>()->bytesBase64
                                         : request.as<R::ContentModify>()->bytesBase64;
        const auto around = request.encodedLineAroundContent();
        std::string line = around.before;
        // In pieces of any size.
        for (std::size_t at = 0; at < content.size(); at += 3) {
            // Appends each piece with its escapes. "Zm9v/+/z" goes in as "Zm9", "v/+" and "/z",
            // and the sum must equal the content escaped in one go, so a caller can stream a large
            // content without holding all of it in the line. substr shortens the last piece by
            // itself.
            DaemonRequest::appendContentText(line, std::string_view(content).substr(at, 3));
        }
        line += around.after;
        EXPECT_EQ(line, request.encodedLine());
        // The cut lies just behind the opening quote of the value, so after has to begin with the
        // closing quote. The content must be appended without quotes.
        EXPECT_TRUE(around.before.ends_with(R"("bytesBase64":")")) << around.before;
    }
    // The content's own text is not checked; any other text still is.
    const DaemonRequest unread = R::ContentModify{"item:1", "v2", std::string("\xff")};
    EXPECT_NO_THROW(unread.encodedLineAroundContent());
    const DaemonRequest invalid = R::ContentModify{std::string("\xff"), "v2", "YQ=="};
    EXPECT_PROTOCOL_ERROR(invalid.encodedLineAroundContent(), E::encodeFailed());
    const DaemonRequest other = R::ContentRename{"item:1", "v3", "parent", "c.txt"};
    // A rename has no content to cut around. Asking for it is a mistake in the calling code and
    // not a protocol failure, hence the different exception type.
    EXPECT_THROW(other.encodedLineAroundContent(), std::logic_error);
}

// The full encoder reports text that is not UTF-8 as a protocol error of its own, so a caller
// handles it like other protocol failures and gets no line at all.
TEST(DaemonRequest, InvalidUtf8IsAnEncodeFailure) {
    const DaemonRequest r = R::SyncPull{std::string("r\xff")};
    EXPECT_PROTOCOL_ERROR(r.encodedLine(), E::encodeFailed());
}

// Every line parses back to the request it came from (the worker's side).
TEST(DaemonRequest, EveryCaseSurvivesEncodeAndParse) {
    // Holds one request of each alternative, with values that encoding preserves. The history
    // limit is 200 because that is the cap: 1000 would be written as 200 and come back unequal.
    // The milestone limit of -3 survives, as that request has no cap. An empty paths list would
    // not survive, since it is left out and cannot be told from an absent one.
    const std::vector<DaemonRequest> all = {
        R::SyncPull{"r"},
        R::ContentEnumerate{"c", "p"},
        R::ContentItem{"i"},
        R::ContentFetch{"i", "v"},
        R::ContentCreate{"p", "b", "f", "QQ==", "l", true},
        R::ContentModify{"i", "v", "QQ=="},
        R::ContentRename{"i", "v", "np", "nf"},
        R::ContentDelete{"i", "v", "h", true},
        R::ContentChangesSince{"s"},
        R::TimelineMilestones{"r", "p", -3},
        R::TimelineLineDiff{"r", "s"},
        R::RestoreTo{"r", "c", "l", std::vector<std::string>{"a/", "b"}},
        R::GhostFind{"r", "q"},
        R::ReviewList{std::nullopt},
        R::ReviewSubmit{"r", "rv", ReviewDecision::requestChanges, std::nullopt},
        R::OmniSearch{std::nullopt, "q"},
        R::BrokerStatus{"r"},
        R::RepoSettings{std::nullopt},
        R::RepoAdd{"/p", "r"},
        R::ProvisionScope{"/d", "pw"},
        R::RecoveryPrepare{"/d", "pw", RecoveryPhraseMode::exact},
        R::RecoveryDiscard{"/d", "s"},
        R::RecoverScope{"/d", "m"},
        R::EnrollRequest{"/d"},
        R::EnrollDevice{"/d", "t"},
        R::EnrollFinish{"/d", "g"},
        R::ActivityHistory{200},
        R::RepoRemove{"r"},
        R::RuntimeInfo{},
        R::SyncStatus{},
        R::SyncSubscribe{},
        R::RepoList{},
    };
    // Ties the list to the variant: adding an alternative to DaemonRequest without a request here
    // fails the test. Only the number is compared, so a new entry must really be of the new kind.
    ASSERT_EQ(all.size(), std::variant_size_v<DaemonRequest::Value>);
    for (const auto& request : all) {
        const std::string line = request.encodedLine();
        // Equality covers the alternative and its fields, so a key that the encoder and the parser
        // name differently is noticed.
        EXPECT_EQ(DaemonRequest::parseLine(line), request) << line;
        // Both searches must land on the same position, which holds when the first method key is
        // directly followed by the name that method() returns.
        EXPECT_EQ(line.find(std::string("\"method\":\"") + std::string(request.method()) + "\""), line.find("\"method\""));
    }
}

// Strictness in the parser gives each request a single accepted meaning: unknown keys, wrong types
// and written-out defaults are all errors.
TEST(DaemonRequest, ParsingRefusesWhatTheEncoderNeverWrites) {
    struct Case {
        const char* line;
        DaemonProtocolError error;
    };
    // A key whose value is not acceptable is reported as missing, even though it is there:
    // recursive false, a history limit of 500 above the cap of 200, the phraseMode canonical and
    // an empty paths array would all have been left out or lowered by the encoder. The decision
    // "Approve" fails because raw values are matched with case. An unknown key is named in its
    // error.
    const std::vector<Case> cases = {
        {R"([1])", E::malformedReply("request line is not a JSON object")},
        {R"({"method":"nope"})", E::malformedReply("request names an unknown method")},
        {R"({"repo":"r"})", E::missingField("method")},
        {R"({"method":"sync.pull"})", E::missingField("repo")},
        {R"({"method":"sync.pull","repo":5})", E::missingField("repo")},
        {R"({"method":"sync.pull","repo":"r","extra":1})", E::malformedReply("request has an unknown key: extra")},
        {R"({"baseVersion":"v","id":"i","method":"content.delete","recursive":false})", E::missingField("recursive")},
        {R"({"method":"activity.history","limit":500})", E::missingField("limit")},
        {R"({"method":"recovery.prepare","path":"p","recoveryPassphrase":"x","phraseMode":"canonical"})",
         E::missingField("phraseMode")},
        {R"({"commit":"c","method":"restore.to","paths":[]})", E::missingField("paths")},
        {R"({"decision":"Approve","method":"review.submit","reviewId":"r"})", E::missingField("decision")},
    };
    for (const auto& c : cases) {
        EXPECT_PROTOCOL_ERROR(DaemonRequest::parseLine(c.line), c.error) << c.line;
    }
}

// Requests that hold a passphrase or a grant token report that they carry secrets, and their log
// text is the bare method name, so neither "correct horse" nor "grant-123" can reach a log through
// it. The pull request shows that the mark is not set on everything.
TEST(DaemonRequest, SecretBearingRequestsAreMarkedAndDescribedByMethodOnly) {
    const DaemonRequest prepare = R::RecoveryPrepare{"/d", "correct horse", RecoveryPhraseMode::exact};
    const DaemonRequest finish = R::EnrollFinish{"/d", "grant-123"};
    const DaemonRequest pull = R::SyncPull{"r"};
    EXPECT_TRUE(prepare.carriesSecrets());
    EXPECT_TRUE(finish.carriesSecrets());
    EXPECT_FALSE(pull.carriesSecrets());
    EXPECT_EQ(prepare.logDescription(), "recovery.prepare");
    EXPECT_EQ(finish.logDescription(), "enroll.finish");
}

// The raw names are the spelling of the line format and not of the C++ enumerators:
// request_changes maps to requestChanges. Nothing is trimmed or lowered, so "exact " with a
// trailing space yields nullopt, and the caller decides what that means.
TEST(DaemonRequest, EnumerationsReadOnlyTheirExactRawValues) {
    EXPECT_EQ(reviewDecisionFromRaw("request_changes"), ReviewDecision::requestChanges);
    EXPECT_EQ(reviewDecisionFromRaw("Approve"), std::nullopt);
    EXPECT_EQ(recoveryPhraseModeFromRaw("exact"), RecoveryPhraseMode::exact);
    EXPECT_EQ(recoveryPhraseModeFromRaw("exact "), std::nullopt);
}

}  // namespace
}  // namespace orvel::sync_model::daemon_request_tests
