#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "OrvelSyncModel/ItemIndex/IndexPageCursor.hpp"
#include "OrvelSyncModel/ItemIndex/ItemIndex.hpp"
#include "OrvelSyncModelTests/ItemIndex/ItemIndexTesting.hpp"

namespace orvel::sync_model {
namespace {

// Each page is compared with a model of the folder: the live children sorted
// in listing order, taken strictly after the cursor's key. Names and
// identifiers come from small sets, so keys tie on kind, on name, or on both,
// and differ only in a trailing NUL or a byte above 0x7F.
class ItemIndexKeysetTest : public testing::ItemIndexFixture {
protected:
    static constexpr const char* folderId = "item:keyset-folder";
    static constexpr const char* otherFolderId = "item:keyset-other";

    using Model = std::map<std::string, IndexedItem>;

    // Listing order of a cursor key against a row: true when the row comes
    // strictly after the key.
    static bool comesAfter(const IndexPageCursor& key, const IndexedItem& item) {
        if (key.isDirectory != item.isDirectory) return key.isDirectory;
        if (key.filename != item.filename) return key.filename < item.filename;
        return key.identifier < item.identifier;
    }

    // The page the model expects after `key` (none: the first page).
    static IndexPage expectedPage(const Model& model, const std::optional<IndexPageCursor>& key,
                                  std::int64_t pageSize) {
        std::vector<IndexedItem> children;
        for (const auto& [identifier, item] : model) {
            if (item.parent != folderId || item.tombstone || item.identifier == item.parent) continue;
            if (key && !comesAfter(*key, item)) continue;
            children.push_back(item);
        }
        std::sort(children.begin(), children.end(), listsBefore);
        IndexPage page;
        const auto size = static_cast<std::size_t>(pageSize);
        page.items.assign(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(std::min(size, children.size())));
        if (children.size() > size) {
            const IndexedItem& last = page.items.back();
            page.nextCursor = IndexPageCursor{last.isDirectory, last.filename, last.identifier}.encode();
        }
        return page;
    }

    static std::vector<std::string> keysetNames() {
        return {"", std::string("\0", 1), "A", "a", std::string("a\0", 2), "a ", "ab", "b", "\xC3\xA9", "\xFF"};
    }

    void put(Model& model, const IndexedItem& item) {
        index->upsert(item);
        model[item.identifier] = item;
    }
};

// Every kind of key against a folder where kinds, names and identifiers tie:
// keys of rows that exist, of rows that never existed and of rows between
// and around them, each with several page sizes.
TEST_F(ItemIndexKeysetTest, APageStartsStrictlyAfterAnyCursorKey) {
    Model model;
    const auto names = keysetNames();
    // Two rows per kind and name, "<group>1" and "<group>3", whose groups
    // sort against the names in the opposite direction.
    auto group = [](bool isDirectory, std::size_t name) {
        return "item:" + std::string(1, static_cast<char>('z' - name)) + (isDirectory ? "d" : "f");
    };
    for (bool isDirectory : {false, true}) {
        for (std::size_t n = 0; n < names.size(); ++n) {
            for (const char* suffix : {"1", "3"}) {
                const std::string identifier = group(isDirectory, n) + suffix;
                put(model, isDirectory ? folder(identifier, folderId, names[n]) : file(identifier, folderId, names[n]));
            }
        }
    }
    // Rows that are never children: tombstones, another folder, the folder's own row.
    IndexedItem gone = file("item:gone", folderId, "a");
    gone.tombstone = true;
    put(model, gone);
    put(model, file("item:elsewhere", otherFolderId, "a"));
    put(model, folder(folderId, folderId, "a"));

    // Key names: every row name and names between and around them.
    std::vector<std::string> keyNames = names;
    keyNames.insert(keyNames.end(), {std::string("a\0\0", 3), "aa", "c", "\xFF\xFF", "\x7F"});
    // Key identifiers: around every row of the same name (both kinds), and
    // some that sort before or after all of them.
    auto keyIdentifiers = [&](const std::string& name) {
        std::vector<std::string> identifiers = {"", "item:", "\xFF", "item:gone", folderId};
        const auto n = std::find(names.begin(), names.end(), name);
        if (n == names.end()) return identifiers;
        for (bool isDirectory : {false, true}) {
            const std::string prefix = group(isDirectory, static_cast<std::size_t>(n - names.begin()));
            for (const std::string& suffix : {std::string("0"), std::string("1"), std::string("1\0", 2),
                                              std::string("2"), std::string("3"), std::string("4")}) {
                identifiers.push_back(prefix + suffix);
            }
        }
        return identifiers;
    };

    int checked = 0;
    for (bool isDirectory : {false, true}) {
        for (const auto& name : keyNames) {
            for (const auto& identifier : keyIdentifiers(name)) {
                const IndexPageCursor key{isDirectory, name, identifier};
                for (std::int64_t pageSize : {1, 3, 1000}) {
                    const IndexPage page = index->childrenPage(folderId, key.encode(), pageSize);
                    ASSERT_EQ(page, expectedPage(model, key, pageSize))
                        << "directory " << isDirectory << " name \"" << name << "\" identifier \"" << identifier
                        << "\" page size " << pageSize;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(index->childrenPage(folderId, std::nullopt, 1000), expectedPage(model, std::nullopt, 1000));
}

// Random inserts, renames, moves, kind changes, removals and revivals between
// pages: every page is exactly the model's next rows after the previous
// page's last row, and the cursor is present exactly when more follow.
TEST_F(ItemIndexKeysetTest, PagesFollowTheModelWhileRowsChangeBetweenThem) {
    const auto names = keysetNames();
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        freshIndex();
        std::mt19937 random(seed);
        auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
        Model model;
        std::vector<std::string> pool;
        for (int i = 0; i < 48; ++i) pool.push_back("item:k" + std::to_string(i));
        pool.push_back(folderId);  // its own row, in its own folder now and then

        auto randomRow = [&](const std::string& identifier) {
            const bool isDirectory = pick(3) == 0;
            const std::string parent = pick(6) == 0 ? (pick(2) == 0 ? otherFolderId : identifier) : folderId;
            IndexedItem item = isDirectory ? folder(identifier, parent, names[pick(names.size())])
                                           : file(identifier, parent, names[pick(names.size())]);
            item.version = "v" + std::to_string(random() % 1000);
            return item;
        };
        for (const auto& identifier : pool) {
            if (pick(4) != 0) put(model, randomRow(identifier));
        }

        auto mutate = [&] {
            const std::string& identifier = pool[pick(pool.size())];
            const auto known = model.find(identifier);
            if (known != model.end() && pick(3) == 0) {
                index->tombstone(identifier, "gone");
                known->second.tombstone = true;
                known->second.version = "gone";
            } else {
                put(model, randomRow(identifier));
            }
        };

        for (int listing = 0; listing < 6; ++listing) {
            const std::int64_t pageSize = static_cast<std::int64_t>(1 + pick(5));
            std::optional<IndexPageCursor> key;
            std::optional<std::string> cursor;
            int pages = 0;
            do {
                const IndexPage page = index->childrenPage(folderId, cursor, pageSize);
                ASSERT_EQ(page, expectedPage(model, key, pageSize))
                    << "seed " << seed << " listing " << listing << " page " << pages << " size " << pageSize;
                if (page.nextCursor) {
                    key = IndexPageCursor::decode(*page.nextCursor);
                    ASSERT_TRUE(key.has_value());
                    const IndexedItem& last = page.items.back();
                    EXPECT_EQ(*key, (IndexPageCursor{last.isDirectory, last.filename, last.identifier}));
                }
                cursor = page.nextCursor;
                const std::size_t changes = pick(4);
                for (std::size_t i = 0; i < changes; ++i) mutate();
            } while (cursor && ++pages < 500);
            ASSERT_LT(pages, 500) << "seed " << seed << ": paging does not end";
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model
