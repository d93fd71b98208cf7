/*
 * Serves a content drive from memory, with reads and writes kept apart. Reads look up the maps
 * filled at construction, while each write is forwarded to a private tree that has its own lock
 * and one version for the whole tree. A write resolves identifiers to paths, makes all its checks,
 * takes the next version and then changes the tree, so a refusal leaves no trace. Identifiers are
 * kept separate from paths, which lets an item keep its identifier when it moves.
 */
#include "OrvelSyncModel/DriveContent/FakeContentClient.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "OrvelSyncModel/DriveContent/ContentDigests.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::sync_model {
namespace {

using Bytes = ContentClient::Bytes;

const std::string kRoot(ContentItem::rootContainerIdentifier);
constexpr const char* kHeadMoved = "the head moved since you last read this item";

// True when `path` is `root` or lies under it ("root/" is a text prefix), so
// a sibling that merely begins with the same letters never matches.
bool isAtOrUnder(std::string_view path, std::string_view root) {
    // With root "a/b", the path "a/b/c" matches, but "a/bc" does not: it shares the prefix, yet
    // the character at index 3 is 'c' and not '/'.
    if (path == root) return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Whether some stored path lies strictly under `path`.
bool hasPathUnder(const std::map<std::string, Bytes>& tree, const std::string& path) {
    // Keys are sorted, so the first key not below "docs/" is itself under "docs" if such a key
    // exists. One lookup and one prefix test therefore replace a scan of the tree.
    const std::string prefix = path + "/";
    auto it = tree.lower_bound(prefix);
    return it != tree.end() && it->first.starts_with(prefix);
}

bool hasPathUnder(const std::set<std::string>& paths, const std::string& path) {
    const std::string prefix = path + "/";
    auto it = paths.lower_bound(prefix);
    return it != paths.end() && it->starts_with(prefix);
}

// The last non-empty "/"-separated segment; the whole path when it has none.
std::string lastSegment(const std::string& path) {
    // For "a/b//" the last character that is not a slash is at 2 and the slash before it at 1, so
    // one character from 2 is taken: "b". Without any slash the segment starts at 0.
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;
    const std::size_t slash = path.rfind('/', end);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

// A refused path is a plain daemon error, while a name collision below is a conflict, so callers
// can tell the two apart.
DaemonProtocolError excluded(const std::string& path) {
    return DaemonProtocolError::daemonError("excluded: " + path + " is code/build content");
}

DaemonProtocolError exists(const std::string& path) {
    return DaemonProtocolError::conflict("exists: " + path + " already present at the head");
}

}  // namespace

// The versioned write tree. Each public operation takes the lock once and
// holds it from its first check to its last write; the private steps assume
// the lock is held.
class FakeContentClient::WriteStore {
public:
    std::string headVersion() const {
        std::lock_guard guard(lock_);
        return version_;
    }

    // An empty seed takes no version, so the head stays "". Otherwise all seeded files share the
    // single version "v1", and each file's path doubles as its identifier. Files go straight to
    // writeFile, without the checks that create makes.
    void seed(const WriteSeed& seed) {
        if (seed.empty()) return;
        std::lock_guard guard(lock_);
        const std::string version = nextVersion();
        for (const auto& [path, bytes] : seed) writeFile(path, bytes, path, version);
    }

    // Takes no base version: only an excluded path or an occupied name refuses it. Both checks
    // come before nextVersion, so a refusal uses up no number. With parent "docs", filename
    // "a.txt" and logical id "X", the file is stored at "docs/a.txt" and "X" maps to it; without a
    // logical id the path is the identifier. The bytes are ignored for a directory.
    ContentItem create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                       const OptionalText& logicalID, bool isDirectory) {
        std::lock_guard guard(lock_);
        const std::string path = childPath(parentPath(parent), filename);
        if (ContentClassifier::isExcludedFromFileProvider(path)) throw excluded(path);
        if (existsAtHead(path)) throw exists(path);
        const std::string version = nextVersion();
        const std::string identifier = logicalID ? *logicalID : path;
        if (isDirectory) return makeDirectory(path, identifier, version);
        return writeFile(path, bytes, identifier, version);
    }

    // The order of the checks decides which error is seen: an excluded path is reported before a
    // stale base, and a stale base before an unknown item. An id that resolves to nothing is
    // tested as if it were a path. The item keeps the id the caller passed.
    ContentItem modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) {
        std::lock_guard guard(lock_);
        const std::string path = resolvePath(id).value_or(id);
        if (ContentClassifier::isExcludedFromFileProvider(path)) throw excluded(path);
        checkBaseVersion(baseVersion);
        if (!hasItem(id)) throw DaemonProtocolError::daemonError("unknown_item: " + id);
        const std::string version = nextVersion();
        return writeFile(path, bytes, id, version);
    }

    // Both ends of the move must be allowed paths, and the item must exist before a collision at
    // the target is looked for.
    ContentItem rename(const std::string& id, const std::string& baseVersion, const std::string& newParent,
                       const std::string& newFilename) {
        std::lock_guard guard(lock_);
        const std::string oldPath = resolvePath(id).value_or(id);
        const std::string newPath = childPath(parentPath(newParent), newFilename);
        if (ContentClassifier::isExcludedFromFileProvider(oldPath)) throw excluded(oldPath);
        if (ContentClassifier::isExcludedFromFileProvider(newPath)) throw excluded(newPath);
        checkBaseVersion(baseVersion);
        if (!hasItem(id)) throw DaemonProtocolError::daemonError("unknown_item: " + id);
        // An item always exists at its own path, so a rename to the same place has to skip the
        // collision test. It still goes through the move and takes a new version.
        if (oldPath != newPath && existsAtHead(newPath)) throw exists(newPath);
        const std::string version = nextVersion();
        return move(id, newPath, version);
    }

    // The version is taken inside removeSubtree, after the checks here, so a refused delete leaves
    // the head unchanged.
    std::string remove(const std::string& id, const std::string& baseVersion) {
        std::lock_guard guard(lock_);
        checkBaseVersion(baseVersion);
        if (!hasItem(id)) throw DaemonProtocolError::daemonError("unknown_item: " + id);
        return removeSubtree(id);
    }

private:
    // Must run under the lock, and after the checks of the operation. The counter goes up first,
    // so the first version is "v1". The private steps must not take the lock themselves:
    // std::mutex is not recursive.
    std::string nextVersion() {
        ++counter_;
        // Appended rather than `"v" + ...`, which GCC 12 at -O3 wrongly
        // reports as an overlapping copy.
        version_ = "v";
        version_ += std::to_string(counter_);
        return version_;
    }

    // An empty base version skips the check and makes the change unconditional. Any other is
    // compared with the version of the whole tree, not of the item: after a write to "b.txt" moves
    // the head from v3 to v4, a change to "a.txt" based on v3 is a conflict.
    void checkBaseVersion(const std::string& baseVersion) const {
        if (!baseVersion.empty() && baseVersion != version_) throw DaemonProtocolError::conflict(kHeadMoved);
    }

    // The store path of a parent identifier: empty for the root container
    // (or the empty text), else where it resolves, else the text itself.
    std::string parentPath(const std::string& parent) const {
        if (parent.empty() || parent == kRoot) return {};
        return resolvePath(parent).value_or(parent);
    }

    // Stored paths have no leading slash: "a.txt" in the root stays "a.txt", and in "docs" it
    // becomes "docs/a.txt". Lookups by prefix and parentIdentifier rely on this form.
    static std::string childPath(const std::string& parentPath, const std::string& filename) {
        return parentPath.empty() ? filename : parentPath + "/" + filename;
    }

    // Goes from a path back to the identifier of its folder. "docs/a.txt" gives the identifier
    // mapped to "docs", or the text "docs" when the folder has none; a path without a slash
    // belongs to the root.
    std::string parentIdentifier(const std::string& path) const {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return kRoot;
        std::string parent = path.substr(0, slash);
        if (auto it = pathToID_.find(parent); it != pathToID_.end()) return it->second;
        return parent;
    }

    // The identifier map is asked first because an identifier may look like a path the item has
    // left. After a seeded "a.txt" is renamed to "b.txt", the identifier "a.txt" must lead to
    // "b.txt". Folders that exist only through deeper paths give nothing, so callers fall back to
    // the text itself.
    std::optional<std::string> resolvePath(const std::string& identifier) const {
        if (auto it = idToPath_.find(identifier); it != idToPath_.end()) return it->second;
        if (tree_.contains(identifier) || directories_.contains(identifier)) return identifier;
        return std::nullopt;
    }

    // A name is also taken when something lies beneath it: a file at "docs/a.txt" occupies "docs"
    // although no directory entry was made.
    bool existsAtHead(const std::string& path) const {
        return tree_.contains(path) || directories_.contains(path) || hasPathUnder(tree_, path) ||
               hasPathUnder(directories_, path);
    }

    // A folder counts as an item without a directory entry of its own as long as a file lies under
    // it.
    bool hasItem(const std::string& identifier) const {
        const std::string path = resolvePath(identifier).value_or(identifier);
        return tree_.contains(path) || directories_.contains(path) || hasPathUnder(tree_, path);
    }

    // The content id is the SHA-256 of the stored bytes, computed anew each time, so it cannot
    // drift from the tree.
    ContentItem fileItem(const std::string& path, const std::string& identifier, const std::string& version,
                         const Bytes& bytes) const {
        return ContentItem{identifier,
                           parentIdentifier(path),
                           lastSegment(path),
                           Sha256::hex(bytes),
                           static_cast<std::int64_t>(bytes.size()),
                           version,
                           true,
                           false};
    }

    // Items without bytes of their own carry no content id and a size of 0.
    ContentItem nonFileItem(const std::string& path, const std::string& identifier, const std::string& version,
                            bool isDirectory) const {
        return ContentItem{identifier, parentIdentifier(path), lastSegment(path), std::nullopt, 0, version, true,
                           isDirectory};
    }

    // The two maps mirror each other, so a step that changes one must change the other too.
    void mapBothWays(const std::string& identifier, const std::string& path) {
        idToPath_[identifier] = path;
        pathToID_[path] = identifier;
    }

    ContentItem writeFile(const std::string& path, const Bytes& bytes, const std::string& identifier,
                          const std::string& version) {
        tree_[path] = bytes;
        mapBothWays(identifier, path);
        return fileItem(path, identifier, version, bytes);
    }

    ContentItem makeDirectory(const std::string& path, const std::string& identifier, const std::string& version) {
        directories_.insert(path);
        mapBothWays(identifier, path);
        return nonFileItem(path, identifier, version, true);
    }

    // Moves the item and everything under it; bytes and identifiers stay.
    ContentItem move(const std::string& identifier, const std::string& toPath, const std::string& version) {
        // Copied by value because the loop over idToPath_ below rewrites the very string it was
        // read from. An item without a mapping is named by its path.
        const std::string source = [&] {
            auto it = idToPath_.find(identifier);
            return it != idToPath_.end() ? it->second : identifier;
        }();
        // Valid for paths at or under the source. Moving "docs" to "notes" cuts the first 4
        // characters of "docs/a/b.txt" and gives "notes/a/b.txt"; the source itself becomes just
        // "notes".
        auto rewrite = [&](const std::string& path) { return toPath + path.substr(source.size()); };

        // Take everything out first, then store it again, so a move onto the
        // same path or into the moved subtree never overwrites itself.
        std::vector<std::pair<std::string, Bytes>> files;
        for (auto it = tree_.begin(); it != tree_.end();) {
            if (isAtOrUnder(it->first, source)) {
                // The new path is built and the bytes are moved out before the erase, which
                // destroys the entry and returns the next iterator.
                files.emplace_back(rewrite(it->first), std::move(it->second));
                it = tree_.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<std::string> dirs;
        for (auto it = directories_.begin(); it != directories_.end();) {
            if (isAtOrUnder(*it, source)) {
                dirs.push_back(rewrite(*it));
                it = directories_.erase(it);
            } else {
                ++it;
            }
        }
        // Here the path is the key, which cannot be changed in place, so these entries are also
        // taken out and stored again.
        std::vector<std::pair<std::string, std::string>> pathIds;
        for (auto it = pathToID_.begin(); it != pathToID_.end();) {
            if (isAtOrUnder(it->first, source)) {
                pathIds.emplace_back(rewrite(it->first), it->second);
                it = pathToID_.erase(it);
            } else {
                ++it;
            }
        }
        // Here the path is the value, so it can be rewritten where it stands. Children keep their
        // identifiers and follow the moved item.
        for (auto& [id, path] : idToPath_) {
            if (isAtOrUnder(path, source)) path = rewrite(path);
        }
        for (auto& [path, bytes] : files) tree_[path] = std::move(bytes);
        for (auto& dir : dirs) directories_.insert(std::move(dir));
        for (auto& [path, id] : pathIds) pathToID_[path] = std::move(id);

        // Looked up after everything is back in place, so the reply describes the new state. Only
        // the moved item is returned, not its children.
        if (auto it = tree_.find(toPath); it != tree_.end()) return fileItem(toPath, identifier, version, it->second);
        return nonFileItem(toPath, identifier, version, directories_.contains(toPath));
    }

    // Removes the item and everything under it, then takes the next version.
    std::string removeSubtree(const std::string& identifier) {
        // Must be a copy: the entry it comes from is erased from idToPath_ below while the path is
        // still being compared.
        const std::string path = [&] {
            auto it = idToPath_.find(identifier);
            return it != idToPath_.end() ? it->second : identifier;
        }();
        std::erase_if(tree_, [&](const auto& entry) { return isAtOrUnder(entry.first, path); });
        std::erase_if(directories_, [&](const auto& dir) { return isAtOrUnder(dir, path); });
        // Dropping both mappings with the content stops a later item at the same path from
        // inheriting an old identifier.
        std::erase_if(idToPath_, [&](const auto& entry) { return isAtOrUnder(entry.second, path); });
        std::erase_if(pathToID_, [&](const auto& entry) { return isAtOrUnder(entry.first, path); });
        return nextVersion();
    }

    // Guards all the fields below. The public operations are const or not, but each takes it,
    // hence mutable.
    mutable std::mutex lock_;
    std::map<std::string, Bytes> tree_;
    // Holds the directories made by an explicit create; parents of stored files are merely implied
    // by their paths.
    std::set<std::string> directories_;
    std::map<std::string, std::string> idToPath_;
    std::map<std::string, std::string> pathToID_;
    std::string version_;
    std::uint64_t counter_ = 0;
};

FakeContentClient::FakeContentClient(PagesByContainer pagesByContainer, ItemsById itemsById, BytesById bytesById,
                                     const WriteSeed& writeSeed)
    : pages_(std::move(pagesByContainer)), items_(std::move(itemsById)), bytes_(std::move(bytesById)),
      writeStore_(std::make_unique<WriteStore>()) {
    // Reads pages_, not the parameter, which has already been moved from. Entry i is the cursor
    // that leads from page i to page i + 1.
    for (const auto& [container, pages] : pages_) {
        auto& cursors = pageCursors_[container];
        for (const auto& page : pages) cursors.push_back(page.nextPage);
    }
    writeStore_->seed(writeSeed);
}

// Defined here because the unique_ptr needs the complete WriteStore to delete it, and the header
// only declares that class.
FakeContentClient::~FakeContentClient() = default;

std::string FakeContentClient::writeBaseVersion() const { return writeStore_->headVersion(); }

// No cursor means the first page. With the cursors "p2", "p3" and none, a request for "p3" matches
// index 1 and returns the page at index 2. An unknown container or cursor gives an empty page and
// not an error, and the first match wins if a cursor repeats.
ContentPage FakeContentClient::enumerate(const std::string& container, const OptionalText& page) {
    auto found = pages_.find(container);
    if (found == pages_.end() || found->second.empty()) return ContentPage{};
    const auto& pages = found->second;
    if (!page) return pages.front();
    // Cannot throw: the constructor made an entry for each container in pages_.
    const auto& cursors = pageCursors_.at(container);
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (cursors[i] == *page) return i + 1 < pages.size() ? pages[i + 1] : ContentPage{};
    }
    return ContentPage{};
}

// Without a canned reply nothing has changed, and the caller's `since` text is handed back.
ContentChanges FakeContentClient::changesSince(const std::string& since) {
    if (changesReply_) return *changesReply_;
    return ContentChanges{{}, {}, since, true};
}

ContentItem FakeContentClient::item(const std::string& id) {
    auto it = items_.find(id);
    if (it == items_.end()) throw DaemonProtocolError::daemonError("unknown_item: " + id);
    return it->second;
}

ContentBytes FakeContentClient::fetch(const std::string& id) {
    auto it = bytes_.find(id);
    if (it == bytes_.end()) throw DaemonProtocolError::daemonError("unavailable: " + id);
    const ContentBytes& stored = it->second;
    return ContentBytes{stored.contentId, verifiedLogicalBytes(stored.bytes, stored.contentId), stored.item};
}

// Returns bytes only together with metadata that describes exactly them. The item must have the
// requested version, be no directory and carry the same content id as the bytes. Missing bytes are
// reported before missing metadata, since the plain fetch runs first.
ContentBytes FakeContentClient::fetch(const std::string& id, const std::string& version) {
    if (version.empty()) throw ContentClientError::missingFetchVersion();
    ContentBytes fetched = fetch(id);
    auto it = items_.find(id);
    if (it == items_.end()) throw ContentClientError::missingBoundMetadata();
    const ContentItem& bound = it->second;
    if (bound.version != version || bound.isDirectory || bound.contentId != fetched.contentId) {
        throw ContentClientError::missingBoundMetadata();
    }
    // The item checked above is returned in place of the one stored beside the bytes, which was
    // not compared with the requested version.
    return ContentBytes{std::move(fetched.contentId), std::move(fetched.bytes), bound};
}

// A plain create makes a file whose path is its identifier.
ContentItem FakeContentClient::create(const std::string& parent, const std::string& filename, const Bytes& bytes) {
    return create(parent, filename, bytes, std::nullopt, false);
}

ContentItem FakeContentClient::create(const std::string& parent, const std::string& filename, const Bytes& bytes,
                                      const OptionalText& logicalID, bool isDirectory) {
    return writeStore_->create(parent, filename, bytes, logicalID, isDirectory);
}

ContentItem FakeContentClient::modify(const std::string& id, const std::string& baseVersion, const Bytes& bytes) {
    return writeStore_->modify(id, baseVersion, bytes);
}

ContentItem FakeContentClient::rename(const std::string& id, const std::string& baseVersion,
                                      const std::string& newParent, const std::string& newFilename) {
    return writeStore_->rename(id, baseVersion, newParent, newFilename);
}

std::string FakeContentClient::deleteItem(const std::string& id, const std::string& baseVersion) {
    return writeStore_->remove(id, baseVersion);
}

}  // namespace orvel::sync_model
