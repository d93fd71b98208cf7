/*
 * Checks, string for string, what LineDiffRenderer::render makes of a line diff: separator rows,
 * line rows, file summaries and the labels for hidden content. Small builders assemble the input,
 * diffOf wraps it, and render takes it with the paths of the files to show collapsed. Tests then
 * compare whole rendered values, or only the separator rows pulled out by separators(). Most cases
 * sit in tables whose rows share no state, so a new rule can be added as one more row. The last
 * test covers equality of TimelineDiffRender, which can carry such a rendered document as its
 * payload.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/Presentation/LineDiffRenderer.hpp"

namespace orvel::sync_model::line_diff_renderer_tests {
namespace {

// The two ends of the signed 64-bit range. Adding a count to kMax, or subtracting kMin from a
// positive number, leaves the range, which is undefined behaviour for signed integers in C++.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The lines are independent of the four numbers, and many cases leave them empty. A hunk without
// lines still renders its header row, which is all the separator tests need.
LineDiffHunk hunk(std::int64_t oldStart, std::int64_t oldCount, std::int64_t newStart, std::int64_t newCount,
                  std::vector<LineDiffLine> lines = {}) {
    return LineDiffHunk{oldStart, oldCount, newStart, newCount, std::move(lines)};
}

// Both line numbers are optional because a removed line has no place in the new text and an added
// line has none in the old.
LineDiffLine line(LineDiffLineKind kind, std::string text, std::optional<std::int64_t> oldNumber,
                  std::optional<std::int64_t> newNumber, bool noNewline = false) {
    return LineDiffLine{kind, std::move(text), oldNumber, newNumber, noNewline};
}

// The added and removed totals are passed in, not counted from the hunks, so a case can give the
// summary numbers that its lines don't support. Fields that are not parameters, such as
// hiddenLines, reason or status, are set by the tests on the returned value before it is rendered.
LineDiffFile file(std::string path, std::vector<LineDiffHunk> hunks, std::optional<std::int64_t> added = 0,
                  std::optional<std::int64_t> removed = 0) {
    LineDiffFile f;
    f.path = std::move(path);
    f.status = MilestoneChangeStatus::modified;
    f.added = added;
    f.removed = removed;
    f.hunks = std::move(hunks);
    return f;
}

MilestoneLineDiff diffOf(std::vector<LineDiffFile> files, std::int64_t omittedFiles = 0) {
    MilestoneLineDiff d;
    d.snapshotID = "s1";
    d.files = std::move(files);
    d.omittedFiles = omittedFiles;
    return d;
}

LineDiffRenderedRow sep(std::string text, std::string spoken) {
    return LineDiffRenderedRow::separator(std::move(text), std::move(spoken));
}

// Separator rows of a one-file render, as (text, spoken) pairs.
std::vector<LineDiffSeparator> separators(const std::vector<LineDiffHunk>& hunks) {
    // The empty second argument keeps the file expanded; a collapsed one would have no rows to
    // inspect. at(0) throws when no file was rendered, which fails the test instead of reading
    // past the end.
    const auto doc = LineDiffRenderer::render(diffOf({file("a.txt", hunks)}), {});
    std::vector<LineDiffSeparator> out;
    for (const auto& row : doc.files.at(0).rows) {
        // separatorValue() gives null for a row that is a line. The separator is copied out
        // because doc is destroyed when the function returns.
        if (const auto* s = row.separatorValue()) out.push_back(*s);
    }
    return out;
}

TEST(LineDiffRenderer, OneFileWithTwoHunksRendersEveryRowExactly) {
    auto f = file("src/a.txt",
                  {hunk(1, 3, 1, 3,
                        {line(LineDiffLineKind::context, "one", 1, 1),
                         line(LineDiffLineKind::remove, "two", 2, std::nullopt),
                         line(LineDiffLineKind::add, "TWO", std::nullopt, 2),
                         line(LineDiffLineKind::context, "three", 3, 3)}),
                   hunk(10, 3, 10, 3, {line(LineDiffLineKind::add, "ten", std::nullopt, 10, true)})},
                  2, 1);
    // The hidden count feeds only the label at the end of the file. It must not alter the summary
    // or the gap note.
    f.hiddenLines = 12;
    const auto doc = LineDiffRenderer::render(diffOf({f}), {});

    // Order matters here: a hunk's header, then its lines, then the gap note, which stands before
    // the header of the next hunk and not after it.
    const std::vector<LineDiffRenderedRow> expectedRows = {
        sep("@@ -1,3 +1,3 @@", "Hunk starting at old line 1, new line 1"),
        LineDiffRenderedRow::line(LineDiffLineRender(" ", "one", LineDiffLineKind::context, "context line", 1, 1, false)),
        LineDiffRenderedRow::line(
            LineDiffLineRender("-", "two", LineDiffLineKind::remove, "removed line", 2, std::nullopt, false)),
        LineDiffRenderedRow::line(
            LineDiffLineRender("+", "TWO", LineDiffLineKind::add, "added line", std::nullopt, 2, false)),
        LineDiffRenderedRow::line(
            LineDiffLineRender(" ", "three", LineDiffLineKind::context, "context line", 3, 3, false)),
        sep("\u22EF lines 4\u20139 unchanged", "Lines 4 through 9 unchanged"),
        sep("@@ -10,3 +10,3 @@", "Hunk starting at old line 10, new line 10"),
        LineDiffRenderedRow::line(
            LineDiffLineRender("+", "ten", LineDiffLineKind::add, "added line", std::nullopt, 10, true)),
    };
    // The trailing nullopt is the label for omitted files, absent because diffOf passes zero by
    // default.
    const LineDiffDocumentRender expected{
        {LineDiffFileRender("src/a.txt", MilestoneChangeStatus::modified, "2 added, 1 removed", true, expectedRows,
                            "12 more lines hidden")},
        std::nullopt};
    EXPECT_EQ(doc, expected);
    // The note's bytes: U+22EF, then U+2013 between the numbers.
    EXPECT_EQ(doc.files[0].rows[5].separatorValue()->text, "\xE2\x8B\xAF lines 4\xE2\x80\x93" "9 unchanged");
    // Same input, same render.
    EXPECT_EQ(LineDiffRenderer::render(diffOf({f}), {}), doc);
}

TEST(LineDiffRenderer, GapNotesAndHunkHeaders) {
    struct Case {
        const char* name;
        std::vector<LineDiffHunk> hunks;
        std::vector<LineDiffSeparator> expected;
    };
    const std::vector<Case> cases = {
        {"added-only hunk", {hunk(0, 0, 1, 5)}, {{"@@ -0,0 +1,5 @@", "Hunk, 5 lines added at line 1"}}},
        {"removed-only hunk", {hunk(4, 2, 3, 0)}, {{"@@ -4,2 +3,0 @@", "Hunk, 2 lines removed at line 4"}}},
        {"plural kept for one line", {hunk(0, 0, 7, 1)}, {{"@@ -0,0 +7,1 @@", "Hunk, 1 lines added at line 7"}}},
        {"gap on the parent's side",
         {hunk(1, 3, 1, 3), hunk(10, 3, 10, 3)},
         {{"@@ -1,3 +1,3 @@", "Hunk starting at old line 1, new line 1"},
          {"\u22EF lines 4\u20139 unchanged", "Lines 4 through 9 unchanged"},
          {"@@ -10,3 +10,3 @@", "Hunk starting at old line 10, new line 10"}}},
        {"one-line gap keeps the range",
         {hunk(1, 6, 1, 6), hunk(8, 1, 8, 1)},
         {{"@@ -1,6 +1,6 @@", "Hunk starting at old line 1, new line 1"},
          {"\u22EF lines 7\u20137 unchanged", "Lines 7 through 7 unchanged"},
          {"@@ -8,1 +8,1 @@", "Hunk starting at old line 8, new line 8"}}},
        {"adjacent hunks have no note",
         {hunk(1, 3, 1, 3), hunk(4, 2, 4, 2)},
         {{"@@ -1,3 +1,3 @@", "Hunk starting at old line 1, new line 1"},
          {"@@ -4,2 +4,2 @@", "Hunk starting at old line 4, new line 4"}}},
        {"added-only hunk after another counts on the new side",
         {hunk(1, 2, 1, 2), hunk(0, 0, 6, 5)},
         {{"@@ -1,2 +1,2 @@", "Hunk starting at old line 1, new line 1"},
          {"\u22EF lines 3\u20135 unchanged", "Lines 3 through 5 unchanged"},
          {"@@ -0,0 +6,5 @@", "Hunk, 5 lines added at line 6"}}},
        {"previous hunk empty on both sides: no note",
         {hunk(0, 0, 0, 0), hunk(5, 1, 5, 1)},
         {{"@@ -0,0 +0,0 @@", "Hunk, 0 lines added at line 0"},
          {"@@ -5,1 +5,1 @@", "Hunk starting at old line 5, new line 5"}}},
        {"overlapping hunks: no note",
         {hunk(1, 10, 1, 10), hunk(5, 2, 5, 2)},
         {{"@@ -1,10 +1,10 @@", "Hunk starting at old line 1, new line 1"},
          {"@@ -5,2 +5,2 @@", "Hunk starting at old line 5, new line 5"}}},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message. EXPECT_EQ does not stop the loop, so one run
        // reports each failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(separators(c.hunks), c.expected);
    }
}

// Worker numbers reach the gap arithmetic unchecked: a previous hunk near the
// top of the integer range must neither wrap nor trap (the sanitizers abort on
// signed overflow), and huge numbers print in full.
TEST(LineDiffRenderer, HugeWorkerNumbersNeitherOverflowNorWrap) {
    const std::string max = std::to_string(kMax);
    const std::string min = std::to_string(kMin);
    struct Case {
        const char* name;
        std::vector<LineDiffHunk> hunks;
        std::vector<LineDiffSeparator> expected;
    };
    // In the first case kMax + kMax would wrap to -2 and produce a false note from -2 up to kMax -
    // 1, so the expected list has none. With the smallest start, kMin + 1 still fits and the note
    // is printed, but the length of that gap does not fit in 64 bits; the bounds have to be
    // compared, not subtracted. Negative counts must not reach the sum either: 1 + -5 = -4 would
    // invent a gap from -4 to 8. They are not zero, so their headers keep the ordinary wording.
    const std::vector<Case> cases = {
        {"old start + count past the top",
         {hunk(kMax, kMax, 1, 1), hunk(kMax, 1, 1, 1)},
         {{"@@ -" + max + "," + max + " +1,1 @@", "Hunk starting at old line " + max + ", new line 1"},
          {"@@ -" + max + ",1 +1,1 @@", "Hunk starting at old line " + max + ", new line 1"}}},
        {"new start + count past the top",
         {hunk(0, 0, kMax - 1, 2), hunk(0, 0, kMax, 3)},
         {{"@@ -0,0 +" + std::to_string(kMax - 1) + ",2 @@", "Hunk, 2 lines added at line " + std::to_string(kMax - 1)},
          {"@@ -0,0 +" + max + ",3 @@", "Hunk, 3 lines added at line " + max}}},
        {"gap up to the largest start",
         {hunk(1, 1, 1, 1), hunk(kMax, 1, kMax, 1)},
         {{"@@ -1,1 +1,1 @@", "Hunk starting at old line 1, new line 1"},
          {"\u22EF lines 2\u2013" + std::to_string(kMax - 1) + " unchanged",
           "Lines 2 through " + std::to_string(kMax - 1) + " unchanged"},
          {"@@ -" + max + ",1 +" + max + ",1 @@", "Hunk starting at old line " + max + ", new line " + max}}},
        {"smallest previous start",
         {hunk(kMin, 1, kMin, 1), hunk(3, 1, 3, 1)},
         {{"@@ -" + min + ",1 +" + min + ",1 @@", "Hunk starting at old line " + min + ", new line " + min},
          {"\u22EF lines " + std::to_string(kMin + 1) + "\u20132 unchanged",
           "Lines " + std::to_string(kMin + 1) + " through 2 unchanged"},
          {"@@ -3,1 +3,1 @@", "Hunk starting at old line 3, new line 3"}}},
        {"negative counts give no note",
         {hunk(1, -5, 1, -5), hunk(9, 1, 9, 1)},
         {{"@@ -1,-5 +1,-5 @@", "Hunk starting at old line 1, new line 1"},
          {"@@ -9,1 +9,1 @@", "Hunk starting at old line 9, new line 9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(separators(c.hunks), c.expected);
    }
}

TEST(LineDiffRenderer, FileSummaries) {
    struct Case {
        const char* name;
        // No reason means the file has a real diff, and the summary is built from its counts.
        std::optional<LineDiffSkipReason> reason;
        std::optional<std::int64_t> added;
        std::optional<std::int64_t> removed;
        std::vector<std::string> texts;
        std::string expected;
    };
    // A skip reason replaces the whole summary: the binary case has counts and a CRLF line, yet
    // neither shows. Without a reason, one line ending in a carriage return is enough for the CRLF
    // suffix, while a carriage return inside a line is not. Absent counts read as 0, and a
    // negative count is printed as it stands.
    const std::vector<Case> cases = {
        {"counts", std::nullopt, 3, 1, {"a", "b"}, "3 added, 1 removed"},
        {"CRLF lines", std::nullopt, 3, 1, {"a\r", "b\r"}, "3 added, 1 removed, CRLF"},
        {"one CRLF line is enough", std::nullopt, 3, 1, {"a", "b\r"}, "3 added, 1 removed, CRLF"},
        {"inner carriage return is not CRLF", std::nullopt, 1, 0, {"a\rb"}, "1 added, 0 removed"},
        {"absent counts are 0", std::nullopt, std::nullopt, std::nullopt, {}, "0 added, 0 removed"},
        {"huge counts", std::nullopt, kMax, kMin, {}, std::to_string(kMax) + " added, " + std::to_string(kMin) + " removed"},
        {"binary with counts", LineDiffSkipReason::binary, 3, 1, {"a\r"}, "Binary file"},
        {"nonUtf8", LineDiffSkipReason::nonUtf8, std::nullopt, std::nullopt, {}, "Not UTF-8 text"},
        {"tooLarge", LineDiffSkipReason::tooLarge, std::nullopt, std::nullopt, {}, "Too large to diff"},
        {"tooComplex", LineDiffSkipReason::tooComplex, std::nullopt, std::nullopt, {}, "Too many changes to diff"},
        {"unavailable", LineDiffSkipReason::unavailable, std::nullopt, std::nullopt, {}, "Content unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LineDiffLine> lines;
        // Each text becomes an added line with the same number 1, since the summary depends on the
        // text endings and not on numbering.
        for (const auto& t : c.texts) lines.push_back(line(LineDiffLineKind::add, t, std::nullopt, 1));
        // The hunk's count follows the texts, but the summary must use c.added and c.removed: two
        // texts still read as "3 added".
        auto f = file("f", {hunk(0, 0, 1, static_cast<std::int64_t>(lines.size()), lines)}, c.added, c.removed);
        f.reason = c.reason;
        // Rendered both expanded and collapsed. A collapsed file has no rows, so the CRLF suffix
        // has to come from the input lines and cannot be derived from rendered ones.
        EXPECT_EQ(LineDiffRenderer::render(diffOf({f}), {}).files.at(0).summary, c.expected);
        // Collapsed files keep their summary.
        EXPECT_EQ(LineDiffRenderer::render(diffOf({f}), {"f"}).files.at(0).summary, c.expected);
    }
}

TEST(LineDiffRenderer, CarriageReturnDroppedOnlyAtTheEnd) {
    // Exactly one trailing carriage return goes: "d\r\r" keeps its first one, and a line holding
    // nothing else becomes empty but still gets its row.
    const auto f = file("w.txt", {hunk(1, 3, 1, 3,
                                       {line(LineDiffLineKind::context, "a\r", 1, 1),
                                        line(LineDiffLineKind::context, "b\rc", 2, 2),
                                        line(LineDiffLineKind::context, "d\r\r", 3, 3),
                                        line(LineDiffLineKind::context, "\r", 4, 4)})},
                        0, 0);
    const auto doc = LineDiffRenderer::render(diffOf({f}), {});
    const auto& rows = doc.files.at(0).rows;
    // One header plus four lines, although the hunk claims three. The assertion ends the test on a
    // mismatch, before the indexing below could run out of bounds.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].lineValue()->text, "a");
    EXPECT_EQ(rows[2].lineValue()->text, "b\rc");
    EXPECT_EQ(rows[3].lineValue()->text, "d\r");
    EXPECT_EQ(rows[4].lineValue()->text, "");
    // The suffix is still there although the rows have lost their final carriage returns, so
    // detection looks at the text before it is stripped.
    EXPECT_EQ(doc.files[0].summary, "0 added, 0 removed, CRLF");
}

TEST(LineDiffRenderer, CollapsedFileKeepsOnlyItsSummary) {
    auto a = file("a.txt", {hunk(1, 1, 1, 1, {line(LineDiffLineKind::add, "x", std::nullopt, 1)})}, 1, 0);
    // Would give "12 more lines hidden" if the file were expanded; collapsing must drop this label
    // along with the rows.
    a.hiddenLines = 12;
    a.status = MilestoneChangeStatus::added;
    auto b = file("b.txt", {hunk(1, 1, 1, 1)}, 0, 0);
    b.hiddenLines = 1;
    // Only a.txt is collapsed. The second path matches no file and must have no effect.
    const auto doc = LineDiffRenderer::render(diffOf({a, b}), {"a.txt", "not-there"});
    ASSERT_EQ(doc.files.size(), 2u);
    EXPECT_EQ(doc.files[0],
              LineDiffFileRender("a.txt", MilestoneChangeStatus::added, "1 added, 0 removed", false, {}, std::nullopt));
    EXPECT_TRUE(doc.files[1].expanded);
    EXPECT_EQ(doc.files[1].hiddenLabel, std::optional<std::string>("1 more line hidden"));
    // The single row is the header of a hunk that has no lines.
    EXPECT_EQ(doc.files[1].rows.size(), 1u);
}

TEST(LineDiffRenderer, OmittedFilesLabel) {
    struct Case {
        std::int64_t omitted;
        std::optional<std::string> expected;
    };
    // Zero and anything below it give no label at all, and exactly 1 takes the singular. A test
    // for "not zero" would let -3 through.
    const std::vector<Case> cases = {
        {0, std::nullopt},
        {-3, std::nullopt},
        {kMin, std::nullopt},
        {1, "1 more file hidden"},
        {4, "4 more files hidden"},
        {kMax, std::to_string(kMax) + " more files hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.omitted);
        // The label depends on the count alone, so it appears even when the diff lists no files.
        const auto doc = LineDiffRenderer::render(diffOf({}, c.omitted), {});
        EXPECT_TRUE(doc.files.empty());
        EXPECT_EQ(doc.omittedFilesLabel, c.expected);
    }
}

TEST(LineDiffRenderer, TruncationFieldsDoNotChangeTheRender) {
    auto f = file("a", {hunk(1, 1, 1, 1, {line(LineDiffLineKind::context, "x", 1, 1)})}, 0, 0);
    // Rendered before the truncation fields are set, as the baseline. The fields are then filled
    // on the file and on the diff, so a render that reads either level would differ.
    const auto plain = LineDiffRenderer::render(diffOf({f}), {});
    f.truncated = true;
    f.truncations = {LineDiffTruncation::maxLines};
    f.noTrailingNewline = LineDiffNoTrailingNewline::both;
    auto d = diffOf({f});
    d.truncated = true;
    d.truncations = {LineDiffTruncation::maxFiles, LineDiffTruncation::maxBytes};
    EXPECT_EQ(LineDiffRenderer::render(d, {}), plain);
}

TEST(LineDiffRenderer, HiddenLabel) {
    struct Case {
        std::int64_t count;
        std::optional<std::string> expected;
    };
    // Called directly, without a render around it. Numbers are plain digits with no grouping, as
    // 1000000 shows, and the threshold and singular match those for omitted files.
    const std::vector<Case> cases = {
        {0, std::nullopt},
        {-2, std::nullopt},
        {kMin, std::nullopt},
        {1, "1 more line hidden"},
        {2, "2 more lines hidden"},
        {25, "25 more lines hidden"},
        {1000000, "1000000 more lines hidden"},
        {kMax, std::to_string(kMax) + " more lines hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(LineDiffRenderer::hiddenLabel(c.count), c.expected);
    }
}

TEST(TimelineDiffRender, CasesCompareByCaseAndPayload) {
    const LineDiffDocumentRender doc{{}, std::string("1 more file hidden")};
    EXPECT_EQ(TimelineDiffRender::line(doc).kind(), TimelineDiffRender::Case::line);
    EXPECT_EQ(TimelineDiffRender::line(doc).document(), doc);
    EXPECT_EQ(TimelineDiffRender::line(doc), TimelineDiffRender::line(doc));
    // Same case, different payload: a document with a label against an empty one.
    EXPECT_NE(TimelineDiffRender::line(doc), TimelineDiffRender::line({}));
    const auto whole = TimelineDiffRender::wholeFile("diff text", true);
    EXPECT_EQ(whole.kind(), TimelineDiffRender::Case::wholeFile);
    EXPECT_EQ(whole.contentDiff(), "diff text");
    EXPECT_TRUE(whole.truncated());
    // The text is identical, so only the truncated flag can make these two differ.
    EXPECT_NE(whole, TimelineDiffRender::wholeFile("diff text", false));
    EXPECT_NE(TimelineDiffRender::loading(), TimelineDiffRender::waiting());
    EXPECT_NE(TimelineDiffRender::unavailable(), TimelineDiffRender::empty());
    EXPECT_EQ(TimelineDiffRender::empty(), TimelineDiffRender::empty());
    // A line diff with an empty document is still a line diff, and must not compare equal to the
    // case that has nothing to show.
    EXPECT_NE(TimelineDiffRender::line({}), TimelineDiffRender::empty());
}

}  // namespace
}  // namespace orvel::sync_model::line_diff_renderer_tests
