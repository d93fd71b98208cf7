/*
 * Checks how folder listings are cut into pages: the page sizes, the row order, the handling of
 * unusable cursors and page sizes, failures in the middle of a read, and changes made between two
 * pages. Tests fill a folder through the index, then read it with childrenPage, passing the cursor
 * of one page to the next call; allPages does this for a folder at rest, while the test with
 * changing rows runs its own loop so that it can act between pages. Expected order comes from
 * listsBefore or plain string order. Two tests reach past the index to its SQLite connection to
 * provoke errors that ordinary calls would not give.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/ItemIndex/IndexPageCursor.hpp"
#include "OrvelSyncModel/ItemIndex/ItemIndex.hpp"
#include "OrvelSyncModelTests/ItemIndex/ItemIndexTesting.hpp"

namespace orvel::sync_model {
namespace {

// Adds a bulk filler whose names sort in the order of their numbers, so tests can predict which
// row a page starts or ends with.
class ItemIndexPagingTest : public testing::ItemIndexFixture {
protected:
    // Parent of the rows under test. Several tests never insert a row for it, since listing works
    // from the parent column alone.
    static constexpr const char* folderId = "item:folder";

    // `files` files named f00000... and `folders` folders named d00000..., in `folderId`.
    void fillFolder(int files, int folders = 0) {
        // One transaction around all the inserts; otherwise each upsert would commit by itself,
        // which is slow for a thousand rows.
        executeRaw("BEGIN;");
        // The root row names itself as its parent, and the folder hangs below it, so neither is a
        // child of the folder being listed.
        index->upsert(folder("root", "root", ""));
        index->upsert(folder(folderId, "root", "folder"));
        for (int i = 0; i < files; ++i) {
            const std::string n = numbered(i);
            index->upsert(file("item:f" + n, folderId, "f" + n));
        }
        for (int i = 0; i < folders; ++i) {
            const std::string n = numbered(i);
            index->upsert(folder("item:d" + n, folderId, "d" + n));
        }
        executeRaw("COMMIT;");
    }
    // Pads to five digits so that byte order equals numeric order: 10 becomes "00010", which sorts
    // after "00009", whereas "10" would sort before "9". Takes 0 to 99999; with a longer number
    // the subtraction would wrap around.
    static std::string numbered(int i) {
        std::string n = std::to_string(i);
        return std::string(5 - n.size(), '0') + n;
    }
};

// Compares the exact list of page sizes, so a short page, a missing row or a needless last page
// shows up as a different list.
TEST_F(ItemIndexPagingTest, PagesHaveThePageSizeAndACursorOnlyWhenMoreFollow) {
    struct Case {
        int children;
        std::int64_t pageSize;
        std::vector<std::size_t> sizes;
    };
    // The exact multiples matter most: 1000 rows by 500 must give two pages, not two and an empty
    // third. An empty folder still gives one page, with no rows.
    const std::vector<Case> cases = {
        {1001, 500, {500, 500, 1}},
        {500, 500, {500}},
        {1000, 500, {500, 500}},
        {0, 500, {0}},
        {3, 1, {1, 1, 1}},
        {5, ItemIndex::maximumPageSize, {5}},
    };
    for (const auto& c : cases) {
        freshIndex();
        fillFolder(c.children);
        const auto pages = allPages(folderId, c.pageSize);
        std::vector<std::size_t> sizes;
        std::vector<IndexedItem> listed;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            sizes.push_back(pages[i].items.size());
            EXPECT_EQ(pages[i].nextCursor.has_value(), i + 1 < pages.size()) << c.children << " page " << i;
            listed.insert(listed.end(), pages[i].items.begin(), pages[i].items.end());
        }
        // allPages stops at the first page without a cursor, so a cursor handed out when nothing
        // follows would appear here as an extra size, {500, 0} in place of {500}.
        EXPECT_EQ(sizes, c.sizes) << c.children << " by " << c.pageSize;
        EXPECT_EQ(static_cast<std::int64_t>(listed.size()), index->liveChildCount(folderId));
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), listsBefore));
        const auto identifiers = identifiersOf(listed);
        // is_sorted accepts equal neighbours, so a repeated row has to be caught by counting
        // distinct identifiers.
        EXPECT_EQ(std::set<std::string>(identifiers.begin(), identifiers.end()).size(), listed.size());
        // The default page size is 500.
        EXPECT_EQ(index->childrenPage(folderId, std::nullopt).items.size(), std::min<std::size_t>(c.children, 500));
    }
}

// Rows go in out of order, so insertion order cannot pass for the listing order. Comparing bytes
// puts "Zeta" before "alpha" and "B" before "_" before "a", and the accented name last because its
// first byte is 0xC3. The two files named "a" are told apart by identifier.
TEST_F(ItemIndexPagingTest, FoldersComeFirstThenNamesByteByByteThenIdentifiers) {
    index->upsert(file("item:e-acute", folderId, "\xC3\xA9t\xC3\xA9"));
    index->upsert(file("item:small-b", folderId, "b"));
    index->upsert(file("item:small-a-2", folderId, "a"));
    index->upsert(file("item:small-a-1", folderId, "a"));
    index->upsert(file("item:capital-b", folderId, "B"));
    // The length is given because a string built from the bare literal would end at the NUL and
    // become a third "a".
    index->upsert(file("item:a-nul-b", folderId, std::string("a\0b", 3)));
    index->upsert(file("item:underscore", folderId, "_"));
    index->upsert(folder("item:dir-small", folderId, "alpha"));
    index->upsert(folder("item:dir-capital", folderId, "Zeta"));
    const std::vector<std::string> expected = {
        "item:dir-capital", "item:dir-small", "item:capital-b", "item:underscore", "item:small-a-1",
        "item:small-a-2",   "item:a-nul-b",   "item:small-b",   "item:e-acute"};
    EXPECT_EQ(identifiersOf(index->childrenPage(folderId, std::nullopt, 100).items), expected);
    // Page by page, one item at a time, the same order.
    std::vector<std::string> oneByOne;
    // With one item per page, each row but the last serves as a cursor key, including the tied
    // names and the name with a NUL.
    for (const auto& page : allPages(folderId, 1)) {
        for (const auto& item : page.items) oneByOne.push_back(item.identifier);
    }
    EXPECT_EQ(oneByOne, expected);
}

// An unusable cursor is no error: the listing starts again from the top. The second page is read
// first to show that a good cursor gives something else, so equality with the first page means the
// cursor was really ignored.
TEST_F(ItemIndexPagingTest, ACursorThatDoesNotDecodeGivesTheFirstPage) {
    fillFolder(30);
    const IndexPage first = index->childrenPage(folderId, std::nullopt, 10);
    ASSERT_TRUE(first.nextCursor.has_value());
    const IndexPage second = index->childrenPage(folderId, first.nextCursor, 10);
    EXPECT_NE(second, first);
    // The first page holds f00000 to f00009, so the eleventh file opens the second.
    EXPECT_EQ(second.items.front().identifier, "item:f00010");

    const std::string good = *first.nextCursor;
    // Plain numbers are here because they look like row offsets and must not be taken as such.
    // Cutting four characters from the good cursor keeps whole base64 groups, so it is the
    // shortened content that must be refused. The last entry has an explicit length of 17 to make
    // its NUL part of the text.
    const std::vector<std::string> cursors = {
        "",
        "500",
        "+500",
        "10",
        "-3",
        "letters",
        " " + good,
        good + "\n",
        good.substr(0, good.size() - 4),
        "AgAAAAABYQAAAAFi",          // version 2
        "AQIAAAABYQAAAAFi",          // isDirectory 2
        "AQEAAAABYQAAAAFiAA==",      // a byte after the identifier
        "AQEAAAABYQAAAAJi",          // identifier length beyond the end
        "AQAAAAADeAB5AAAAAB==",      // unused bits set: not canonical
        "AQAAAAADeAB5AAAAAA",        // padding missing
        "AQEAAAABYQAAAAFi"           // base64url of the same bytes is the same text here; below, '-' and '_'
        "-_",
        "AQ==",                      // version only
        std::string("AQEAAAABYQAAAAFi\0", 17),
    };
    for (const auto& cursor : cursors) {
        EXPECT_EQ(index->childrenPage(folderId, cursor, 10), first) << "cursor \"" << cursor << "\"";
    }
}

// Covers zero, negative values and both ends of the 64-bit range. Unlike a bad cursor, a bad page
// size is an error, and its message repeats the number given.
TEST_F(ItemIndexPagingTest, PageSizesOutOfRangeFailWithSqlError) {
    fillFolder(3);
    for (std::int64_t pageSize : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2'147'483'647},
                                  std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        try {
            (void)index->childrenPage(folderId, std::nullopt, pageSize);
            // ADD_FAILURE lets the loop go on to the remaining sizes, where FAIL would leave the
            // test.
            ADD_FAILURE() << "page size " << pageSize << " accepted";
        } catch (const ItemIndexError& error) {
            EXPECT_EQ(error, ItemIndexError::sqlError("page size out of range: " + std::to_string(pageSize)));
        }
    }
}

TEST_F(ItemIndexPagingTest, ACursorTooLongToBindFailsWithSqlError) {
    fillFolder(3);
    // Lowers this connection's limit for strings to 1000 bytes, after the folder is filled. The
    // cursor below decodes well but carries a 2000-byte name, so it is the binding of that name
    // that fails, and the error must come out instead of a first page.
    sqlite3_limit(index->connectionHandle(), SQLITE_LIMIT_LENGTH, 1000);
    const std::string cursor = IndexPageCursor{false, std::string(2000, 'x'), "item:x"}.encode();
    try {
        (void)index->childrenPage(folderId, cursor, 10);
        FAIL() << "an oversized cursor was accepted";
    } catch (const ItemIndexError& error) {
        EXPECT_EQ(error, ItemIndexError::sqlError("string or blob too big"));
    }
}

TEST_F(ItemIndexPagingTest, AStepThatFailsMidPageIsAnErrorNotAShortPage) {
    fillFolder(200);
    // Shared with the progress handler through its context pointer, so it has to outlive the
    // handler's registration.
    struct Interruption {
        int calls = 0;
        int failAt = 0;
    } interruption{0, 20};
    // SQLite calls the handler about every 100 virtual machine steps and aborts the statement when
    // it returns nonzero. Failing at call 20 lets the query run for a while first, so some rows
    // may have been read already when it stops.
    sqlite3_progress_handler(
        index->connectionHandle(), 100,
        [](void* context) -> int {
            auto* state = static_cast<Interruption*>(context);
            return ++state->calls >= state->failAt ? 1 : 0;
        },
        &interruption);
    try {
        (void)index->childrenPage(folderId, std::nullopt, 150);
        FAIL() << "an interrupted page was returned";
    } catch (const ItemIndexError& error) {
        EXPECT_EQ(error, ItemIndexError::sqlError("interrupted"));
    }
    // Shows that the error came from the handler having reached its limit.
    EXPECT_GE(interruption.calls, interruption.failAt);
    // Must be removed before the next read: the count is already past failAt, so any further call
    // would interrupt again, and the context is a local variable.
    sqlite3_progress_handler(index->connectionHandle(), 0, nullptr, nullptr);
    EXPECT_EQ(index->childrenPage(folderId, std::nullopt, 150).items.size(), 150u);
}

// Rows added and removed between two pages: every row live throughout is
// listed exactly once, the listing stays in order, no row removed before its
// page appears, and rows added ahead of the cursor are listed.
TEST_F(ItemIndexPagingTest, PagesStayCompleteAndFreeOfDuplicatesWhileTheFolderChanges) {
    struct Changes {
        std::set<std::string> removed;       // tombstoned while listing
        std::set<std::string> addedAhead;    // inserted after the cursor
        // Numbers the added rows so that a later call inserts new identifiers instead of updating
        // earlier rows.
        int serial = 0;
    };
    using Mutation = std::function<void(const IndexPage&, Changes&)>;
    struct Case {
        const char* name;
        Mutation mutate;
    };
    // Tombstones the row and records it, so the checks below neither expect it later nor accept it
    // on a following page.
    auto remove = [this](Changes& changes, const std::string& identifier) {
        index->tombstone(identifier, "gone");
        changes.removed.insert(identifier);
    };
    const std::vector<Case> cases = {
        {"remove the cursor's own row",
         [&](const IndexPage& page, Changes& changes) {
             // The next page must start from the key stored in the cursor, since the row it was
             // taken from is no longer live.
             remove(changes, page.items.back().identifier);
         }},
        {"remove rows already listed",
         [&](const IndexPage& page, Changes& changes) {
             // Paging by row offset would fail here: with two of the seven listed rows gone,
             // skipping seven would pass over two unlisted ones. Mutations run only on pages with
             // a cursor, which are full, so index 1 exists.
             remove(changes, page.items.front().identifier);
             remove(changes, page.items[1].identifier);
         }},
        {"add rows before the cursor",
         [this](const IndexPage&, Changes& changes) {
             // The folder lands behind the cursor, as "a-" sorts before "d". The file does too
             // once the cursor is among the files; after the first page, which ends at d00006, it
             // is still ahead and may be listed. Neither is recorded in addedAhead.
             const std::string n = std::to_string(changes.serial++);
             index->upsert(file("item:early-file-" + n, folderId, "a-early-" + n));
             index->upsert(folder("item:early-dir-" + n, folderId, "a-early-" + n));
         }},
        {"add rows after the cursor",
         [this](const IndexPage&, Changes& changes) {
             // "z-late-" sorts after the "f" names, so these rows are still to come. Seven rows
             // are listed for each one added, so the listing ends: 52 rows grow to 60 over nine
             // pages.
             const std::string n = std::to_string(changes.serial++);
             index->upsert(file("item:late-" + n, folderId, "z-late-" + n));
             changes.addedAhead.insert("item:late-" + n);
         }},
        {"remove the next rows before they are listed",
         [&](const IndexPage& page, Changes& changes) {
             // Looks ahead with the same cursor the next page will use, so these are exactly the
             // rows it would have started with.
             const auto ahead = index->childrenPage(folderId, page.nextCursor, 2);
             for (const auto& item : ahead.items) remove(changes, item.identifier);
         }},
        {"a row with the cursor's name and a smaller or larger identifier",
         [this](const IndexPage& page, Changes& changes) {
             // After d00006 the new rows are "item:d0000", which sorts just before the cursor's
             // row, and "item:d00006~", just after it. A comparison by name alone would skip the
             // second or repeat the first. A shortened identifier can recur, as for f00000 and
             // f00006; the upsert then moves that row, still behind the cursor.
             const IndexedItem& last = page.items.back();
             IndexedItem before = last;
             before.identifier = last.identifier.substr(0, last.identifier.size() - 1);
             IndexedItem after = last;
             after.identifier = last.identifier + "~";
             index->upsert(before);
             index->upsert(after);
             changes.addedAhead.insert(after.identifier);
         }},
    };
    for (const auto& c : cases) {
        freshIndex();
        // With 12 folders and pages of seven, the second page crosses from folders to files.
        fillFolder(40, 12);
        std::set<std::string> initial;
        // Taken in one page before any change, as the list of rows that must turn up unless
        // removed.
        for (const auto& item : index->childrenPage(folderId, std::nullopt, 1000).items) initial.insert(item.identifier);

        Changes changes;
        std::vector<IndexedItem> listed;
        std::optional<std::string> cursor;
        int pages = 0;
        do {
            const IndexPage page = index->childrenPage(folderId, cursor, 7);
            for (const auto& item : page.items) {
                // Looks at the removals made so far; a row may still be removed after it was
                // listed.
                EXPECT_EQ(changes.removed.count(item.identifier), 0u) << c.name << ": removed row listed";
            }
            listed.insert(listed.end(), page.items.begin(), page.items.end());
            if (page.nextCursor) c.mutate(page, changes);
            cursor = page.nextCursor;
        } while (cursor && ++pages < 1000);

        // Searches for neighbours that are not strictly increasing, so equal rows count as a
        // failure too, across page borders as well.
        EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
                        return !listsBefore(a, b);
                    }) == listed.end())
            << c.name << ": listing out of order or repeated";
        // Order alone would miss an identifier listed twice under different names, so repeats are
        // also checked by identifier.
        std::set<std::string> seen;
        for (const auto& item : listed) {
            EXPECT_TRUE(seen.insert(item.identifier).second) << c.name << " twice: " << item.identifier;
        }
        for (const auto& identifier : initial) {
            if (changes.removed.count(identifier) == 0) {
                EXPECT_EQ(seen.count(identifier), 1u) << c.name << " lost " << identifier;
            }
        }
        for (const auto& identifier : changes.addedAhead) {
            if (changes.removed.count(identifier) == 0) {
                EXPECT_EQ(seen.count(identifier), 1u) << c.name << " missed " << identifier;
            }
        }
    }
}

TEST_F(ItemIndexPagingTest, NamesAndIdentifiersWithNulPageLikeAnyOther) {
    const std::vector<std::string> names = {std::string("a", 1), std::string("a\0", 2), std::string("a\0\0", 3),
                                            std::string("a\0b", 3), std::string("\0", 1)};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The identifiers are alike up to the NUL. If it ended the text, all five upserts would
        // hit one row and the size check below would fail.
        index->upsert(file(std::string("item:\0", 6) + std::to_string(i), folderId, names[i]));
    }
    std::vector<IndexedItem> listed;
    for (const auto& page : allPages(folderId, 1)) listed.insert(listed.end(), page.items.begin(), page.items.end());
    ASSERT_EQ(listed.size(), names.size());
    std::vector<std::string> listedNames;
    for (const auto& item : listed) listedNames.push_back(item.filename);
    std::vector<std::string> expected = names;
    // std::string compares whole contents, NUL included, giving "\0", "a", "a\0", "a\0\0", "a\0b".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listedNames, expected);
}

}  // namespace
}  // namespace orvel::sync_model
