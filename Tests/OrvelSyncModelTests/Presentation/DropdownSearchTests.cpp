#include "OrvelSyncModel/Presentation/DropdownSearch.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::sync_model::dropdown_search_tests {
namespace {

const std::string kRoot(ContentItem::rootContainerIdentifier);

ContentItem file(const std::string& id, const std::string& name) {
    return ContentItem{id, "", name, "c-" + id, 1, "v1", true, false};
}
ContentItem folder(const std::string& id, const std::string& name) {
    return ContentItem{id, "", name, std::nullopt, 0, "v1", true, true};
}

using Request = std::pair<std::string, std::optional<std::string>>;

// Answers pages from a table keyed by (container, token) and records every
// request; an unknown request fails the test.
struct ScriptedPages {
    std::map<Request, ContentPage> pages;
    std::vector<Request> calls;

    void add(const std::string& container, std::optional<std::string> token, std::vector<ContentItem> items,
             std::optional<std::string> next = std::nullopt) {
        pages[{container, std::move(token)}] = ContentPage{std::move(items), std::move(next), std::nullopt, std::nullopt};
    }
    ContentPageSource source() {
        return [this](const std::string& container, const std::optional<std::string>& token) {
            calls.emplace_back(container, token);
            const auto found = pages.find({container, token});
            if (found == pages.end()) throw std::logic_error("unexpected page request for " + container);
            return found->second;
        };
    }
};

std::vector<ContentItem> numberedFiles(int count, const std::string& stem) {
    std::vector<ContentItem> items;
    for (int i = 0; i < count; ++i) items.push_back(file(stem + std::to_string(i), stem + std::to_string(i) + ".txt"));
    return items;
}

TEST(DrivePathWalker, Bounds) {
    EXPECT_EQ(DrivePathWalker::maxMatches, 20u);
    EXPECT_EQ(DrivePathWalker::maxVisitedItems, 2000u);
    EXPECT_EQ(DrivePathWalker::maxPageRequests, 4001u);
}

TEST(DrivePathWalker, BlankQueriesAskForNothing) {
    for (const std::string query : {"", "   ", " \n\t\r\n ", "\xE2\x80\xA8\xC2\xA0"}) {
        ScriptedPages pages;
        EXPECT_TRUE(DrivePathWalker::search(query, pages.source(), {}, "en_US").empty());
        EXPECT_TRUE(pages.calls.empty()) << "query of " << query.size() << " bytes";
    }
}

struct WalkCase {
    std::string name;
    std::string query;
    std::vector<std::string> expected;
};

class DrivePathWalkerTree : public ::testing::TestWithParam<WalkCase> {};

// Root: Report.txt, docs/ (report-2.md, Reports/ (q1.md)), résumé.pdf.
TEST_P(DrivePathWalkerTree, FindsPathsBreadthFirst) {
    ScriptedPages pages;
    pages.add(kRoot, std::nullopt, {file("1", "Report.txt"), folder("d", "docs"), file("2", "r\xC3\xA9sum\xC3\xA9.pdf")});
    pages.add("d", std::nullopt, {file("3", "report-2.md"), folder("r", "Reports")});
    pages.add("r", std::nullopt, {file("4", "q1.md")});
    EXPECT_EQ(DrivePathWalker::search(GetParam().query, pages.source(), {}, "en_US"), GetParam().expected);
    const std::vector<Request> allFolders = {{kRoot, std::nullopt}, {"d", std::nullopt}, {"r", std::nullopt}};
    EXPECT_EQ(pages.calls, allFolders);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrivePathWalkerTree,
    ::testing::Values(
        WalkCase{"CapitalQueryTrimmed", " REPORT\n", {"Report.txt", "docs/report-2.md", "docs/Reports", "docs/Reports/q1.md"}},
        // A matching folder is returned and still searched.
        WalkCase{"MatchingFolderIsSearched", "docs", {"docs", "docs/report-2.md", "docs/Reports", "docs/Reports/q1.md"}},
        WalkCase{"AccentsCount", "resume", {}},
        WalkCase{"CaseDoesNot", "R\xC3\x89SUM\xC3\x89", {"r\xC3\xA9sum\xC3\xA9.pdf"}},
        WalkCase{"PathsAcrossSeparator", "docs/rep", {"docs/report-2.md", "docs/Reports", "docs/Reports/q1.md"}},
        WalkCase{"NoMatch", "zzz", {}}),
    [](const auto& info) { return info.param.name; });

TEST(DrivePathWalker, TwentyMatchesEndTheWalkBeforeAnySubfolder) {
    ScriptedPages pages;
    auto items = numberedFiles(25, "match");
    items.insert(items.begin(), folder("sub", "match-folder"));
    pages.add(kRoot, std::nullopt, items);
    const auto found = DrivePathWalker::search("match", pages.source(), {}, "en_US");
    ASSERT_EQ(found.size(), 20u);
    EXPECT_EQ(found.front(), "match-folder");
    EXPECT_EQ(found.back(), "match18.txt");
    EXPECT_EQ(pages.calls, (std::vector<Request>{{kRoot, std::nullopt}}));
}

TEST(DrivePathWalker, StopsAfterTwoThousandItems) {
    ScriptedPages pages;
    auto items = numberedFiles(1999, "plain");
    items.push_back(folder("sub", "folder"));  // the 2000th item: queued but never visited
    auto rest = numberedFiles(500, "late");
    items.insert(items.end(), rest.begin(), rest.end());
    pages.add(kRoot, std::nullopt, items);
    EXPECT_TRUE(DrivePathWalker::search("late", pages.source(), {}, "en_US").empty());
    EXPECT_EQ(pages.calls, (std::vector<Request>{{kRoot, std::nullopt}}));
}

TEST(DrivePathWalker, ItemBoundCountsAcrossPagesAndFolders) {
    ScriptedPages pages;
    pages.add(kRoot, std::nullopt, {folder("a", "a")}, "p2");
    pages.add(kRoot, "p2", numberedFiles(999, "root"));
    pages.add("a", std::nullopt, numberedFiles(1500, "x"));
    auto found = DrivePathWalker::search("a/x1000", pages.source(), {}, "en_US");
    EXPECT_TRUE(found.empty());  // a/x999 is the last item looked at (the 2000th)
    found = DrivePathWalker::search("a/x999", pages.source(), {}, "en_US");
    EXPECT_EQ(found, (std::vector<std::string>{"a/x999.txt"}));
}

TEST(DrivePathWalker, ReadsEveryRootPageBeforeAnySubfolder) {
    ScriptedPages pages;
    pages.add(kRoot, std::nullopt, {folder("a", "alpha"), file("1", "one.txt")}, "t1");
    pages.add(kRoot, "t1", {folder("b", "beta"), file("2", "two.txt")});
    pages.add("a", std::nullopt, {file("3", "alpha-note.txt")});
    pages.add("b", std::nullopt, {file("4", "beta-note.txt")});
    const auto found = DrivePathWalker::search("note", pages.source(), {}, "en_US");
    EXPECT_EQ(found, (std::vector<std::string>{"alpha/alpha-note.txt", "beta/beta-note.txt"}));
    EXPECT_EQ(pages.calls, (std::vector<Request>{{kRoot, std::nullopt}, {kRoot, "t1"}, {"a", std::nullopt},
                                                 {"b", std::nullopt}}));
}

TEST(DrivePathWalker, EndlessEmptyPagesStopAtThePageBound) {
    std::size_t calls = 0;
    const ContentPageSource endless = [&](const std::string&, const std::optional<std::string>&) {
        ++calls;
        return ContentPage{{}, "again", std::nullopt, std::nullopt};
    };
    EXPECT_TRUE(DrivePathWalker::search("x", endless, {}, "en_US").empty());
    EXPECT_EQ(calls, DrivePathWalker::maxPageRequests);
}

TEST(DrivePathWalker, PageBoundKeepsMatchesFoundSoFar) {
    std::size_t calls = 0;
    const ContentPageSource source = [&](const std::string&, const std::optional<std::string>& token) {
        ++calls;
        if (!token) return ContentPage{{file("1", "hit.txt")}, "again", std::nullopt, std::nullopt};
        return ContentPage{{}, "again", std::nullopt, std::nullopt};
    };
    EXPECT_EQ(DrivePathWalker::search("hit", source, {}, "en_US"), (std::vector<std::string>{"hit.txt"}));
    EXPECT_EQ(calls, DrivePathWalker::maxPageRequests);
}

TEST(DrivePathWalker, CancellationIsCheckedBetweenPages) {
    struct CancelCase {
        std::size_t cancelAfterCalls;
        std::size_t expectedCalls;
    };
    for (const CancelCase c : {CancelCase{0, 0}, CancelCase{1, 1}, CancelCase{3, 3}}) {
        std::stop_source stop;
        if (c.cancelAfterCalls == 0) stop.request_stop();
        std::size_t calls = 0;
        const ContentPageSource source = [&](const std::string&, const std::optional<std::string>&) {
            if (++calls == c.cancelAfterCalls) stop.request_stop();
            return ContentPage{{file(std::to_string(calls), "f.txt")}, "more", std::nullopt, std::nullopt};
        };
        try {
            DrivePathWalker::search("nothing", source, stop.get_token(), "en_US");
            ADD_FAILURE() << "walk was not cancelled after " << c.cancelAfterCalls;
        } catch (const DrivePathWalkError& e) {
            EXPECT_EQ(e, DrivePathWalkError::cancelled());
        }
        EXPECT_EQ(calls, c.expectedCalls);
    }
}

TEST(DrivePathWalker, SourceFailureEndsTheWalkWithThatFailure) {
    ScriptedPages pages;
    pages.add(kRoot, std::nullopt, {file("1", "report.txt"), folder("d", "docs")});
    // "d" is not scripted: its request throws, and the match found before is lost.
    std::vector<std::string> found;
    EXPECT_THROW(found = DrivePathWalker::search("report", pages.source(), {}, "en_US"), std::logic_error);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(pages.calls.size(), 2u);
}

TEST(DropdownSearchHit, Identities) {
    const GhostHit ghost{"a/b.txt", "hash1", "commit9", "delete", UnixTime{}, std::nullopt};
    const OmniHit omni{"hit-7", "Title", "", true};
    EXPECT_EQ(DropdownSearchHit::drivePath("a/b.txt").id(), "drive:a/b.txt");
    EXPECT_EQ(DropdownSearchHit::ghost("repo:1", ghost).id(), "ghost:repo:1:hash1@commit9@a/b.txt");
    EXPECT_EQ(DropdownSearchHit::omni("r", omni).id(), "omni:r:hit-7");
    EXPECT_NE(DropdownSearchHit::ghost("r1", ghost).id(), DropdownSearchHit::ghost("r2", ghost).id());
    EXPECT_EQ(DropdownSearchHit::ghost("r1", ghost), DropdownSearchHit::ghost("r1", ghost));
    EXPECT_NE(DropdownSearchHit::ghost("r1", ghost), DropdownSearchHit::ghost("r2", ghost));
    EXPECT_NE(DropdownSearchHit::drivePath("x"), DropdownSearchHit::drivePath("y"));
    EXPECT_NE(DropdownSearchHit::omni("r", omni), DropdownSearchHit::omni("r", OmniHit{"hit-7", "Title", "", false}));
}

}  // namespace
}  // namespace orvel::sync_model::dropdown_search_tests
