#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model {

// One row of the menu-bar search list: a drive path, a deleted file of a
// project's history, or a history search result of a project.
class DropdownSearchHit {
public:
    struct DrivePath {
        std::string path;  // relative to the drive root, components separated by "/"
        bool operator==(const DrivePath&) const = default;
    };
    struct Ghost {
        std::string repoID;
        GhostHit hit;
        bool operator==(const Ghost&) const = default;
    };
    struct Omni {
        std::string repoID;
        OmniHit hit;
        bool operator==(const Omni&) const = default;
    };
    using Value = std::variant<DrivePath, Ghost, Omni>;

    static DropdownSearchHit drivePath(std::string path) { return DropdownSearchHit(DrivePath{std::move(path)}); }
    static DropdownSearchHit ghost(std::string repoID, GhostHit hit) {
        return DropdownSearchHit(Ghost{std::move(repoID), std::move(hit)});
    }
    static DropdownSearchHit omni(std::string repoID, OmniHit hit) {
        return DropdownSearchHit(Omni{std::move(repoID), std::move(hit)});
    }

    const Value& value() const noexcept { return value_; }

    // The row's identity: "drive:" + path; "ghost:" + repoID + ":" +
    // contentHash + "@" + killedByCommit + "@" + path; "omni:" + repoID +
    // ":" + the hit's id. Nothing inside a payload is escaped.
    std::string id() const;

    bool operator==(const DropdownSearchHit&) const = default;

private:
    explicit DropdownSearchHit(Value value) : value_(std::move(value)) {}
    Value value_;
};

// One page of a drive folder listing: a container identifier and an optional
// page token in, a page out. It blocks until the page is there, may be called
// from any thread and may throw.
using ContentPageSource =
    std::function<ContentPage(const std::string& container, const std::optional<std::string>& page)>;

// Why a drive path walk ended without a result of its own.
class DrivePathWalkError : public std::runtime_error {
public:
    enum class Case {
        cancelled,  // the caller asked the walk to stop
    };

    static DrivePathWalkError cancelled() { return DrivePathWalkError(Case::cancelled); }

    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const DrivePathWalkError& a, const DrivePathWalkError& b) { return a.case_ == b.case_; }

private:
    explicit DrivePathWalkError(Case c);
    Case case_;
};

// The bounded breadth-first walk that finds drive paths containing a query.
struct DrivePathWalker {
    DrivePathWalker() = delete;

    // The walk stops as soon as it has this many matching paths.
    static constexpr std::size_t maxMatches = 20;
    // The walk stops as soon as it has looked at this many items (files and
    // folders, over all pages and folders).
    static constexpr std::size_t maxVisitedItems = 2000;
    // The walk asks for at most this many pages. A walk within the item bound
    // needs at most one page per item looked at plus a first page for the
    // root and for each folder met (at most maxVisitedItems), so the bound
    // only stops a source that keeps answering empty pages with a next-page
    // token.
    static constexpr std::size_t maxPageRequests = 2 * maxVisitedItems + 1;

    // The paths (file names joined by "/" from the drive root) that contain
    // the query trimmed of white space and line breaks, compared in the
    // user's locale without regard to case but with regard to accents, in
    // the order found: folder by folder breadth-first, every page of a folder
    // before the next folder. A blank query returns nothing without asking
    // for a page. The walk stops at maxMatches paths, maxVisitedItems items
    // or maxPageRequests pages, whichever comes first. Before each page it
    // checks `cancel` and throws DrivePathWalkError::cancelled() when a stop
    // was requested; a failure of `enumerate` ends the walk with that failure.
    // `localeName` empty means the process's default locale.
    static std::vector<std::string> search(std::string_view query, const ContentPageSource& enumerate,
                                           std::stop_token cancel = {}, std::string_view localeName = {});
};

}  // namespace orvel::sync_model
