/*
 * Runs the item index's SQL on one SQLite connection, which the constructor opens and close or the
 * destructor gives up. Each operation gets the connection from openConnection, which throws once
 * it is closed, and holds ConnectionLock while its statements run; failing results become an
 * ItemIndexError. The table must exist, from createSchema now or in an earlier session, before the
 * row operations can prepare their statements. childrenPage continues by sort key: the last row
 * handed out is packed into an IndexPageCursor, which the next call unpacks.
 */
#include "OrvelSyncModel/ItemIndex/ItemIndex.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "OrvelSyncModel/ItemIndex/IndexPageCursor.hpp"
#include "OrvelSyncModel/ItemIndex/ItemIndexStatements.hpp"

namespace orvel::sync_model {

namespace {

// SQLITE_OPEN_FULLMUTEX gives the connection the mutex that ConnectionLock takes. Without it
// sqlite3_db_mutex may return null, and entering a null mutex does nothing.
constexpr int itemIndexReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;  // 65537
constexpr int itemIndexReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;  // 65542
static_assert(itemIndexReadOnlyFlags == 65537 && itemIndexReadWriteFlags == 65542);

struct StatementFinalizer {
    // The result is ignored because sqlite3_finalize only repeats the error of the last step,
    // which has been handled by then.
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Holds the connection's own mutex for one whole operation, so that its error
// message and change count are those of this operation and not of another
// thread's. The mutex is recursive; SQLite's calls take it again inside.
class ConnectionLock {
public:
    explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

// Call this with the lock held and before any other call on the connection, since sqlite3_errmsg
// describes the latest one.
ItemIndexError connectionError(sqlite3* db) { return ItemIndexError::sqlError(sqlite3_errmsg(db)); }

Statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(raw);
    // SQLite reports success with a null statement when the text holds no SQL, so both are tested.
    if (rc != SQLITE_OK || raw == nullptr) throw connectionError(db);
    return statement;
}

// Texts are bound with their byte length, so an embedded NUL is stored too.
void bindText(sqlite3* db, sqlite3_stmt* statement, int position, std::string_view text) {
    // An empty view may have a null data pointer, which SQLite would bind as NULL and the NOT NULL
    // columns would refuse.
    const char* data = text.empty() ? "" : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
    // outlive it.
    if (sqlite3_bind_text64(statement, position, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        throw connectionError(db);
    }
}

void bindInt64(sqlite3* db, sqlite3_stmt* statement, int position, std::int64_t value) {
    if (sqlite3_bind_int64(statement, position, value) != SQLITE_OK) throw connectionError(db);
}

void bindNull(sqlite3* db, sqlite3_stmt* statement, int position) {
    if (sqlite3_bind_null(statement, position) != SQLITE_OK) throw connectionError(db);
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // SQL NULL is read as an empty text; readItem tests contentId for NULL first, because there
    // the two differ.
    if (text == nullptr) return {};
    // The byte count is asked for after the text, so it measures the UTF-8 form, and it keeps
    // embedded NULs.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Column numbers follow the SELECT lists, which name the same ten columns in the same order.
// Columns count from 0 but parameters from 1, so size is column 4 here and parameter 5 in upsert.
IndexedItem readItem(sqlite3_stmt* statement) {
    IndexedItem item;
    item.identifier = columnText(statement, 0);
    item.parent = columnText(statement, 1);
    item.filename = columnText(statement, 2);
    if (sqlite3_column_type(statement, 3) != SQLITE_NULL) item.contentId = columnText(statement, 3);
    item.size = sqlite3_column_int64(statement, 4);
    item.version = columnText(statement, 5);
    item.isDownloaded = sqlite3_column_int64(statement, 6) != 0;
    item.isDirectory = sqlite3_column_int64(statement, 7) != 0;
    // An unrecognised policy text falls back to downloadLazily instead of failing the read.
    item.policy = contentPolicyFromRaw(columnText(statement, 8)).value_or(ContentPolicy::downloadLazily);
    item.tombstone = sqlite3_column_int64(statement, 9) != 0;
    return item;
}

void execute(sqlite3* db, std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    // The message belongs to SQLite, so it is copied before sqlite3_free releases it.
    std::string reason = message != nullptr ? std::string(message) : "sqlite3_exec rc=" + std::to_string(rc);
    sqlite3_free(message);
    throw ItemIndexError::sqlError(std::move(reason));
}

}  // namespace

ItemIndex::ItemIndex(const std::string& path, bool readOnly) {
    // SQLite would stop at the first NUL and open the file named by the part before it.
    if (path.find('\0') != std::string::npos) {
        throw ItemIndexError::openFailed("database path contains a NUL character");
    }
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, readOnly ? itemIndexReadOnlyFlags : itemIndexReadWriteFlags, nullptr);
    if (rc == SQLITE_OK && db != nullptr) {
        db_ = db;
        return;
    }
    // A failed open can still leave a connection, which holds the message and must be closed. The
    // destructor does not run when the constructor throws, so it is closed here, after the message
    // is copied.
    std::string message = db != nullptr ? std::string(sqlite3_errmsg(db)) : "sqlite3_open_v2 rc=" + std::to_string(rc);
    sqlite3_close_v2(db);
    throw ItemIndexError::openFailed(std::move(message));
}

ItemIndex::~ItemIndex() { close(); }

void ItemIndex::close() noexcept {
    if (db_ == nullptr) return;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

sqlite3* ItemIndex::openConnection() const {
    if (db_ == nullptr) throw ItemIndexError::sqlError("the item index is closed");
    return db_;
}

void ItemIndex::createSchema() {
    sqlite3* db = openConnection();
    ConnectionLock lock(db);
    // No transaction of its own surrounds the two statements: if the second fails, the table stays
    // and a later call adds the index.
    execute(db, ItemIndexStatements::createTable);
    execute(db, ItemIndexStatements::createIndex);
}

void ItemIndex::upsert(const IndexedItem& item) {
    sqlite3* db = openConnection();
    ConnectionLock lock(db);
    Statement statement = prepare(db, ItemIndexStatements::upsert);
    sqlite3_stmt* s = statement.get();
    bindText(db, s, 1, item.identifier);
    bindText(db, s, 2, item.parent);
    bindText(db, s, 3, item.filename);
    // An absent contentId is stored as NULL and an empty one as an empty text, so readItem can
    // tell them apart.
    if (item.contentId) {
        bindText(db, s, 4, *item.contentId);
    } else {
        bindNull(db, s, 4);
    }
    bindInt64(db, s, 5, item.size);
    bindText(db, s, 6, item.version);
    bindInt64(db, s, 7, item.isDownloaded ? 1 : 0);
    bindInt64(db, s, 8, item.isDirectory ? 1 : 0);
    bindText(db, s, 9, rawValue(item.policy));
    bindInt64(db, s, 10, item.tombstone ? 1 : 0);
    if (sqlite3_step(s) != SQLITE_DONE) throw connectionError(db);
}

void ItemIndex::tombstone(std::string_view identifier, std::string_view version) {
    sqlite3* db = openConnection();
    ConnectionLock lock(db);
    Statement statement = prepare(db, ItemIndexStatements::tombstone);
    // The version comes first because SET precedes WHERE in the SQL, the reverse of the argument
    // order.
    bindText(db, statement.get(), 1, version);
    bindText(db, statement.get(), 2, identifier);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) throw connectionError(db);
    // SQLite counts each row the WHERE matched, even if its values stay the same, so deleting an
    // item twice is not an error.
    if (sqlite3_changes64(db) == 0) throw ItemIndexError::notFound(std::string(identifier));
}

std::optional<IndexedItem> ItemIndex::item(std::string_view identifier) const {
    sqlite3* db = openConnection();
    ConnectionLock lock(db);
    Statement statement = prepare(db, ItemIndexStatements::item);
    bindText(db, statement.get(), 1, identifier);
    // The identifier is the primary key, so one step gives either the only row or the end.
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw connectionError(db);
    return readItem(statement.get());
}

std::int64_t ItemIndex::liveChildCount(std::string_view parent) const {
    sqlite3* db = openConnection();
    ConnectionLock lock(db);
    Statement statement = prepare(db, ItemIndexStatements::liveChildCount);
    bindText(db, statement.get(), 1, parent);
    // COUNT(*) yields a row even when nothing matches, so a folder without children gives 0.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) throw connectionError(db);
    return sqlite3_column_int64(statement.get(), 0);
}

IndexPage ItemIndex::childrenPage(std::string_view parent, const std::optional<std::string>& cursor,
                                  std::int64_t pageSize) const {
    sqlite3* db = openConnection();
    // With 0, the extra row fetched below would be popped and back() called on an empty vector.
    // With -2, the limit would be -1, which SQLite takes as no limit.
    if (pageSize < 1 || pageSize > maximumPageSize) {
        throw ItemIndexError::sqlError("page size out of range: " + std::to_string(pageSize));
    }
    std::optional<IndexPageCursor> after;
    if (cursor && !cursor->empty()) after = IndexPageCursor::decode(*cursor);

    ConnectionLock lock(db);
    Statement statement =
        prepare(db, after ? ItemIndexStatements::childrenPageAfterCursor : ItemIndexStatements::firstChildrenPage);
    sqlite3_stmt* s = statement.get();
    bindText(db, s, 1, parent);
    // The two statements number their parameters differently: the limit is 5 with a cursor and 2
    // without.
    if (after) {
        bindInt64(db, s, 2, after->isDirectory ? 1 : 0);
        bindText(db, s, 3, after->filename);
        bindText(db, s, 4, after->identifier);
        bindInt64(db, s, 5, pageSize + 1);
    } else {
        bindInt64(db, s, 2, pageSize + 1);
    }

    IndexPage page;
    // The reservation stops at 501 rows, so a huge page size does not allocate memory for rows
    // that may not exist.
    page.items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(pageSize + 1, defaultPageSize + 1)));
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        // Anything but a row or the end (busy, locked, corrupt, interrupted)
        // is an error, never a short last page.
        if (rc != SQLITE_ROW) throw connectionError(db);
        page.items.push_back(readItem(s));
    }
    // The one row requested beyond the page shows that more follow. With page size 2 and children
    // a, b, c, three rows are read, c is dropped and the cursor is made from b, so the next page
    // starts at c. With only a and b there is no cursor.
    if (static_cast<std::int64_t>(page.items.size()) > pageSize) {
        page.items.pop_back();
        const IndexedItem& last = page.items.back();
        page.nextCursor = IndexPageCursor{last.isDirectory, last.filename, last.identifier}.encode();
    }
    return page;
}

}  // namespace orvel::sync_model
