/*
 * Checks the index outside of paging: its SQL texts and schema, read-only and read-write opening,
 * exact storage of rows, tombstones, policies, and errors when the index is closed, locked or
 * shared by threads. Tests act through the index and compare what it reads back with complete
 * IndexedItem values. Where the index itself cannot show or produce a state, they go to SQLite
 * directly, either on the index's own connection or on a second one to the same file. Failures are
 * compared by error case and message, so changing a message breaks tests here.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/ItemIndex/ItemIndex.hpp"
#include "OrvelSyncModel/ItemIndex/ItemIndexStatements.hpp"
#include "OrvelSyncModelTests/ItemIndex/ItemIndexTesting.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model {
namespace {

// Adds a helper for comparing multi-line SQL and one for noticing files that appear beside a
// database.
class ItemIndexTest : public testing::ItemIndexFixture {
protected:
    // Puts a newline between lines but none at the end, so a statement with a trailing newline
    // would not match.
    static std::string joinLines(const std::vector<std::string>& lines) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
        return text;
    }

    // Lists all names in the folder, so journal or other side files show up too. Sorted because
    // directory iteration has no fixed order, and two listings are compared with each other.
    std::vector<std::string> filesIn(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Compares character by character: a change of spacing or line breaks in a statement fails just as
// a change of meaning does. Editing a statement means editing its text here.
TEST_F(ItemIndexTest, StatementsAreTheExactTexts) {
    struct Case {
        const char* name;
        std::string_view statement;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"create table",
         ItemIndexStatements::createTable,
         {"CREATE TABLE IF NOT EXISTS items (", "    identifier  TEXT PRIMARY KEY,", "    parent      TEXT NOT NULL,",
          "    filename    TEXT NOT NULL,", "    contentId   TEXT,", "    size        INTEGER NOT NULL DEFAULT 0,",
          "    version     TEXT NOT NULL DEFAULT '',", "    isDownloaded INTEGER NOT NULL DEFAULT 0,",
          "    isDirectory INTEGER NOT NULL DEFAULT 0,", "    policy      TEXT NOT NULL DEFAULT 'downloadLazily',",
          "    tombstone   INTEGER NOT NULL DEFAULT 0", ");"}},
        {"create index",
         ItemIndexStatements::createIndex,
         {"CREATE INDEX IF NOT EXISTS by_parent ON items(parent, isDirectory DESC, filename ASC, identifier ASC);"}},
        {"upsert",
         ItemIndexStatements::upsert,
         {"INSERT INTO items (identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, "
          "policy, tombstone)",
          "VALUES (?,?,?,?,?,?,?,?,?,?)", "ON CONFLICT(identifier) DO UPDATE SET",
          "    parent=excluded.parent, filename=excluded.filename, contentId=excluded.contentId,",
          "    size=excluded.size, version=excluded.version, isDownloaded=excluded.isDownloaded,",
          "    isDirectory=excluded.isDirectory, policy=excluded.policy, tombstone=excluded.tombstone;"}},
        {"tombstone", ItemIndexStatements::tombstone, {"UPDATE items SET tombstone=1, version=? WHERE identifier=?;"}},
        {"item",
         ItemIndexStatements::item,
         {"SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone",
          "FROM items WHERE identifier=?;"}},
        {"live child count",
         ItemIndexStatements::liveChildCount,
         {"SELECT COUNT(*) FROM items WHERE parent=? AND tombstone=0 AND identifier<>parent;"}},
        {"first children page",
         ItemIndexStatements::firstChildrenPage,
         {"SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone",
          "FROM items", "WHERE parent=? AND tombstone=0 AND identifier<>parent",
          "ORDER BY isDirectory DESC, filename ASC, identifier ASC", "LIMIT ?;"}},
    };
    // The case name is printed with a failure, as the texts themselves are hard to tell apart.
    for (const auto& c : cases) EXPECT_EQ(c.statement, joinLines(c.lines)) << c.name;

    // The database holds exactly this schema (SQLite keeps the text without
    // "IF NOT EXISTS" and the final semicolon).
    auto stored = [&](const std::string& name) {
        // Reads the stored text of a table or index from SQLite's own catalogue. A name that does
        // not exist gives an empty string, which then fails the comparison.
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(index->connectionHandle(), "SELECT sql FROM sqlite_master WHERE name=?;", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        std::string sql;
        // The text is copied into the string before the statement is finalized, because the column
        // pointer is not valid after that.
        if (sqlite3_step(statement) == SQLITE_ROW) sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return sql;
    };
    // Drops the last character, the semicolon, and the 14 characters of "IF NOT EXISTS " with its
    // space, so "CREATE TABLE IF NOT EXISTS items (...);" becomes "CREATE TABLE items (...)".
    auto withoutGuard = [](std::string_view statement) {
        std::string text(statement.substr(0, statement.size() - 1));
        text.erase(text.find("IF NOT EXISTS "), 14);
        return text;
    };
    EXPECT_EQ(stored("items"), withoutGuard(ItemIndexStatements::createTable));
    EXPECT_EQ(stored("by_parent"), withoutGuard(ItemIndexStatements::createIndex));
}

// Goes through the open modes in turn on one path: missing, created read-write, then reopened
// read-only. The order matters, since the later steps use the file and the row written by the
// earlier ones.
TEST_F(ItemIndexTest, OpensWithTheRightModesAndCreatesNothingReadOnly) {
    // A folder of its own, because the fixture's already holds an open database and the checks
    // need to start from an empty one.
    testing::TempDirectory empty;
    const std::string missing = (empty / "missing.sqlite").string();

    // Read-only on a missing file: openFailed with SQLite's message, and no file appears.
    try {
        ItemIndex readOnly(missing, true);
        FAIL() << "a read-only open of a missing file succeeded";
    } catch (const ItemIndexError& error) {
        EXPECT_EQ(error, ItemIndexError::openFailed("unable to open database file"));
    }
    // Looks at the whole folder, so a side file left by the failed open would be noticed as well.
    EXPECT_TRUE(filesIn(empty.path()).empty());

    // A folder that does not exist fails the read-write open too.
    EXPECT_THROW(ItemIndex((empty / "no-folder" / "items.sqlite").string(), false), ItemIndexError);
    EXPECT_TRUE(filesIn(empty.path()).empty());

    // Read-write creates the file; the schema twice in a row succeeds.
    {
        // The block closes this connection before the folder and the file size are recorded, so
        // nothing it does on closing can disturb the later comparison.
        ItemIndex created(missing, false);
        EXPECT_TRUE(std::filesystem::exists(missing));
        created.createSchema();
        created.createSchema();
        created.upsert(file("item:a", "root", "a.txt"));
    }
    // The state that reads and refused writes through the read-only index must leave unchanged, in
    // file names and in size.
    const auto before = filesIn(empty.path());
    const auto bytesBefore = std::filesystem::file_size(missing);

    // Read-only over an existing file: reads work, writes fail with SQLite's
    // message, and the folder gains nothing.
    ItemIndex readOnly(missing, true);
    EXPECT_EQ(readOnly.liveChildCount("root"), 1);
    EXPECT_EQ(readOnly.childrenPage("root", std::nullopt, 10).items.size(), 1u);
    // Dereferencing without a check relies on the row written above.
    EXPECT_EQ(readOnly.item("item:a")->filename, "a.txt");
    try {
        readOnly.upsert(file("item:b", "root", "b.txt"));
        FAIL() << "a write on a read-only index succeeded";
    } catch (const ItemIndexError& error) {
        EXPECT_EQ(error, ItemIndexError::sqlError("attempt to write a readonly database"));
    }
    EXPECT_THROW(readOnly.tombstone("item:a", "v2"), ItemIndexError);
    // The schema exists already, so creating it again writes nothing and succeeds.
    readOnly.createSchema();
    EXPECT_EQ(filesIn(empty.path()), before);
    EXPECT_EQ(std::filesystem::file_size(missing), bytesBefore);

    // Over an empty database, creating the schema is a write and fails.
    const std::string bare = (empty / "bare.sqlite").string();
    // Opens and closes without creating the schema, leaving a database with no tables for the
    // read-only index below.
    ItemIndex(bare, false).close();
    ItemIndex bareReadOnly(bare, true);
    EXPECT_THROW(bareReadOnly.createSchema(), ItemIndexError);
    // A missing table must be an error; answering 0 would look like an empty folder.
    EXPECT_THROW((void)bareReadOnly.liveChildCount("root"), ItemIndexError);
}

// Ending the path at the NUL would leave the path of the fixture's own database, which exists, so
// the open would succeed on a file other than the one named. The length 2 keeps the NUL in the
// string.
TEST_F(ItemIndexTest, OpenRefusesAPathWithANul) {
    const std::string path = databasePath() + std::string("\0x", 2);
    EXPECT_THROW(ItemIndex(path, false), ItemIndexError);
}

// Compares whole rows, so a column that is dropped, swapped or converted on the way in or out
// shows up.
TEST_F(ItemIndexTest, RowsReadBackExactlyAsWritten) {
    // The sizes include both ends of the 64-bit range, and negative ones are stored as given. An
    // empty content identifier must stay an empty string and not turn into none.
    std::vector<IndexedItem> cases = {
        // No content identifier is stored as NULL and read back as none.
        {"item:no-content", "root", "folder", std::nullopt, 0, "v1", false, true, ContentPolicy::downloadLazily, false},
        {"item:empty-content", "root", "e", std::string(), 0, "", false, false, ContentPolicy::downloadLazily, false},
        {"item:eager", "root", "eager.bin", "c1", 104'857'599, "v9", true, false,
         ContentPolicy::downloadEagerlyAndKeepDownloaded, false},
        {"item:large", "root", "large.bin", "c2", std::numeric_limits<std::int64_t>::max(), "v2", false, false,
         ContentPolicy::r2Pointer, true},
        {"item:negative", "root", "n", "c3", std::numeric_limits<std::int64_t>::min(), "v3", true, true,
         ContentPolicy::downloadLazily, true},
        // Texts are kept byte for byte, NUL and non-ASCII included.
        {std::string("item:nul\0one", 12), std::string("ro\0ot", 5), std::string("a\0b.txt", 7),
         std::string("c\0d", 3), 5, std::string("v\0", 2), false, false, ContentPolicy::downloadLazily, false},
        {"item:utf8", "root", "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84", "c4", 7, "v", true, false,
         ContentPolicy::downloadLazily, false},
    };
    // All rows are written before any is read, so a write that disturbed another row would be seen
    // as well.
    for (const auto& item : cases) index->upsert(item);
    for (const auto& item : cases) EXPECT_EQ(index->item(item.identifier), item) << item.identifier;
    // A NUL is never cut: "item:nul" alone names no row.
    EXPECT_EQ(index->item("item:nul"), std::nullopt);

    // Asks SQLite itself, since a row read back through the index shows how the column is
    // interpreted and not that it holds NULL.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(index->connectionHandle(),
                                 "SELECT contentId IS NULL FROM items WHERE identifier='item:no-content';", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 1);
    sqlite3_finalize(statement);
}

// The second row differs from the first in all columns except the identifier, so a column left out
// of the update would keep its old value and fail the comparison.
TEST_F(ItemIndexTest, UpsertReplacesEveryColumnAndBringsATombstoneBack) {
    index->upsert(file("item:a", "root", "a.txt"));
    // Sets the flag that the next upsert has to clear; the row returns because its tombstone
    // column is overwritten like the others.
    index->tombstone("item:a", "v2");
    const IndexedItem moved{"item:a", "item:other", "b.txt", std::nullopt, 42, "v3", true, true,
                            ContentPolicy::r2Pointer, false};
    index->upsert(moved);
    EXPECT_EQ(index->item("item:a"), moved);
    // The row has moved to another parent, so it must count there and no longer under the old one.
    EXPECT_EQ(index->liveChildCount("item:other"), 1);
    EXPECT_EQ(index->liveChildCount("root"), 0);
}

// Follows one row through tombstoning: it leaves counts and pages but can still be looked up by
// identifier, with its other columns kept.
TEST_F(ItemIndexTest, TombstonesKeepTheRowAndHideItFromCountsAndPages) {
    index->upsert(folder("root", "root", ""));
    index->upsert(file("item:a", "root", "a.txt"));
    index->upsert(file("item:b", "root", "b.txt"));
    // The root row has "root" as its parent too, yet the count is 2, because a row that is its own
    // parent is left out.
    EXPECT_EQ(index->liveChildCount("root"), 2);

    try {
        // To SQLite, an UPDATE that matches no row is a success, so the index has to tell this
        // case apart and report it as notFound.
        index->tombstone("item:missing", "v2");
        FAIL() << "tombstone of an unknown identifier succeeded";
    } catch (const ItemIndexError& error) {
        EXPECT_EQ(error, ItemIndexError::notFound("item:missing"));
        EXPECT_STREQ(error.what(), "notFound(item:missing)");
    }
    // A NUL-cut identifier would hit "item:a".
    EXPECT_THROW(index->tombstone(std::string("item:a\0x", 8), "v2"), ItemIndexError);

    // The version passed here replaces the stored one; with the flag it is the only change, as the
    // comparison with the whole expected row shows.
    index->tombstone("item:a", "v2");
    IndexedItem expected = file("item:a", "root", "a.txt");
    expected.version = "v2";
    expected.tombstone = true;
    EXPECT_EQ(index->item("item:a"), expected);
    EXPECT_EQ(index->liveChildCount("root"), 1);
    const IndexPage page = index->childrenPage("root", std::nullopt, 10);
    EXPECT_EQ(identifiersOf(page.items), std::vector<std::string>{"item:b"});
    // The hidden row must not count as a following one, so there is no cursor.
    EXPECT_EQ(page.nextCursor, std::nullopt);
    // Tombstoning again updates the version.
    index->tombstone("item:a", "v3");
    EXPECT_EQ(index->item("item:a")->version, "v3");
}

// Only direct children count: "item:in-docs" belongs to "item:docs" and adds nothing to the root's
// 1.
TEST_F(ItemIndexTest, TheRootIsNeverItsOwnChild) {
    index->upsert(folder("root", "root", ""));
    index->upsert(folder("item:docs", "root", "Docs"));
    index->upsert(file("item:in-docs", "item:docs", "x"));
    EXPECT_EQ(index->liveChildCount("root"), 1);
    EXPECT_EQ(identifiersOf(index->childrenPage("root", std::nullopt, 10).items),
              std::vector<std::string>{"item:docs"});
    EXPECT_EQ(index->liveChildCount("item:docs"), 1);
    // An unknown parent is no error; it has zero children, just like an empty folder.
    EXPECT_EQ(index->liveChildCount("item:unknown"), 0);
}

// A policy text that is not recognised must not make a row unreadable.
TEST_F(ItemIndexTest, AnUnknownPolicyTextReadsAsDownloadLazily) {
    // Two of the texts differ from real policy names only in letter case and one only by a leading
    // space, so matching has to be exact, with no trimming or case folding.
    const std::vector<std::string> texts = {"bogus", "DownloadLazily", "r2pointer", "", " r2Pointer"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Written with raw SQL because upsert takes a ContentPolicy and so has no way to store
        // such a text. Leaving out the other columns also brings the table's defaults into play.
        executeRaw("INSERT INTO items (identifier, parent, filename, policy) VALUES ('item:p" + std::to_string(i) +
                   "', 'root', 'p', '" + texts[i] + "');");
        const auto item = index->item("item:p" + std::to_string(i));
        // Ends the test if the row is missing, as the lines below dereference it.
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->policy, ContentPolicy::downloadLazily) << texts[i];
        // The table's defaults: version empty, size 0, flags false, no content.
        EXPECT_EQ(item->version, "");
        EXPECT_EQ(item->contentId, std::nullopt);
    }
    // The counterpart: a known text keeps its meaning, so the fallback is not simply applied to
    // all rows.
    executeRaw("INSERT INTO items (identifier, parent, filename, policy) VALUES ('item:r2', 'root', 'p', 'r2Pointer');");
    EXPECT_EQ(index->item("item:r2")->policy, ContentPolicy::r2Pointer);
}

// Checks the policy chosen by fromContent and then that the resulting row survives storage.
TEST_F(ItemIndexTest, ContentItemsTakeThePolicyOfTheirSizeAndKind) {
    struct Case {
        std::int64_t size;
        bool isDirectory;
        bool activeWorkingSet;
        ContentPolicy policy;
    };
    // The limit lies between the first and third rows: a file of 104,857,599 bytes is kept
    // downloaded when active and is lazy otherwise, while one byte more gives r2Pointer whether
    // active or not. Directories are lazy at any size, even the largest.
    const std::vector<Case> cases = {
        {104'857'599, false, true, ContentPolicy::downloadEagerlyAndKeepDownloaded},
        {104'857'599, false, false, ContentPolicy::downloadLazily},
        {104'857'600, false, true, ContentPolicy::r2Pointer},
        {104'857'600, false, false, ContentPolicy::r2Pointer},
        {104'857'600, true, true, ContentPolicy::downloadLazily},
        {0, true, true, ContentPolicy::downloadLazily},
        {std::numeric_limits<std::int64_t>::max(), true, false, ContentPolicy::downloadLazily},
    };
    for (const auto& c : cases) {
        const ContentItem content{"item:c", "root", "c.bin", "content-c", c.size, "v7", true, c.isDirectory};
        // The third argument ends up as the tombstone flag, the last field of the expected row.
        // Passing isDirectory there makes both values occur among the cases.
        const IndexedItem item = IndexedItem::fromContent(content, c.activeWorkingSet, c.isDirectory);
        const IndexedItem expected{"item:c", "root", "c.bin", "content-c", c.size, "v7", true, c.isDirectory,
                                   c.policy, c.isDirectory};
        EXPECT_EQ(item, expected) << c.size << " directory " << c.isDirectory << " active " << c.activeWorkingSet;
        // The cases share one identifier, so each upsert replaces the row of the case before.
        index->upsert(item);
        EXPECT_EQ(index->item("item:c"), expected);
    }
}

// Using a closed index must give an ordinary error with a fixed message, not a crash or an empty
// answer.
TEST_F(ItemIndexTest, EveryCallAfterCloseFailsWithSqlError) {
    index->upsert(file("item:a", "root", "a.txt"));
    index->close();
    // Closing a second time is allowed and does nothing.
    index->close();
    EXPECT_FALSE(index->isOpen());
    EXPECT_EQ(index->connectionHandle(), nullptr);
    // The last entry is wrong in two ways, closed and with page size 0; expecting the same message
    // shows that the closed index is reported first.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"createSchema", [&] { index->createSchema(); }},
        {"upsert", [&] { index->upsert(file("item:b", "root", "b.txt")); }},
        {"tombstone", [&] { index->tombstone("item:a", "v2"); }},
        {"item", [&] { (void)index->item("item:a"); }},
        {"liveChildCount", [&] { (void)index->liveChildCount("root"); }},
        {"childrenPage", [&] { (void)index->childrenPage("root", std::nullopt, 10); }},
        {"childrenPage with a bad page size", [&] { (void)index->childrenPage("root", std::nullopt, 0); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " succeeded after close()";
        } catch (const ItemIndexError& error) {
            EXPECT_EQ(error, ItemIndexError::sqlError("the item index is closed")) << name;
        }
    }
    // The rows written before closing are still there.
    ItemIndex reopened(databasePath(), true);
    EXPECT_EQ(reopened.liveChildCount("root"), 1);
}

// A caller that got an empty page from a locked database could take the folder for empty, so reads
// have to fail just as writes do.
TEST_F(ItemIndexTest, ALockedDatabaseIsAnErrorNotAnEmptyAnswer) {
    index->upsert(file("item:a", "root", "a.txt"));
    // Warm the schema so that the failure comes from stepping, not preparing.
    EXPECT_EQ(index->liveChildCount("root"), 1);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // EXCLUSIVE is needed to shut out readers; with IMMEDIATE another connection could still read,
    // and the first three calls would succeed.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"item", [&] { (void)index->item("item:a"); }},
        {"liveChildCount", [&] { (void)index->liveChildCount("root"); }},
        {"childrenPage", [&] { (void)index->childrenPage("root", std::nullopt, 10); }},
        {"upsert", [&] { index->upsert(file("item:b", "root", "b.txt")); }},
        {"tombstone", [&] { index->tombstone("item:a", "v2"); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << " succeeded on a locked database";
        } catch (const ItemIndexError& error) {
            // Checked for reads and writes alike, so a lock is never reported as notFound, not
            // even by tombstone.
            EXPECT_EQ(error.errorCase(), ItemIndexError::Case::sqlError) << name;
            EXPECT_EQ(error.payload(), "database is locked") << name;
        }
    }
    // Has to come before the reads below, which would otherwise meet the same lock.
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Nothing was changed by the failed writes.
    EXPECT_EQ(index->item("item:a"), file("item:a", "root", "a.txt"));
    // The refused insert must not have been kept back and carried out once the lock was gone.
    EXPECT_EQ(index->item("item:b"), std::nullopt);
}

// Builds a database in which creating the table is skipped but creating its index cannot succeed,
// to see that an error in the later part of the schema is reported too.
TEST_F(ItemIndexTest, CreateSchemaReportsSqliteMessages) {
    executeRaw("CREATE TABLE dummy (x);");
    // Dropping the table also drops its index, so the by_parent name is free and createSchema
    // really tries to create it again.
    executeRaw("DROP TABLE items;");
    // SQLite does not allow an index on a view, which is what makes the call fail.
    executeRaw("CREATE VIEW items AS SELECT 1 AS identifier;");
    try {
        index->createSchema();
        // "IF NOT EXISTS" sees the view's name and skips the table; the index then fails.
        FAIL() << "createSchema over a view succeeded";
    } catch (const ItemIndexError& error) {
        EXPECT_EQ(error.errorCase(), ItemIndexError::Case::sqlError);
        // The wording belongs to SQLite, so the test asks only that there is some.
        EXPECT_FALSE(error.payload().empty());
    }
}

}  // namespace
}  // namespace orvel::sync_model

namespace orvel::sync_model {
namespace {

// One index shared by several threads: each operation's outcome is its own,
// never another thread's (a tombstone of a missing row is notFound even while
// another thread's writes change rows), and pages stay whole.
TEST_F(ItemIndexTest, OneIndexServesSeveralThreadsWithTheirOwnOutcomes) {
    // Enough rounds for the three threads to overlap many times.
    constexpr int rounds = 400;
    index->upsert(folder("root", "root", ""));
    // Threads count their failures here and the total is checked after they have ended. Atomic
    // because all three may add to it at once.
    std::atomic<int> wrongOutcomes{0};
    // Each row is live only between its upsert and its tombstone, so at any moment at most one
    // child of the root is live.
    std::thread writer([&] {
        for (int i = 0; i < rounds; ++i) {
            try {
                index->upsert(file("item:w" + std::to_string(i), "root", "w" + std::to_string(i)));
                index->tombstone("item:w" + std::to_string(i), "gone");
            } catch (const ItemIndexError&) {
                ++wrongOutcomes;
            }
        }
    });
    // SQLite keeps the number of changed rows per connection, which these threads share. If the
    // writer could slip in between an UPDATE and the reading of that number, a missing row would
    // seem to have been changed and no notFound would follow.
    std::thread tombstoner([&] {
        for (int i = 0; i < rounds; ++i) {
            try {
                index->tombstone("item:missing-" + std::to_string(i), "v");
                // Reached only if the call returned normally, which is wrong for an identifier
                // that was never inserted.
                ++wrongOutcomes;
            } catch (const ItemIndexError& error) {
                if (!(error == ItemIndexError::notFound("item:missing-" + std::to_string(i)))) ++wrongOutcomes;
            }
        }
    });
    // Reads while rows come and go. An error counts as a wrong outcome too, so a read must not
    // fail because of the other threads' work.
    std::thread reader([&] {
        for (int i = 0; i < rounds; ++i) {
            try {
                const IndexPage page = index->childrenPage("root", std::nullopt, 1000);
                // At most the one row the writer has not tombstoned yet.
                if (page.items.size() > 1 || page.nextCursor) ++wrongOutcomes;
            } catch (const ItemIndexError&) {
                ++wrongOutcomes;
            }
        }
    });
    // All threads are joined before the checks, both to have the final counts and because they
    // hold references to this function's variables.
    writer.join();
    tombstoner.join();
    reader.join();
    EXPECT_EQ(wrongOutcomes.load(), 0);
    // All 400 rows are tombstoned by now, and the root does not count as its own child.
    EXPECT_EQ(index->liveChildCount("root"), 0);
    // The first written row still exists and carries its mark, so the zero above comes from
    // tombstones and not from lost rows.
    EXPECT_EQ(index->item("item:w0")->tombstone, true);
}

}  // namespace
}  // namespace orvel::sync_model
