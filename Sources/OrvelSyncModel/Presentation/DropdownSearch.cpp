/*
 * Gives each search row a text identity and finds drive paths by walking folder pages
 * breadth-first. The walk queues folders together with the path leading to them, lists one folder
 * page by page, tests each item's path against the trimmed query and queues subfolders for later.
 * Its state is local to one call, and every page request goes through one lambda that holds the
 * stop check and the page bound.
 */
#include "OrvelSyncModel/Presentation/DropdownSearch.hpp"

#include <deque>
#include <utility>

#include "OrvelSyncModel/TextTrimming.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {

namespace {

// Joins the lambdas into one overload set for std::visit; a new variant alternative without a
// matching lambda fails to compile.
template <class... Visitors>
struct HitVisitor : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
HitVisitor(Visitors...) -> HitVisitor<Visitors...>;

}  // namespace

std::string DropdownSearchHit::id() const {
    return std::visit(
        HitVisitor{
            [](const DrivePath& d) { return "drive:" + d.path; },
            [](const Ghost& g) {
                return "ghost:" + g.repoID + ":" + g.hit.contentHash + "@" + g.hit.killedByCommit + "@" + g.hit.path;
            },
            [](const Omni& o) { return "omni:" + o.repoID + ":" + o.hit.id; },
        },
        value_);
}

DrivePathWalkError::DrivePathWalkError(Case c) : std::runtime_error("drive path search cancelled"), case_(c) {}

std::vector<std::string> DrivePathWalker::search(std::string_view query, const ContentPageSource& enumerate,
                                                 std::stop_token cancel, std::string_view localeName) {
    const std::string_view needle = trimWhitespaceAndNewlines(query);
    std::vector<std::string> matches;
    if (needle.empty()) return matches;

    struct Folder {
        std::string container;
        std::string prefix;
    };
    std::deque<Folder> queue;
    queue.push_back({std::string(ContentItem::rootContainerIdentifier), {}});
    std::size_t visited = 0;
    std::size_t pageRequests = 0;

    // Asks for one page, or answers nothing when the page bound is reached.
    const auto nextPage = [&](const std::string& container,
                              const std::optional<std::string>& token) -> std::optional<ContentPage> {
        if (cancel.stop_requested()) throw DrivePathWalkError::cancelled();
        if (pageRequests >= maxPageRequests) return std::nullopt;
        ++pageRequests;
        return enumerate(container, token);
    };

    while (!queue.empty()) {
        const Folder current = std::move(queue.front());
        queue.pop_front();
        std::optional<ContentPage> page = nextPage(current.container, std::nullopt);
        while (page) {
            for (const ContentItem& item : page->items) {
                std::string path = current.prefix.empty() ? item.filename : current.prefix + "/" + item.filename;
                // Tests the whole path, so the query "docs" also finds "Docs/a.txt" through its
                // folder name.
                if (platform::unicode::localizedCaseInsensitiveContains(path, needle, localeName)) {
                    matches.push_back(path);
                    if (matches.size() >= maxMatches) return matches;
                }
                // Moves the path away, so this must stay after the match has copied it.
                if (item.isDirectory) queue.push_back({item.identifier, std::move(path)});
                // Counted last, so the 2000th item is still matched before the walk ends.
                if (++visited >= maxVisitedItems) return matches;
            }
            if (!page->nextPage) break;
            page = nextPage(current.container, page->nextPage);
        }
        // A folder's last page leaves the loop with `page` still set, so only a refusal by
        // nextPage gets here.
        if (!page) return matches;  // page bound reached
    }
    return matches;
}

}  // namespace orvel::sync_model
