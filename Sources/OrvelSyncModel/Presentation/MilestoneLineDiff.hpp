#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model {

enum class LineDiffLineKind { context, add, remove };
// A limit of the worker's diff that cut a diff or a file short.
enum class LineDiffTruncation { maxFiles, maxHunks, maxLines, maxBytes };
// Why a file's lines are not shown.
enum class LineDiffSkipReason { binary, nonUtf8, tooLarge, tooComplex, unavailable };
// Which side of a file lacks a final line break.
enum class LineDiffNoTrailingNewline { before, after, both };

std::string_view rawValue(LineDiffLineKind v) noexcept;
std::string_view rawValue(LineDiffTruncation v) noexcept;
std::string_view rawValue(LineDiffSkipReason v) noexcept;
std::string_view rawValue(LineDiffNoTrailingNewline v) noexcept;
// Exact, case-sensitive; any other text gives no value.
std::optional<LineDiffLineKind> lineDiffLineKindFromRaw(std::string_view raw) noexcept;
std::optional<LineDiffTruncation> lineDiffTruncationFromRaw(std::string_view raw) noexcept;
std::optional<LineDiffSkipReason> lineDiffSkipReasonFromRaw(std::string_view raw) noexcept;
std::optional<LineDiffNoTrailingNewline> lineDiffNoTrailingNewlineFromRaw(std::string_view raw) noexcept;

struct LineDiffLine {
    LineDiffLineKind kind = LineDiffLineKind::context;
    std::string text;  // as sent; a CRLF line keeps its carriage return
    std::optional<std::int64_t> oldNumber;
    std::optional<std::int64_t> newNumber;
    bool noNewline = false;
    bool operator==(const LineDiffLine&) const = default;
};

struct LineDiffHunk {
    std::int64_t oldStart = 0;
    std::int64_t oldCount = 0;
    std::int64_t newStart = 0;
    std::int64_t newCount = 0;
    std::vector<LineDiffLine> lines;
    bool operator==(const LineDiffHunk&) const = default;
};

struct LineDiffFile {
    std::string path;
    MilestoneChangeStatus status = MilestoneChangeStatus::modified;
    std::optional<LineDiffSkipReason> reason;
    std::optional<std::int64_t> added;
    std::optional<std::int64_t> removed;
    std::vector<LineDiffHunk> hunks;
    std::int64_t hiddenLines = 0;
    bool truncated = false;
    std::vector<LineDiffTruncation> truncations;
    std::optional<LineDiffNoTrailingNewline> noTrailingNewline;
    bool operator==(const LineDiffFile&) const = default;
};

// The line diff of one milestone against its parent ("timeline.lineDiff").
struct MilestoneLineDiff {
    std::string snapshotID;
    std::optional<std::string> parentSnapshotID;
    std::vector<LineDiffFile> files;
    std::int64_t omittedFiles = 0;
    bool truncated = false;
    std::vector<LineDiffTruncation> truncations;
    bool operator==(const MilestoneLineDiff&) const = default;
};

// A small recency cache of fetched diffs, keyed by project and snapshot.
// A plain value: no locks, owned and used on one thread.
struct MilestoneLineDiffCache {
    static constexpr std::size_t capacity = 32;

    std::map<std::string, MilestoneLineDiff> byKey;
    std::vector<std::string> recent;  // least recently used first

    // repoID, one NUL, snapshotID: the NUL keeps prefix-related projects apart.
    static std::string key(std::string_view repoID, std::string_view snapshotID);

    void store(std::string_view repoID, const MilestoneLineDiff& diff);
    // The remembered diff, which becomes the most recently used; no value and
    // no change when nothing is stored under the key.
    std::optional<MilestoneLineDiff> diff(std::string_view repoID, std::string_view snapshotID);
    void drop(std::string_view repoID);

    bool operator==(const MilestoneLineDiffCache&) const = default;
};

}  // namespace orvel::sync_model
