/*
 * Turns a parsed line diff into display rows and labels, with separate wording for screen readers.
 * render() walks the files in order; each expanded file yields, hunk by hunk, an optional note on
 * the unchanged gap, a header and the lines, while a collapsed one yields only its summary. The
 * helpers keep no state and append to the row vector passed to them, so call order is row order.
 */
#include "OrvelSyncModel/Presentation/LineDiffRenderer.hpp"

#include <limits>
#include <string_view>

namespace orvel::sync_model {
namespace {

// Worker numbers may be anything a 64-bit integer holds; a sum that does not
// fit stays at the largest value instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Addition overflows only when both operands have the same sign, so the sign of b alone
        // tells which limit was crossed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

bool endsWithCarriageReturn(std::string_view text) noexcept { return !text.empty() && text.back() == '\r'; }

bool hasCarriageReturnLine(const LineDiffFile& file) noexcept {
    for (const auto& hunk : file.hunks) {
        for (const auto& line : hunk.lines) {
            if (endsWithCarriageReturn(line.text)) return true;
        }
    }
    return false;
}

std::string summary(const LineDiffFile& file) {
    // A skip reason replaces the counts altogether; without one, a missing count reads as 0.
    if (file.reason) {
        switch (*file.reason) {
            case LineDiffSkipReason::binary: return "Binary file";
            case LineDiffSkipReason::nonUtf8: return "Not UTF-8 text";
            case LineDiffSkipReason::tooLarge: return "Too large to diff";
            case LineDiffSkipReason::tooComplex: return "Too many changes to diff";
            case LineDiffSkipReason::unavailable: return "Content unavailable";
        }
    }
    std::string text = std::to_string(file.added.value_or(0));
    text += " added, ";
    text += std::to_string(file.removed.value_or(0));
    text += " removed";
    // One line ending in a carriage return is enough for the mark. renderLine() strips that
    // character, so the summary is where it remains visible.
    if (hasCarriageReturnLine(file)) text += ", CRLF";
    return text;
}

// The stretch of unchanged lines between two hunks, on the parent's side when
// both hunks have lines there, else on the new side; none when the hunks touch.
void appendGapNote(const LineDiffHunk& previous, const LineDiffHunk& hunk, std::vector<LineDiffRenderedRow>& rows) {
    std::int64_t first = 0;
    std::int64_t last = 0;
    // A side with a zero count has no lines to measure from, so a pure insertion falls through to
    // the new side. The start check also keeps the subtraction below from underflowing.
    if (hunk.oldStart >= 1 && hunk.oldCount >= 1 && previous.oldCount >= 1) {
        // First line after the previous hunk. Old start 10 with count 5 covers 10 to 14, so a next
        // hunk at 20 gives the note for 15 to 19. A saturated sum exceeds any possible last line
        // and gives no note.
        first = saturatingAdd(previous.oldStart, previous.oldCount);
        last = hunk.oldStart - 1;
    } else if (hunk.newStart >= 1 && hunk.newCount >= 1 && previous.newCount >= 1) {
        first = saturatingAdd(previous.newStart, previous.newCount);
        last = hunk.newStart - 1;
    } else {
        // Reached, for example, when a pure removal is followed by a pure insertion: neither side
        // has lines in both hunks.
        return;
    }
    // Touching hunks land here: after 10 to 14, a hunk at 15 gives first 15 and last 14.
    if (first > last) return;
    const std::string from = std::to_string(first);
    const std::string to = std::to_string(last);
    rows.push_back(LineDiffRenderedRow::separator("\u22EF lines " + from + "\u2013" + to + " unchanged",
                                                  "Lines " + from + " through " + to + " unchanged"));
}

void appendHeader(const LineDiffHunk& hunk, std::vector<LineDiffRenderedRow>& rows) {
    const std::string oldStart = std::to_string(hunk.oldStart);
    const std::string oldCount = std::to_string(hunk.oldCount);
    const std::string newStart = std::to_string(hunk.newStart);
    const std::string newCount = std::to_string(hunk.newCount);
    std::string spoken;
    if (hunk.oldCount == 0) {
        spoken = "Hunk, " + newCount + " lines added at line " + newStart;
    } else if (hunk.newCount == 0) {
        spoken = "Hunk, " + oldCount + " lines removed at line " + oldStart;
    } else {
        spoken = "Hunk starting at old line " + oldStart + ", new line " + newStart;
    }
    rows.push_back(LineDiffRenderedRow::separator(
        "@@ -" + oldStart + "," + oldCount + " +" + newStart + "," + newCount + " @@", std::move(spoken)));
}

LineDiffLineRender renderLine(const LineDiffLine& line) {
    std::string_view text = line.text;
    // Removes a single carriage return, so a line ending in two keeps one. The view only narrows;
    // the diff's own text is untouched.
    if (endsWithCarriageReturn(text)) text.remove_suffix(1);
    const char* gutter = " ";
    const char* label = "context line";
    switch (line.kind) {
        case LineDiffLineKind::context: break;
        case LineDiffLineKind::add:
            gutter = "+";
            label = "added line";
            break;
        case LineDiffLineKind::remove:
            gutter = "-";
            label = "removed line";
            break;
    }
    return LineDiffLineRender(gutter, std::string(text), line.kind, label, line.oldNumber, line.newNumber,
                              line.noNewline);
}

LineDiffFileRender renderFile(const LineDiffFile& file, const std::set<std::string>& collapsed) {
    // Matches on the exact path. The summary is still computed in full, but rows and the
    // hidden-lines label are left out.
    if (collapsed.contains(file.path)) {
        return LineDiffFileRender(file.path, file.status, summary(file), false, {}, std::nullopt);
    }
    std::size_t rowCount = 0;
    // The 2 leaves room for a header and a gap note per hunk. Three hunks of 4 lines reserve 18,
    // and at most 17 are used because the first hunk has no note.
    for (const auto& hunk : file.hunks) rowCount += hunk.lines.size() + 2;
    std::vector<LineDiffRenderedRow> rows;
    rows.reserve(rowCount);
    for (std::size_t i = 0; i < file.hunks.size(); ++i) {
        const auto& hunk = file.hunks[i];
        // The note goes in before the header, so it sits between the two hunks it describes; the
        // check also guards the i - 1 index.
        if (i >= 1) appendGapNote(file.hunks[i - 1], hunk, rows);
        appendHeader(hunk, rows);
        for (const auto& line : hunk.lines) rows.push_back(LineDiffRenderedRow::line(renderLine(line)));
    }
    return LineDiffFileRender(file.path, file.status, summary(file), true, std::move(rows),
                              LineDiffRenderer::hiddenLabel(file.hiddenLines));
}

}  // namespace

namespace LineDiffRenderer {

LineDiffDocumentRender render(const MilestoneLineDiff& diff, const std::set<std::string>& collapsed) {
    LineDiffDocumentRender document;
    document.files.reserve(diff.files.size());
    for (const auto& file : diff.files) document.files.push_back(renderFile(file, collapsed));
    // Zero or a negative number leaves the label unset.
    if (diff.omittedFiles == 1) {
        document.omittedFilesLabel = "1 more file hidden";
    } else if (diff.omittedFiles > 1) {
        document.omittedFilesLabel = std::to_string(diff.omittedFiles) + " more files hidden";
    }
    return document;
}

std::optional<std::string> hiddenLabel(std::int64_t count) {
    // Negative counts are treated like zero, so callers can pass the number on unchecked.
    if (count < 1) return std::nullopt;
    if (count == 1) return std::string("1 more line hidden");
    return std::to_string(count) + " more lines hidden";
}

}  // namespace LineDiffRenderer

}  // namespace orvel::sync_model
