#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/ItemIndex/ItemIndex.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model::testing {

// A read-write index with its schema in a fresh folder, and helpers to fill
// folders and read them back page by page.
class ItemIndexFixture : public ::testing::Test {
protected:
    void SetUp() override {
        index = std::make_unique<ItemIndex>(databasePath(), false);
        index->createSchema();
        // Tests write thousands of rows one statement at a time; they need
        // no durability.
        executeRaw("PRAGMA synchronous=OFF;");
    }

    // An empty index in place of the current one, for each case of a table.
    void freshIndex() {
        index.reset();
        std::filesystem::remove(databasePath());
        SetUp();
    }

    std::string databasePath() const { return (directory / "items.sqlite").string(); }

    static IndexedItem file(std::string identifier, std::string parent, std::string filename) {
        return IndexedItem{std::move(identifier), std::move(parent), std::move(filename), "content",
                           1,                     "v1",              false,                false,
                           ContentPolicy::downloadLazily,            false};
    }
    static IndexedItem folder(std::string identifier, std::string parent, std::string filename) {
        IndexedItem item = file(std::move(identifier), std::move(parent), std::move(filename));
        item.contentId.reset();
        item.isDirectory = true;
        return item;
    }

    // The listing order: folders first, then file name and identifier byte by byte.
    static bool listsBefore(const IndexedItem& a, const IndexedItem& b) {
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        if (a.filename != b.filename) return a.filename < b.filename;
        return a.identifier < b.identifier;
    }

    // Every page of the folder, in order.
    std::vector<IndexPage> allPages(const std::string& parent, std::int64_t pageSize) const {
        std::vector<IndexPage> pages;
        std::optional<std::string> cursor;
        do {
            pages.push_back(index->childrenPage(parent, cursor, pageSize));
            cursor = pages.back().nextCursor;
            if (pages.size() > 100000) ADD_FAILURE() << "paging does not end";
        } while (cursor && pages.size() <= 100000);
        return pages;
    }

    static std::vector<std::string> identifiersOf(const std::vector<IndexedItem>& items) {
        std::vector<std::string> identifiers;
        for (const auto& item : items) identifiers.push_back(item.identifier);
        return identifiers;
    }

    // Runs SQL on the index's own connection (rows the index never writes).
    void executeRaw(const std::string& sql) const {
        char* message = nullptr;
        const int rc = sqlite3_exec(index->connectionHandle(), sql.c_str(), nullptr, nullptr, &message);
        const std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    TempDirectory directory;
    std::unique_ptr<ItemIndex> index;
};

}  // namespace orvel::sync_model::testing
