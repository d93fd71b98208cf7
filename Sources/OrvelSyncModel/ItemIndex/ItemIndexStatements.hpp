#pragma once

#include <string_view>

namespace orvel::sync_model {

// The SQL texts of the item index. Lines are joined by single line feeds,
// with no line feed at the end.
struct ItemIndexStatements {
    ItemIndexStatements() = delete;

    static constexpr std::string_view createTable =
        "CREATE TABLE IF NOT EXISTS items (\n"
        "    identifier  TEXT PRIMARY KEY,\n"
        "    parent      TEXT NOT NULL,\n"
        "    filename    TEXT NOT NULL,\n"
        "    contentId   TEXT,\n"
        "    size        INTEGER NOT NULL DEFAULT 0,\n"
        "    version     TEXT NOT NULL DEFAULT '',\n"
        "    isDownloaded INTEGER NOT NULL DEFAULT 0,\n"
        "    isDirectory INTEGER NOT NULL DEFAULT 0,\n"
        "    policy      TEXT NOT NULL DEFAULT 'downloadLazily',\n"
        "    tombstone   INTEGER NOT NULL DEFAULT 0\n"
        ");";

    // The order in which children are paged.
    static constexpr std::string_view createIndex =
        "CREATE INDEX IF NOT EXISTS by_parent ON items(parent, isDirectory DESC, filename ASC, identifier ASC);";

    static constexpr std::string_view upsert =
        "INSERT INTO items (identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, "
        "policy, tombstone)\n"
        "VALUES (?,?,?,?,?,?,?,?,?,?)\n"
        "ON CONFLICT(identifier) DO UPDATE SET\n"
        "    parent=excluded.parent, filename=excluded.filename, contentId=excluded.contentId,\n"
        "    size=excluded.size, version=excluded.version, isDownloaded=excluded.isDownloaded,\n"
        "    isDirectory=excluded.isDirectory, policy=excluded.policy, tombstone=excluded.tombstone;";

    static constexpr std::string_view tombstone = "UPDATE items SET tombstone=1, version=? WHERE identifier=?;";

    static constexpr std::string_view item =
        "SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone\n"
        "FROM items WHERE identifier=?;";

    static constexpr std::string_view liveChildCount =
        "SELECT COUNT(*) FROM items WHERE parent=? AND tombstone=0 AND identifier<>parent;";

    // The first page: parent, then the row limit (page size + 1).
    static constexpr std::string_view firstChildrenPage =
        "SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone\n"
        "FROM items\n"
        "WHERE parent=? AND tombstone=0 AND identifier<>parent\n"
        "ORDER BY isDirectory DESC, filename ASC, identifier ASC\n"
        "LIMIT ?;";

    // A later page: parent (?1), the cursor's isDirectory, filename and
    // identifier (?2, ?3, ?4) and the row limit (?5). The first arm seeks to
    // the cursor among the children of its kind, the second takes the files
    // after the folders; both read by_parent in order and are merged, so a
    // page costs its own rows, wherever it starts.
    static constexpr std::string_view childrenPageAfterCursor =
        "SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone\n"
        "FROM items\n"
        "WHERE parent=?1 AND tombstone=0 AND identifier<>parent AND isDirectory=?2 AND (filename, identifier)>(?3, ?4)\n"
        "UNION ALL\n"
        "SELECT identifier, parent, filename, contentId, size, version, isDownloaded, isDirectory, policy, tombstone\n"
        "FROM items\n"
        "WHERE parent=?1 AND tombstone=0 AND identifier<>parent AND isDirectory<?2\n"
        "ORDER BY isDirectory DESC, filename ASC, identifier ASC\n"
        "LIMIT ?5;";
};

}  // namespace orvel::sync_model
