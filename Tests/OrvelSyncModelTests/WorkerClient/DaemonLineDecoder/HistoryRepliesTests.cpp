/*
 * Pins how replies about milestones, line diffs, restores and ghosts are decoded, both the values
 * read and the exact error for each refusal. Most tests wrap a result in a success envelope and
 * pass the line to a decoder; a few hand a parsed object straight to the decoder for one
 * milestone, file or line. A missing or mistyped required field fails the reply. Many optional
 * fields fall back to a default or to none instead, and the tests show which ones do not.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::history_replies_tests {
namespace {

using D = DaemonLineDecoder;
using E = DaemonProtocolError;
using Json = D::Json;

// Takes the result as JSON text, not as a value. Some errors quote the full line, so the expected
// messages call this again to get the same text.
std::string ok(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

// Supplies the three required fields, so a test names only the optional ones. The extra text must
// be empty or start with a comma.
TimelineMilestone milestone(const std::string& extra) {
    return D::decodeMilestoneObject(Json::parse(R"({"snapshotID":"s1","label":"L","timestampMs":2000)" + extra + "}"));
}

TEST(MilestoneReplies, PageTotalsAndCursors) {
    const std::string m = R"({"snapshotID":"s","label":"l","timestampMs":1})";
    // Without a total the page counts its own items, here two.
    EXPECT_EQ(D::decodeMilestones(ok(R"({"items":[)" + m + "," + m + "]}")).total, 2);
    // A given total is kept even when the page has no items, so it can exceed what the page holds.
    EXPECT_EQ(D::decodeMilestones(ok(R"({"items":[],"total":40,"nextPage":"c2"})")),
              (MilestonePage{{}, 40, std::string("c2")}));
    // An empty string is still a cursor and differs from none. Null and a number both read as
    // none, without an error.
    EXPECT_EQ(D::decodeMilestones(ok(R"({"items":[],"nextPage":""})")).nextPage, std::string());
    EXPECT_EQ(D::decodeMilestones(ok(R"({"items":[],"nextPage":null})")).nextPage, std::nullopt);
    EXPECT_EQ(D::decodeMilestones(ok(R"({"items":[],"nextPage":3})")).nextPage, std::nullopt);
    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // A required field of the wrong type gives the same error as an absent one, as the quoted
    // timestamp shows. In the last case one good milestone does not save the page: the second
    // lacks its timestamp and the whole reply fails.
    const std::vector<Case> cases = {
        {"[]", E::malformedReply("timeline.milestones result is not an object: " + ok("[]"))},
        {"{}", E::missingField("items")},
        {R"({"items":[1]})", E::malformedReply("milestone is not an object")},
        {R"({"items":[{"label":"l","timestampMs":1}]})", E::missingField("snapshotID")},
        {R"({"items":[{"snapshotID":"s","timestampMs":1}]})", E::missingField("label")},
        {R"({"items":[{"snapshotID":"s","label":"l","timestampMs":"1"}]})", E::missingField("timestampMs")},
        {R"({"items":[)" + m + R"(,{"snapshotID":"s","label":"l"}]})", E::missingField("timestampMs")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeMilestones(ok(c.result)), c.error) << c.result;
}

TEST(MilestoneReplies, OptionalPartsFollowTheirRules) {
    const auto plain = milestone("");
    EXPECT_EQ(plain.snapshotID(), "s1");
    // The reply counts milliseconds and UnixTime counts seconds, so 2000 becomes 2.0.
    EXPECT_EQ(plain.timestamp(), UnixTime{2.0});
    // An absent fidelity reads as near. So does "Exact" below, since the match minds case and an
    // unknown word is no error.
    EXPECT_EQ(plain.fidelity(), RecallFidelity::near);
    EXPECT_EQ(plain.changedFiles(), std::nullopt);
    EXPECT_EQ(milestone(R"(,"fidelity":"exact")").fidelity(), RecallFidelity::exact);
    EXPECT_EQ(milestone(R"(,"fidelity":"Exact")").fidelity(), RecallFidelity::near);

    struct TotalCase {
        const char* extra;
        std::optional<std::int64_t> total;
    };
    // The total is the larger of the list's length and the number given: 3 paths with 2 give 3,
    // with 10 give 10. A fraction is cut, so 10.5 gives 10, and 1e300 fits no integer and counts
    // as absent. Without a usable list there is no total, and a single entry that is not a string
    // makes the list unusable.
    const std::vector<TotalCase> totals = {
        {R"(,"changedPaths":["a","b","c"],"changedPathsTotal":2)", 3},
        {R"(,"changedPaths":["a","b","c"])", 3},
        {R"(,"changedPaths":["a","b","c"],"changedPathsTotal":10)", 10},
        {R"(,"changedPaths":["a","b","c"],"changedPathsTotal":10.5)", 10},
        {R"(,"changedPaths":["a","b","c"],"changedPathsTotal":1e300)", 3},
        {R"(,"changedPathsTotal":5,"changedPathsTruncated":true)", std::nullopt},
        {R"(,"changedPaths":["a",1],"changedPathsTotal":5)", std::nullopt},
    };
    for (const auto& c : totals) EXPECT_EQ(milestone(c.extra).changedPathsTotal(), c.total) << c.extra;
    // The flag counts only beside a list. An empty list is enough to keep it, as the next check
    // shows.
    EXPECT_FALSE(milestone(R"(,"changedPathsTruncated":true)").changedPathsTruncated());
    EXPECT_TRUE(milestone(R"(,"changedPaths":[],"changedPathsTruncated":true)").changedPathsTruncated());

    // In the raw literal "\n" is a JSON escape, so the decoded diff holds a real newline.
    const auto withDiff = milestone(R"(,"contentDiff":"-a\n+b","contentDiffTruncated":true,"contentDiffKind":"other")");
    EXPECT_EQ(withDiff.contentDiff(), std::string("-a\n+b"));
    EXPECT_TRUE(withDiff.contentDiffTruncated());
    // With a diff present, an unknown kind reads as a whole file replacement and not as none.
    EXPECT_EQ(withDiff.contentDiffKind(), TimelineMilestoneContentDiffKind::wholeFileReplacement);
    // Without a diff, its kind and its flag are both dropped, even when their values are valid.
    const auto kindOnly = milestone(R"(,"contentDiffKind":"whole-file-replacement","contentDiffTruncated":true)");
    EXPECT_EQ(kindOnly.contentDiffKind(), std::nullopt);
    EXPECT_FALSE(kindOnly.contentDiffTruncated());

    EXPECT_EQ(milestone(R"(,"changes":[{"path":"a","status":"added"},{"path":"b","status":"deleted"}])").changes(),
              (std::vector<MilestonePathChange>{{"a", MilestoneChangeStatus::added}, {"b", MilestoneChangeStatus::deleted}}));
    // One unknown status discards the entire list, not just its entry, so a caller never gets a
    // shortened list that looks complete.
    EXPECT_EQ(milestone(R"(,"changes":[{"path":"a","status":"added"},{"path":"b","status":"renamed"}])").changes(),
              std::nullopt);
    // An empty list stays a list and is not turned into none.
    EXPECT_EQ(milestone(R"(,"changes":[])").changes(), std::vector<MilestonePathChange>{});
}

// This and the two strings below are nested into each other and are initialised in the order they
// are written, so each must stay below the one it uses.
const std::string line1 = R"({"kind":"add","text":"x\r","newNumber":1})";
const std::string hunk1 = R"({"oldStart":0,"oldCount":0,"newStart":1,"newCount":1,"lines":[)" + line1 + "]}";
// The truncations mix known words, an unknown one, a repeat and a number, to show which entries
// survive.
const std::string file1 =
    R"({"path":"a.txt","status":"modified","hunks":[)" + hunk1 +
    R"(],"hiddenLines":0,"truncated":false,"added":1,"removed":null,"noTrailingNewline":"after","truncations":["max-lines","max-cats","max-lines",4]})";

TEST(LineDiffReplies, ReadsTheWholeDiff) {
    const auto diff = D::decodeLineDiff(ok(
        R"({"snapshotID":"s2","parentSnapshotID":null,"files":[)" + file1 +
        R"(],"omittedFiles":2,"truncated":true,"truncations":["max-files"]})"));
    // The carriage return stays part of the text. The line has no old number in the reply, so that
    // field is none.
    const LineDiffLine expectedLine{LineDiffLineKind::add, "x\r", std::nullopt, 1, false};
    // Of the four truncations the unknown word and the number are dropped, while the repeat is
    // kept, so "max-lines" appears twice. The null count of removed lines reads as none.
    const LineDiffFile expectedFile{"a.txt", MilestoneChangeStatus::modified, std::nullopt, 1, std::nullopt,
                                    {LineDiffHunk{0, 0, 1, 1, {expectedLine}}}, 0, false,
                                    {LineDiffTruncation::maxLines, LineDiffTruncation::maxLines},
                                    LineDiffNoTrailingNewline::after};
    EXPECT_EQ(diff, (MilestoneLineDiff{"s2", std::nullopt, {expectedFile}, 2, true, {LineDiffTruncation::maxFiles}}));
    // A null parent reads as none above, and a text is kept here.
    EXPECT_EQ(D::decodeLineDiff(ok(R"({"snapshotID":"s","parentSnapshotID":"p","files":[],"omittedFiles":0,"truncated":false})"))
                  .parentSnapshotID,
              std::string("p"));
}

// A reply can be wrong in several places, and the error names the first one met. Moving a read in
// the decoder can therefore change which error a caller sees.
TEST(LineDiffReplies, FailuresInReadingOrder) {
    const std::string tail = R"(,"omittedFiles":0,"truncated":false})";
    struct Case {
        std::string result;
        DaemonProtocolError error;
    };
    // Everything around the file is valid, apart from what a case puts in the file, so the error
    // comes from there.
    auto withFile = [&](const std::string& file) { return R"({"snapshotID":"s","files":[)" + file + "]" + tail; };
    auto fileWith = [](const std::string& fields) { return "{" + fields + "}"; };
    // The head ends with a comma and the tail starts without one. Joined directly they form a
    // valid object that lacks only its hunks.
    const std::string goodFileHead = R"("path":"p","status":"added",)";
    const std::string goodFileTail = R"("hiddenLines":0,"truncated":false)";
    // An empty snapshot identifier and an omitted count of -1e19, which fits no integer, are
    // reported as missing. A parent may be absent, but an empty or numeric one is malformed, and
    // so is an unknown reason. A status of "renamed" fails the diff here, while in a milestone's
    // changes it only drops the list. A hunk lacking one of its four numbers is reported as
    // "hunk", without naming the number.
    const std::vector<Case> cases = {
        {"[]", E::malformedReply("timeline.lineDiff result is not an object: " + ok("[]"))},
        {R"({"snapshotID":"","files":[])" + tail, E::missingField("snapshotID")},
        {R"({"snapshotID":"s","parentSnapshotID":"","files":[])" + tail,
         E::malformedReply("timeline.lineDiff parentSnapshotID is invalid")},
        {R"({"snapshotID":"s","parentSnapshotID":4,"files":[])" + tail,
         E::malformedReply("timeline.lineDiff parentSnapshotID is invalid")},
        {R"({"snapshotID":"s","omittedFiles":0,"truncated":false})", E::missingField("files")},
        {R"({"snapshotID":"s","files":[],"truncated":false})", E::missingField("omittedFiles")},
        {R"({"snapshotID":"s","files":[],"omittedFiles":-1e19,"truncated":false})", E::missingField("omittedFiles")},
        {R"({"snapshotID":"s","files":[],"omittedFiles":0})", E::missingField("truncated")},
        // Files are read before "omittedFiles".
        {R"({"snapshotID":"s","files":[{"path":"p","status":"added","hunks":[{"oldStart":1}],"hiddenLines":0,"truncated":false}]})",
         E::missingField("hunk")},
        {withFile("3"), E::malformedReply("line diff file is not an object")},
        {withFile(fileWith(R"("status":"added","hunks":[],)" + goodFileTail)), E::missingField("path")},
        {withFile(fileWith(R"("path":"p","status":"renamed","hunks":[],)" + goodFileTail)), E::missingField("status")},
        {withFile(fileWith(goodFileHead + R"("reason":"Binary","hunks":[],)" + goodFileTail)),
         E::malformedReply("line diff reason is invalid")},
        {withFile(fileWith(goodFileHead + R"("reason":1,"hunks":[],)" + goodFileTail)),
         E::malformedReply("line diff reason is invalid")},
        {withFile(fileWith(goodFileHead + goodFileTail)), E::missingField("hunks")},
        {withFile(fileWith(goodFileHead + R"("hunks":[],"truncated":false)")), E::missingField("hiddenLines")},
        {withFile(fileWith(goodFileHead + R"("hunks":[],"hiddenLines":0)")), E::missingField("truncated")},
        {withFile(fileWith(goodFileHead + R"("hunks":[1],)" + goodFileTail)),
         E::malformedReply("line diff hunk is not an object")},
        {withFile(fileWith(goodFileHead + R"("hunks":[{"oldStart":1,"oldCount":1,"newStart":1,"lines":[]}],)" + goodFileTail)),
         E::missingField("hunk")},
        {withFile(fileWith(goodFileHead + R"("hunks":[{"oldStart":1,"oldCount":1,"newStart":1,"newCount":1}],)" + goodFileTail)),
         E::missingField("lines")},
        {withFile(fileWith(goodFileHead + R"("hunks":[{"oldStart":1,"oldCount":1,"newStart":1,"newCount":1,"lines":[{"kind":"insert","text":"a"}]}],)" + goodFileTail)),
         E::malformedReply("line diff line kind is invalid")},
        {withFile(fileWith(goodFileHead + R"("hunks":[{"oldStart":1,"oldCount":1,"newStart":1,"newCount":1,"lines":[{"kind":"add"}]}],)" + goodFileTail)),
         E::missingField("text")},
        {withFile(fileWith(goodFileHead + R"("hunks":[{"oldStart":1,"oldCount":1,"newStart":1,"newCount":1,"lines":["a"]}],)" + goodFileTail)),
         E::malformedReply("line diff line is not an object")},
    };
    for (const auto& c : cases) EXPECT_PROTOCOL_ERROR(D::decodeLineDiff(ok(c.result)), c.error) << c.result;
}

TEST(LineDiffReplies, OptionalFieldsNeverFail) {
    // A quoted count and an unknown newline word read as none here. The reason is valid on
    // purpose, since a bad one would refuse the file.
    const auto file = D::decodeLineDiffFileObject(Json::parse(
        R"({"path":"p","status":"deleted","reason":"non-utf8","hunks":[],"hiddenLines":3,"truncated":true,"noTrailingNewline":"neither","added":"2","removed":2.5})"));
    EXPECT_EQ(file.reason, LineDiffSkipReason::nonUtf8);
    EXPECT_EQ(file.noTrailingNewline, std::nullopt);
    EXPECT_EQ(file.added, std::nullopt);
    EXPECT_EQ(file.removed, 2);  // a fraction is truncated toward zero
    EXPECT_EQ(file.hiddenLines, 3);
    const auto line = D::decodeLineDiffLineObject(Json::parse(R"({"kind":"context","text":"t","oldNumber":null,"noNewline":true})"));
    // A null old number and an absent new number both read as none.
    EXPECT_EQ(line, (LineDiffLine{LineDiffLineKind::context, "t", std::nullopt, std::nullopt, true}));
}

TEST(RestoreReplies, ReadsResult) {
    // Only "restored" is required; every other field reads as none when absent.
    EXPECT_EQ(D::decodeRestore(ok(R"({"restored":"project"})")), (RestoreResult{"project", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(D::decodeRestore(ok(
                  R"({"restored":"files","checkpoint":"c","checkpointLabel":"before","head":"h","paths":["a/"],"removed":["b"]})")),
              (RestoreResult{"files", "c", "before", "h", std::vector<std::string>{"a/"}, std::vector<std::string>{"b"}}));
    // A list with one entry that is not a string is dropped as a whole, not cut down to "a".
    EXPECT_EQ(D::decodeRestore(ok(R"({"restored":"x","checkpoint":1,"paths":["a",2]})")), (RestoreResult{"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_PROTOCOL_ERROR(D::decodeRestore(ok("{}")), E::missingField("restored"));
    EXPECT_PROTOCOL_ERROR(D::decodeRestore(ok("[]")), E::malformedReply("restore.to result is not an object: " + ok("[]")));
    // A worker refusal reaches the caller verbatim.
    EXPECT_PROTOCOL_ERROR(D::decodeRestore(R"({"ok":false,"error":"unknown_commit: abc"})"),
                          E::daemonError("unknown_commit: abc"));
}

TEST(GhostReplies, ReadsHitsWithDefaults) {
    const auto hits = D::decodeGhosts(ok(
        R"([{"path":"a.txt","contentHash":"h","killedByCommit":"k"},{"path":"b","contentHash":"h2","killedByCommit":"k2","reason":"rename-away","killedAtMs":1500,"lastLiveCommit":"l"}])"));
    // Stops the test on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(hits.size(), 2u);
    // The first hit gives neither reason nor time, so they read as "delete" and zero.
    EXPECT_EQ(hits[0], (GhostHit{"a.txt", "h", "k", "delete", UnixTime{0}, std::nullopt}));
    // The identifier joins content hash, commit and path with "@", in that order.
    EXPECT_EQ(hits[0].id(), "h@k@a.txt");
    // 1500 milliseconds become 1.5 seconds.
    EXPECT_EQ(hits[1], (GhostHit{"b", "h2", "k2", "rename-away", UnixTime{1.5}, std::string("l")}));
    EXPECT_TRUE(D::decodeGhosts(ok("[]")).empty());
    // This result must be an array, so even an empty object is refused, while an empty array is
    // simply no hits.
    EXPECT_PROTOCOL_ERROR(D::decodeGhosts(ok("{}")), E::malformedReply("ghost.find result is not an array: " + ok("{}")));
    EXPECT_PROTOCOL_ERROR(D::decodeGhosts(ok("[[]]")), E::malformedReply("ghost is not an object"));
    EXPECT_PROTOCOL_ERROR(D::decodeGhosts(ok(R"([{"path":"a","killedByCommit":"k"}])")), E::missingField("contentHash"));
    EXPECT_PROTOCOL_ERROR(D::decodeGhosts(ok(R"([{"path":"a","contentHash":"h"}])")), E::missingField("killedByCommit"));
}

}  // namespace
}  // namespace orvel::sync_model::history_replies_tests
