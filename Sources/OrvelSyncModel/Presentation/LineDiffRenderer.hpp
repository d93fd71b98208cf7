#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model {

// One diff line as the pane draws it.
struct LineDiffLineRender {
    std::string gutter;  // " ", "+" or "-"
    std::string text;    // without a final carriage return
    LineDiffLineKind kind = LineDiffLineKind::context;
    std::string accessibilityLabel;
    std::optional<std::int64_t> oldNumber;
    std::optional<std::int64_t> newNumber;
    bool noNewline = false;

    LineDiffLineRender() = default;
    LineDiffLineRender(std::string gutter, std::string text, LineDiffLineKind kind, std::string accessibilityLabel,
                       std::optional<std::int64_t> oldNumber, std::optional<std::int64_t> newNumber, bool noNewline)
        : gutter(std::move(gutter)),
          text(std::move(text)),
          kind(kind),
          accessibilityLabel(std::move(accessibilityLabel)),
          oldNumber(oldNumber),
          newNumber(newNumber),
          noNewline(noNewline) {}

    bool operator==(const LineDiffLineRender&) const = default;
};

// A hunk header or a note on unchanged lines, with its screen-reader text.
struct LineDiffSeparator {
    std::string text;
    std::string accessibilityText;
    bool operator==(const LineDiffSeparator&) const = default;
};

// One row of a file block: a separator or a diff line.
class LineDiffRenderedRow {
public:
    enum class Case { separator, line };

    static LineDiffRenderedRow separator(std::string text, std::string accessibilityText) {
        return LineDiffRenderedRow(LineDiffSeparator{std::move(text), std::move(accessibilityText)});
    }
    static LineDiffRenderedRow line(LineDiffLineRender render) { return LineDiffRenderedRow(std::move(render)); }

    Case kind() const noexcept { return value_.index() == 0 ? Case::separator : Case::line; }
    // The payload of the row's own case; no value for the other case.
    const LineDiffSeparator* separatorValue() const noexcept { return std::get_if<LineDiffSeparator>(&value_); }
    const LineDiffLineRender* lineValue() const noexcept { return std::get_if<LineDiffLineRender>(&value_); }

    bool operator==(const LineDiffRenderedRow&) const = default;

private:
    explicit LineDiffRenderedRow(LineDiffSeparator s) : value_(std::move(s)) {}
    explicit LineDiffRenderedRow(LineDiffLineRender l) : value_(std::move(l)) {}

    std::variant<LineDiffSeparator, LineDiffLineRender> value_;
};

// One file block; a collapsed file keeps only its summary.
struct LineDiffFileRender {
    std::string path;
    MilestoneChangeStatus status = MilestoneChangeStatus::modified;
    std::string summary;
    bool expanded = true;
    std::vector<LineDiffRenderedRow> rows;
    std::optional<std::string> hiddenLabel;

    LineDiffFileRender() = default;
    LineDiffFileRender(std::string path, MilestoneChangeStatus status, std::string summary, bool expanded,
                       std::vector<LineDiffRenderedRow> rows, std::optional<std::string> hiddenLabel)
        : path(std::move(path)),
          status(status),
          summary(std::move(summary)),
          expanded(expanded),
          rows(std::move(rows)),
          hiddenLabel(std::move(hiddenLabel)) {}

    bool operator==(const LineDiffFileRender&) const = default;
};

struct LineDiffDocumentRender {
    std::vector<LineDiffFileRender> files;
    std::optional<std::string> omittedFilesLabel;
    bool operator==(const LineDiffDocumentRender&) const = default;
};

// The complete content of the timeline's diff pane.
class TimelineDiffRender {
public:
    enum class Case { line, wholeFile, loading, waiting, unavailable, empty };

    static TimelineDiffRender line(LineDiffDocumentRender document) {
        return TimelineDiffRender(Case::line, std::move(document), {}, false);
    }
    static TimelineDiffRender wholeFile(std::string contentDiff, bool truncated) {
        return TimelineDiffRender(Case::wholeFile, {}, std::move(contentDiff), truncated);
    }
    static TimelineDiffRender loading() { return TimelineDiffRender(Case::loading, {}, {}, false); }
    static TimelineDiffRender waiting() { return TimelineDiffRender(Case::waiting, {}, {}, false); }
    static TimelineDiffRender unavailable() { return TimelineDiffRender(Case::unavailable, {}, {}, false); }
    static TimelineDiffRender empty() { return TimelineDiffRender(Case::empty, {}, {}, false); }

    Case kind() const noexcept { return case_; }
    // Meaningful for `line` only; empty otherwise.
    const LineDiffDocumentRender& document() const noexcept { return document_; }
    // Meaningful for `wholeFile` only; empty and false otherwise.
    const std::string& contentDiff() const noexcept { return contentDiff_; }
    bool truncated() const noexcept { return truncated_; }

    bool operator==(const TimelineDiffRender&) const = default;

private:
    TimelineDiffRender(Case c, LineDiffDocumentRender document, std::string contentDiff, bool truncated)
        : case_(c), document_(std::move(document)), contentDiff_(std::move(contentDiff)), truncated_(truncated) {}

    Case case_;
    LineDiffDocumentRender document_;
    std::string contentDiff_;
    bool truncated_;
};

// Turns a line diff into the rows of the diff pane. Stateless and
// deterministic: equal inputs give equal renders.
namespace LineDiffRenderer {

// `collapsed` holds the paths of the files the user folded away.
LineDiffDocumentRender render(const MilestoneLineDiff& diff, const std::set<std::string>& collapsed);

// No text below 1; "1 more line hidden"; "<n> more lines hidden".
std::optional<std::string> hiddenLabel(std::int64_t count);

}  // namespace LineDiffRenderer

}  // namespace orvel::sync_model
