/*
 * Drives the store's dropdown search against a scripted worker and checks what it publishes and
 * what it asks for. A search walks the drive listing, then asks for deleted files project by
 * project, then asks the first project for content, and publishes the hits in that order. Each
 * step starts only after the previous reply has been handled on the main side, so the tests
 * release one reply, run the main tasks, then release the next. A newer search, even a blank one,
 * makes the running one stale; a stale search still calls its completion callback but publishes
 * nothing.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace {

using orvel::orvel_menu_bar::SyncStore;
using orvel::sync_model::ContentItem;
using orvel::sync_model::ContentPage;
using orvel::sync_model::DaemonError;
using orvel::sync_model::DropdownSearchHit;
using orvel::sync_model::GhostHit;
using orvel::sync_model::OmniHit;
using orvel::sync_model::RepoStatus;
using orvel::test_support::StoreFixture;

// Project numbers start at 1, so the first project is "repo-1", while the hit helpers below number
// their hits from 0.
std::vector<RepoStatus> dropdownProjects(std::size_t count) {
    std::vector<RepoStatus> repos;
    for (std::size_t i = 1; i <= count; ++i) {
        RepoStatus repo;
        repo.repoID = "repo-" + std::to_string(i);
        repo.name = "Project " + std::to_string(i);
        repo.localPath = "/home/ada/p" + std::to_string(i);
        repos.push_back(repo);
    }
    return repos;
}

// The paths and hashes are the same for each project; only killedByCommit carries the project's
// id. Expected ids therefore need the project as a prefix, which ghostIDs adds.
std::vector<GhostHit> deletedFiles(const std::string& repoID, std::size_t count) {
    std::vector<GhostHit> hits;
    for (std::size_t i = 0; i < count; ++i) {
        GhostHit hit;
        hit.path = "deleted-" + std::to_string(i) + ".txt";
        hit.contentHash = "h" + std::to_string(i);
        hit.killedByCommit = "c-" + repoID;
        hits.push_back(hit);
    }
    return hits;
}

// The last field is the verified flag, so these hits are all unverified; the ids run "o0", "o1"
// and so on.
std::vector<OmniHit> contentHits(std::size_t count) {
    std::vector<OmniHit> hits;
    for (std::size_t i = 0; i < count; ++i) hits.push_back(OmniHit{"o" + std::to_string(i), "Title", "", false});
    return hits;
}

// One page of the drive's root folder holding files of these names.
ContentPage rootPage(const std::vector<std::string>& names, std::optional<std::string> next = std::nullopt) {
    // With no token in nextPage the walk ends after this page. Tests that pass a token do so to
    // show that a stopped walk does not follow it.
    ContentPage page;
    for (const auto& name : names) {
        ContentItem item;
        item.identifier = "id-" + name;
        item.parent = std::string(ContentItem::rootContainerIdentifier);
        item.filename = name;
        item.contentId = "content-" + name;
        page.items.push_back(item);
    }
    page.nextPage = std::move(next);
    return page;
}

// Comparing ids checks kind, project, order and number of hits in one step, as each id starts with
// "drive:", "ghost:" or "omni:".
std::vector<std::string> hitIDs(const std::vector<DropdownSearchHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& hit : hits) ids.push_back(hit.id());
    return ids;
}

// The ids are taken from the same deletedFiles hits the worker is scripted with, so a change to
// that helper changes replies and expectations together. A count below the scripted one expresses
// a cap: 12 scripted and 5 expected means the first five are kept.
std::vector<std::string> ghostIDs(const std::string& repoID, std::size_t count) {
    std::vector<std::string> ids;
    for (const auto& hit : deletedFiles(repoID, count)) ids.push_back("ghost:" + repoID + ":" + hit.id());
    return ids;
}

std::vector<std::string> omniIDs(const std::string& repoID, std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back("omni:" + repoID + ":o" + std::to_string(i));
    return ids;
}

// Keeps the order of the parts, which matters because the tests compare whole lists: drive hits,
// then deleted files by project, then content.
std::vector<std::string> concatenated(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Lists one argument of each call to a method in the order the calls were made, so a test can
// check who was asked and in what sequence. The key must be present and hold a string, otherwise
// the JSON access throws and the test fails.
std::vector<std::string> argumentsOf(const orvel::test_support::ScriptedDaemonClient& client,
                                     const std::string& method, const std::string& key) {
    std::vector<std::string> values;
    for (const auto& call : client.calls(method)) values.push_back(call.arguments.at(key).get<std::string>());
    return values;
}

// The third query ends in U+2003, an em space, so blank means Unicode white space and not just the
// ASCII kind.
TEST(DropdownDriveSearch, ABlankQueryClearsAtOnceAsksNothingAndMakesARunningSearchStale) {
    for (const std::string query : {"", "   ", "\n\t \u2003"}) {
        StoreFixture fixture(StoreFixture::Calls::threads);
        auto& store = *fixture.store;
        store.repos.set(dropdownProjects(1));
        store.searchDrive("notes");
        // The older search must have its request out before the blank one starts, or there would
        // be nothing to make stale.
        ASSERT_TRUE(fixture.scripted->heldCall("content.enumerate"));
        // Leftovers are planted so that the checks below can tell clearing from never having been
        // filled.
        store.dropdownHits.set({DropdownSearchHit::drivePath("old.txt")});
        store.dropdownNotice.set("old notice");
        // The first search has already raised the searching flag, so ending it must be announced
        // exactly once; a second announcement would mean the flag flickered.
        std::size_t announced = 0;
        auto watch = store.dropdownSearching.subscribe([&](const bool&) { ++announced; });

        int done = 0;
        store.searchDrive(query, [&] { ++done; });
        EXPECT_EQ(done, 1) << "ends at once";
        EXPECT_EQ(*store.dropdownQuery, query) << "kept as typed";
        EXPECT_TRUE(store.dropdownHits->empty());
        EXPECT_EQ(*store.dropdownNotice, std::nullopt);
        EXPECT_FALSE(*store.dropdownSearching);
        EXPECT_EQ(announced, 1u);
        // One for "notes" and one for the blank query. A blank query has to count as well, since
        // the raised number is what tells the older search that it was overtaken.
        EXPECT_EQ(store.dropdownGeneration, 2);

        // The older search's walk comes back: it publishes nothing and asks
        // the worker nothing more.
        ASSERT_TRUE(fixture.scripted->releaseNext("content.enumerate", rootPage({"notes.md"})));
        ASSERT_TRUE(fixture.runMain());
        EXPECT_TRUE(store.dropdownHits->empty());
        EXPECT_FALSE(*store.dropdownSearching);
        // Both counts are unsigned, so a sum of zero means that neither method was called.
        EXPECT_EQ(fixture.scripted->callCount("ghost.find") + fixture.scripted->callCount("omni.search"), 0u);
        EXPECT_EQ(*store.lastError, std::nullopt);
    }
}

// The caps are 20 drive hits, 5 deleted files for each of the first 3 projects, and 5 content hits
// from the first project. With replies of 25 matches, 12, 2, 7 and 7 that gives 20 + 5 + 2 + 5 + 5
// = 37. Unused room is not passed on: the second project's two hits do not let another project
// show more than five.
TEST(DropdownDriveSearch, HitsAreMergedInOrderWithinTheirCaps) {
    StoreFixture fixture;
    auto& store = *fixture.store;
    store.repos.set(dropdownProjects(4));
    std::vector<std::string> names;
    for (int i = 10; i < 35; ++i) names.push_back("Match-" + std::to_string(i) + ".txt");
    // The name that does not match sits among the first 20, which shows that the cap counts
    // matches and not files read. Counting files would stop at Match-28 with 19 hits; counting
    // matches reaches Match-29.
    names.insert(names.begin() + 3, "unrelated.txt");
    fixture.scripted->script("content.enumerate", rootPage(names));
    fixture.scripted->script("ghost.find", deletedFiles("repo-1", 12));
    fixture.scripted->script("ghost.find", deletedFiles("repo-2", 2));
    fixture.scripted->script("ghost.find", deletedFiles("repo-3", 7));
    fixture.scripted->script("ghost.find", deletedFiles("repo-4", 5));  // must stay unasked
    fixture.scripted->script("omni.search", contentHits(7));

    int done = 0;
    // The worker is asked for "match", without the blanks, while the store keeps the query as
    // typed. The files are named "Match-", so the drive names are compared without regard to case.
    store.searchDrive(" match\n", [&] { ++done; });
    // Checked before settle, because the field must show as busy from the moment the search starts
    // and not only once the first reply is in.
    EXPECT_TRUE(*store.dropdownSearching);
    fixture.settle();

    std::vector<std::string> drive;
    for (int i = 10; i < 30; ++i) drive.push_back("drive:Match-" + std::to_string(i) + ".txt");
    const auto expected = concatenated({drive, ghostIDs("repo-1", 5), ghostIDs("repo-2", 2), ghostIDs("repo-3", 5),
                                        omniIDs("repo-1", 5)});
    EXPECT_EQ(hitIDs(*store.dropdownHits), expected);
    EXPECT_EQ(store.dropdownHits->size(), 37u);
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(*store.dropdownSearching);
    EXPECT_EQ(*store.dropdownNotice, std::nullopt);
    EXPECT_EQ(*store.dropdownQuery, " match\n");
    // The order counts too: projects are asked in list order, and the fourth is left out although
    // a reply is waiting for it.
    EXPECT_EQ(argumentsOf(*fixture.scripted, "ghost.find", "repoID"),
              (std::vector<std::string>{"repo-1", "repo-2", "repo-3"}));
    EXPECT_EQ(argumentsOf(*fixture.scripted, "ghost.find", "query"), std::vector<std::string>(3, "match"));
    EXPECT_EQ(argumentsOf(*fixture.scripted, "omni.search", "repoID"), std::vector<std::string>{"repo-1"});
    EXPECT_EQ(argumentsOf(*fixture.scripted, "omni.search", "query"), std::vector<std::string>{"match"});
    EXPECT_EQ(*store.lastError, std::nullopt);
}

// Each part of the search fails on its own. A failed walk leaves a notice and the remaining parts
// still run; a failed history or content search just adds no hits. An unsupported listing has its
// own wording, apart from the general "Drive search failed" text.
TEST(DropdownDriveSearch, FailuresLeaveTheOtherPartsAndOnlyTheDriveWalkGivesANotice) {
    const std::string failed =
        "Drive search failed: " + orvel::sync_model::DaemonErrorMessage::describe(DaemonError::daemonUnreachable());
    // The number of entries in ghosts is also the number of history requests expected. An empty
    // content means a failed request when there are projects; with none, no content request is
    // made at all.
    struct Case {
        const char* name;
        std::size_t projects;
        std::optional<DaemonError> walkError;  // else one page with "notes.md"
        std::vector<std::optional<std::size_t>> ghosts;  // per project asked: hit count or failure
        std::optional<std::size_t> content;              // hit count or failure
        std::optional<std::string> notice;
        std::vector<std::string> hits;
    };
    // In "one history search fails" the second of three projects gives an error: the third is
    // still asked, so the hits go from repo-1 straight to repo-3, and the missing part is not
    // mentioned in any notice.
    const Case cases[] = {
        {"worker without drive listing", 2, DaemonError::unsupported(), {3, 1}, 2,
         "Drive search is not available on this daemon.",
         concatenated({ghostIDs("repo-1", 3), ghostIDs("repo-2", 1), omniIDs("repo-1", 2)})},
        {"drive walk fails", 1, DaemonError::daemonUnreachable(), {1}, 1, failed,
         concatenated({ghostIDs("repo-1", 1), omniIDs("repo-1", 1)})},
        {"everything fails", 3, DaemonError::daemonUnreachable(), {std::nullopt, std::nullopt, std::nullopt},
         std::nullopt, failed, {}},
        {"one history search fails", 3, std::nullopt, {2, std::nullopt, 1}, std::nullopt, std::nullopt,
         concatenated({{"drive:notes.md"}, ghostIDs("repo-1", 2), ghostIDs("repo-3", 1)})},
        {"no projects", 0, std::nullopt, {}, std::nullopt, std::nullopt, {"drive:notes.md"}},
    };
    for (const auto& c : cases) {
        StoreFixture fixture;
        auto& store = *fixture.store;
        store.repos.set(dropdownProjects(c.projects));
        // A notice from an earlier search must not survive. The last two cases expect none, so
        // they fail if the new search leaves this one standing.
        store.dropdownNotice.set("older notice");
        if (c.walkError) {
            fixture.scripted->scriptError("content.enumerate", *c.walkError);
        } else {
            fixture.scripted->script("content.enumerate", rootPage({"notes.md", "todo.txt"}));
        }
        for (std::size_t i = 0; i < c.ghosts.size(); ++i) {
            const auto repoID = "repo-" + std::to_string(i + 1);
            if (c.ghosts[i]) {
                fixture.scripted->script("ghost.find", deletedFiles(repoID, *c.ghosts[i]));
            } else {
                // Replies to one method are used in the order they were scripted, so an error has
                // to be queued in its project's turn to reach the right request.
                fixture.scripted->scriptError("ghost.find", DaemonError::unknownRepo(repoID));
            }
        }
        if (c.projects > 0) {
            if (c.content) {
                fixture.scripted->script("omni.search", contentHits(*c.content));
            } else {
                fixture.scripted->scriptError("omni.search", DaemonError::daemonUnreachable());
            }
        }
        store.searchDrive("note");
        fixture.settle();
        EXPECT_EQ(*store.dropdownNotice, c.notice) << c.name;
        EXPECT_EQ(hitIDs(*store.dropdownHits), c.hits) << c.name;
        EXPECT_FALSE(*store.dropdownSearching) << c.name;
        EXPECT_EQ(fixture.scripted->callCount("ghost.find"), c.ghosts.size()) << c.name;
        EXPECT_EQ(fixture.scripted->callCount("omni.search"), c.projects > 0 ? 1u : 0u) << c.name;
        // The store's general error stays unset even when everything fails; search failures are
        // reported in the dropdown alone.
        EXPECT_EQ(*store.lastError, std::nullopt) << c.name;
    }
}

// "a" then "ab" typed quickly, the replies coming back in either order: only
// "ab" publishes, "a" asks the worker nothing after it was overtaken, and
// the field stays busy until "ab" is done.
TEST(DropdownDriveSearch, OnlyTheNewestSearchPublishesWhateverOrderRepliesComeIn) {
    for (const bool olderFirst : {true, false}) {
        StoreFixture fixture(StoreFixture::Calls::threads);
        auto& store = *fixture.store;
        auto& worker = *fixture.scripted;
        store.repos.set(dropdownProjects(1));
        int doneA = 0;
        int doneAB = 0;
        store.searchDrive("a", [&] { ++doneA; });
        // Both searches call the same method, so each walk is remembered by its call index and
        // released by it. Releasing simply the next held call could not give the reversed order.
        const auto walkA = worker.heldCall("content.enumerate");
        ASSERT_TRUE(walkA);
        store.searchDrive("ab", [&] { ++doneAB; });
        ASSERT_TRUE(worker.waitForCalls(2, "content.enumerate"));
        const auto walkAB = worker.calls("content.enumerate").back().index;

        // The overtaken search must still call its completion callback, once, even though it
        // publishes nothing.
        const auto finishA = [&] {
            // A next-page token: an overtaken walk must not ask for it.
            ASSERT_TRUE(worker.release(*walkA, rootPage({"a.txt"}, "page-2")));
            ASSERT_TRUE(fixture.runMain());
            EXPECT_EQ(doneA, 1);
        };
        // Follows the newest search through all three stages. Running the main tasks between the
        // releases is what makes the next request go out, so the steps cannot be merged or
        // swapped. "b.txt" does not contain "ab" and must be filtered out.
        const auto finishAB = [&] {
            ASSERT_TRUE(worker.release(walkAB, rootPage({"ab.txt", "b.txt"})));
            ASSERT_TRUE(fixture.runMain());
            ASSERT_TRUE(worker.releaseNext("ghost.find", deletedFiles("repo-1", 1)));
            ASSERT_TRUE(fixture.runMain());
            ASSERT_TRUE(worker.releaseNext("omni.search", contentHits(1)));
            ASSERT_TRUE(fixture.runMain());
            EXPECT_EQ(doneAB, 1);
        };
        if (olderFirst) {
            finishA();
            EXPECT_TRUE(*store.dropdownSearching) << "the newer search still runs";
            EXPECT_TRUE(store.dropdownHits->empty());
            finishAB();
        } else {
            // Here "a" comes back after "ab" has published. Its page holds "a.txt", which matches
            // "a", so a late publication would show up as a changed hit list.
            finishAB();
            finishA();
        }
        EXPECT_EQ(hitIDs(*store.dropdownHits),
                  concatenated({{"drive:ab.txt"}, ghostIDs("repo-1", 1), omniIDs("repo-1", 1)}));
        EXPECT_FALSE(*store.dropdownSearching);
        EXPECT_EQ(*store.dropdownQuery, "ab");
        EXPECT_EQ(worker.callCount("content.enumerate"), 2u) << "no second page for the overtaken walk";
        EXPECT_EQ(argumentsOf(worker, "ghost.find", "query"), std::vector<std::string>{"ab"});
        EXPECT_EQ(argumentsOf(worker, "omni.search", "query"), std::vector<std::string>{"ab"});
        EXPECT_EQ(worker.heldCount(), 0u);
    }
}

// Overtaken while any of its requests is out, a search asks for nothing
// more and publishes nothing when the reply comes.
TEST(DropdownDriveSearch, AnOvertakenSearchStopsBeforeItsNextWorkerRequest) {
    struct Case {
        const char* heldMethod;  // the request out when the newer search starts
        std::size_t walks, histories, contents;  // requests made in all
    };
    // With two projects, a search held at its first history request has made one of them, and one
    // held at the content request has made both. The counts include the held request itself.
    const Case cases[] = {
        {"content.enumerate", 1, 0, 0},
        {"ghost.find", 1, 1, 0},
        {"omni.search", 1, 2, 1},
    };
    for (const auto& c : cases) {
        StoreFixture fixture(StoreFixture::Calls::threads);
        auto& store = *fixture.store;
        auto& worker = *fixture.scripted;
        store.repos.set(dropdownProjects(2));
        int done = 0;
        store.searchDrive("report", [&] { ++done; });
        // Answers one request and returns true, or returns false and leaves the request out when
        // it is the one this case wants held. The templated reply lets one helper serve pages and
        // both kinds of hits.
        const auto releaseUntilHeld = [&](const std::string& method, const auto& reply) {
            if (std::string(c.heldMethod) == method) return false;
            EXPECT_TRUE(worker.releaseNext(method, reply));
            EXPECT_TRUE(fixture.runMain());
            return true;
        };
        // The chain stops at the first false. For "ghost.find" the second call already returns
        // false, so the first project's request stays held and the second project is never asked.
        if (releaseUntilHeld("content.enumerate", rootPage({"report.pdf"})) &&
            releaseUntilHeld("ghost.find", deletedFiles("repo-1", 2))) {
            releaseUntilHeld("ghost.find", deletedFiles("repo-2", 2));
        }
        const auto held = worker.heldCall(c.heldMethod);
        ASSERT_TRUE(held) << c.heldMethod;

        // A blank query overtakes the search without making requests of its own, so all the calls
        // counted below belong to the older search.
        store.searchDrive("   ");
        // Each reply carries something that would be used if the search went on: a token for
        // another page, or hits to publish.
        if (std::string(c.heldMethod) == "content.enumerate") {
            ASSERT_TRUE(worker.release(*held, rootPage({"report.pdf"}, "page-2")));
        } else if (std::string(c.heldMethod) == "ghost.find") {
            ASSERT_TRUE(worker.release(*held, deletedFiles("repo-1", 4)));
        } else {
            ASSERT_TRUE(worker.release(*held, contentHits(3)));
        }
        ASSERT_TRUE(fixture.runMain());
        EXPECT_EQ(done, 1) << c.heldMethod;
        EXPECT_EQ(worker.callCount("content.enumerate"), c.walks) << c.heldMethod;
        EXPECT_EQ(worker.callCount("ghost.find"), c.histories) << c.heldMethod;
        EXPECT_EQ(worker.callCount("omni.search"), c.contents) << c.heldMethod;
        EXPECT_TRUE(store.dropdownHits->empty()) << c.heldMethod;
        EXPECT_FALSE(*store.dropdownSearching) << c.heldMethod;
        EXPECT_EQ(worker.heldCount(), 0u) << c.heldMethod;
    }
}

// The project list may change while a request is out: the history searches
// take the projects listed when the walk comes back, and the content search
// the first project listed when the history searches are done.
TEST(DropdownDriveSearch, ProjectsAreReadAgainAfterTheWalkAndBeforeTheContentSearch) {
    const auto projects = [](std::vector<std::string> ids) {
        std::vector<RepoStatus> repos;
        for (const auto& id : ids) {
            RepoStatus repo;
            repo.repoID = id;
            repo.name = id;
            repo.localPath = "/home/ada/" + id;
            repos.push_back(repo);
        }
        return repos;
    };
    // The field changedDuring decides when before gives way to after. An empty histories or
    // contents list means that no such request may be made.
    struct Case {
        const char* changedDuring;  // the request out when the list changes
        std::vector<std::string> before, after;
        std::vector<std::string> histories;  // projects asked, in order
        std::vector<std::string> contents;
    };
    // In the third case the list changes during the only history search, so new-1 is asked for
    // content without having been asked for deleted files. In the fourth the list is empty by
    // then, and the content search is skipped.
    const Case cases[] = {
        {"content.enumerate", {"repo-1", "repo-2", "repo-3"}, {"new-1", "new-2"}, {"new-1", "new-2"}, {"new-1"}},
        {"content.enumerate", {"repo-1"}, {}, {}, {}},
        {"ghost.find", {"repo-1"}, {"new-1", "new-2"}, {"repo-1"}, {"new-1"}},
        {"ghost.find", {"repo-1", "repo-2"}, {}, {"repo-1", "repo-2"}, {}},
    };
    for (const auto& c : cases) {
        StoreFixture fixture(StoreFixture::Calls::threads);
        auto& store = *fixture.store;
        auto& worker = *fixture.scripted;
        store.repos.set(projects(c.before));
        int done = 0;
        store.searchDrive("plan", [&] { ++done; });
        const std::string changedDuring = c.changedDuring;
        if (changedDuring == "content.enumerate") {
            // The request must be out before the list changes; otherwise the case would only show
            // that a search reads the list when it starts.
            ASSERT_TRUE(worker.waitForCalls(1, "content.enumerate"));
            store.repos.set(projects(c.after));
        }
        ASSERT_TRUE(worker.releaseNext("content.enumerate", rootPage({"plan.md"})));
        ASSERT_TRUE(fixture.runMain());
        // The value of asked is the total number of history requests so far, so each round waits
        // for one more before it answers. With no histories expected the loop does not run, and
        // the count check below catches a stray request.
        for (std::size_t asked = 1; asked <= c.histories.size(); ++asked) {
            ASSERT_TRUE(worker.waitForCalls(asked, "ghost.find"));
            // The list changes while the last history search is out.
            if (changedDuring == "ghost.find" && asked == c.histories.size()) store.repos.set(projects(c.after));
            // The reply is empty, as only the choice of projects matters here; the "x" goes into
            // no hit.
            ASSERT_TRUE(worker.releaseNext("ghost.find", deletedFiles("x", 0)));
            ASSERT_TRUE(fixture.runMain());
        }
        if (!c.contents.empty()) {
            ASSERT_TRUE(worker.waitForCalls(1, "omni.search"));
            ASSERT_TRUE(worker.releaseNext("omni.search", contentHits(1)));
            ASSERT_TRUE(fixture.runMain());
        }
        EXPECT_EQ(done, 1) << c.changedDuring;
        EXPECT_EQ(argumentsOf(worker, "ghost.find", "repoID"), c.histories) << c.changedDuring;
        EXPECT_EQ(argumentsOf(worker, "omni.search", "repoID"), c.contents) << c.changedDuring;
        EXPECT_EQ(worker.heldCount(), 0u) << c.changedDuring;
    }
}

// Closing the store stops its drive walk before the next page: the worker is
// asked for nothing more on its behalf.
TEST(DropdownDriveSearch, ClosingTheStoreStopsItsDriveWalk) {
    StoreFixture fixture(StoreFixture::Calls::threads);
    auto& worker = *fixture.scripted;
    fixture.store->searchDrive("notes");
    ASSERT_TRUE(worker.waitForCalls(1, "content.enumerate"));
    // The store goes away while its first page is still out, so the reply, with its token, arrives
    // when nobody wants the rest.
    fixture.store.reset();
    ASSERT_TRUE(worker.releaseNext("content.enumerate", rootPage({"notes.md"}, "page-2")));
    // The walk's end comes back as a main task, for a store that is gone.
    ASSERT_TRUE(fixture.runMain());
    EXPECT_EQ(worker.callCount("content.enumerate"), 1u) << "no second page";
    EXPECT_EQ(worker.heldCount(), 0u);
}

}  // namespace
