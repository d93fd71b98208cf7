#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/ItemIndex/IndexPage.hpp"
#include "OrvelSyncModel/ItemIndex/IndexedItem.hpp"
#include "OrvelSyncModel/ItemIndex/ItemIndexError.hpp"

struct sqlite3;

namespace orvel::sync_model {

// A local SQLite index of drive items (table "items", index "by_parent"):
// one row per identifier, deleted items kept as tombstones with their last
// version. It answers one item by identifier, the number of live children of
// a folder, and the live children of a folder page by page.
//
// The connection is opened in SQLite's serialized mode, so one index may be
// used from several threads; close() must not race the other calls. No busy
// time-out is set: a statement that meets another connection's lock fails at
// once with sqlError. Every failure is an ItemIndexError; a failed statement
// leaves the table as it was. Texts are stored byte for byte, NUL included.
class ItemIndex {
public:
    static constexpr std::int64_t defaultPageSize = 500;
    // The page sizes childrenPage accepts: 1 ... maximumPageSize.
    static constexpr std::int64_t maximumPageSize = 2'147'483'646;

    // Opens the database file read-only, or read-write and created when
    // missing; the schema is not created. Fails with openFailed.
    ItemIndex(const std::string& path, bool readOnly);
    ~ItemIndex();
    ItemIndex(const ItemIndex&) = delete;
    ItemIndex& operator=(const ItemIndex&) = delete;

    // Closes the connection; again does nothing. Every later call fails with
    // sqlError.
    void close() noexcept;
    bool isOpen() const noexcept { return db_ != nullptr; }

    // Creates the table and its index when missing; idempotent.
    void createSchema();
    // Inserts the item or replaces all columns of its row, tombstone included.
    void upsert(const IndexedItem& item);
    // Marks the row deleted with the given version; notFound when there is none.
    void tombstone(std::string_view identifier, std::string_view version);
    // The row, live or tombstoned, or none.
    std::optional<IndexedItem> item(std::string_view identifier) const;
    // Live children of `parent`, the folder's own row (the root) excluded.
    std::int64_t liveChildCount(std::string_view parent) const;
    // Up to pageSize live children of `parent` after the cursor: folders
    // first, then by file name and identifier, byte by byte. No cursor, an
    // empty one or one that does not decode gives the first page. The next
    // cursor is present only when more children follow. A page size outside
    // 1 ... maximumPageSize, or a cursor holding a text too long to bind,
    // fails with sqlError.
    IndexPage childrenPage(std::string_view parent, const std::optional<std::string>& cursor,
                           std::int64_t pageSize = defaultPageSize) const;

    // The open connection (none after close()), for measurements and
    // diagnostics on the same connection. Callers must not close it.
    sqlite3* connectionHandle() const noexcept { return db_; }

private:
    sqlite3* openConnection() const;

    sqlite3* db_ = nullptr;
};

}  // namespace orvel::sync_model
