#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/ContentItem.hpp"
#include "OrvelSyncModel/DaemonRequest.hpp"
#include "TestSupport/TestWorker.hpp"

namespace orvel::sync_model::testing {

// One request line the content worker received.
struct ContentWorkerRequest {
    std::string method;  // empty when the line names none
    std::string line;    // as received, without its newline
    // The request read back, absent when the line is not a valid request.
    std::optional<DaemonRequest> request;

    template <class Case>
    const Case* as() const noexcept {
        return request ? request->as<Case>() : nullptr;
    }
};

// A drive in memory behind a real Unix socket, speaking the worker's eight
// content methods one JSON line per request, so that the real
// ContentSocketClient talks to it unchanged. The socket plumbing is
// TestWorker's; this class answers the lines. Made without a socket path, it
// has no socket of its own and answers through reply() the lines a
// TestWorker routes to it (TestWorker::route("content.", ...)), so that one
// socket serves the status contract and the content methods.
//
// The tree: the root folder (ContentItem::rootContainerIdentifier) with
// folders and files under it. Every change, by a request or by the test
// (addFile, writeFile, moveItem, removeItem: changes "from elsewhere"), takes
// the next revision N and stamps versionOf(N), 64 lower-case hexadecimal
// digits, as the version of what it changed; the root is at versionOf(0).
// Items the worker names itself get identifierOf(kind, N): "item:" and 64
// lower-case hexadecimal digits, the form the drive extension accepts.
// A folder's version changes when it is itself renamed or moved, or when a
// create names its version as the parent base version (the receipt then
// carries the parent's new version). Every version of a file stays
// fetchable with the name, place and bytes it had.
//
// Versions are checked: a modify, rename or delete whose base version is not
// the current one fails with "conflict: ...", as does a create whose parent
// base version is stale, a name already taken in the folder, a move into the
// item's own subtree and a non-recursive delete of a folder that is not
// empty. A delete also passes when the historical base version is the
// current one. A create whose logical identifier was ever used fails with
// "conflict: identity_reuse: ...". Unknown identifiers fail with
// "unknown_item: <id>", an unknown method with "unknown_method: <method>".
//
// Listings: a folder's children by name, the working set (every item but the
// root, by identifier) and the trash (always empty), in pages of
// `pageSize` items. Every page carries the listing's generation "g<N>" (the
// revision of its first page) and the current sync anchor; a later page of a
// listing whose tree changed since its first page fails with
// "content_generation_changed: ...". Anchors are "epoch<E>:<N>";
// "content.changesSince" from an anchor of the current epoch reports every
// item changed since (updated, or deleted when gone) and the current anchor
// as "newEpoch"; an unknown anchor, one from before expireAnchors() or one
// from the future answers "reset": true; the empty anchor answers the current
// anchor with no changes.
//
// Every request is recorded. A method can be told to fail with a given
// error text, always or for its next few requests. Thread-safe; each
// connection is served on its own thread.
class ContentTestWorker {
public:
    static constexpr std::string_view root = ContentItem::rootContainerIdentifier;
    static constexpr std::size_t defaultPageSize = 100;

    explicit ContentTestWorker(std::filesystem::path socketPath);
    // Without a socket: start() and stop() do nothing, socketPath() is empty.
    ContentTestWorker();
    ~ContentTestWorker();
    ContentTestWorker(const ContentTestWorker&) = delete;
    ContentTestWorker& operator=(const ContentTestWorker&) = delete;

    // The version of revision `revision`: the SHA-256 of "revision-<N>" in
    // hexadecimal.
    static std::string versionOf(std::int64_t revision);
    // The identifier of the `number`th item the worker named itself, `kind`
    // being "file", "folder" or "item" (a create without a logical
    // identifier): "item:" and the SHA-256 of "<kind>-<number>".
    static std::string identifierOf(std::string_view kind, std::int64_t number);

    void start();
    void stop();
    const std::filesystem::path& socketPath() const;

    // The reply line (without newline) to one request line; what a
    // connection answers. Records the request.
    std::string reply(std::string_view line);

    // ---- The tree, from the test's side (each call is one revision) ----
    // Returns the new item's identifier; throws std::invalid_argument when
    // the parent is not a folder or the name is taken or invalid.
    std::string addFolder(const std::string& parent, const std::string& name);
    std::string addFile(const std::string& parent, const std::string& name, std::string bytes);
    void writeFile(const std::string& id, std::string bytes);
    void moveItem(const std::string& id, const std::string& newParent, const std::string& newName);
    // Removes the item and everything under it.
    void removeItem(const std::string& id);

    // The item as the worker reports it now; absent when there is none.
    std::optional<ContentItem> item(const std::string& id) const;
    std::optional<std::string> contents(const std::string& id) const;
    // The children of a folder, by name.
    std::vector<ContentItem> children(const std::string& parent) const;
    // The identifier of the child with that name.
    std::optional<std::string> find(const std::string& parent, const std::string& name) const;
    // The identifier at a slash-separated path from the root ("a/b.txt").
    std::optional<std::string> findPath(std::string_view path) const;
    // Every item but the root, by identifier.
    std::vector<ContentItem> allItems() const;
    // The current sync anchor.
    std::string anchor() const;
    // The revision of the last change (0 for the bare root).
    std::int64_t revision() const;

    // ---- Saved state ----
    // The whole tree as one JSON object: every item with every version of
    // its bytes, the change journal, the revision, epoch and identifier
    // counters, so that a worker loaded from it answers versions, anchors and
    // fetches exactly as the one that saved it. Failures and records are not
    // part of it.
    std::string savedTree() const;
    // Replaces the tree with one savedTree() wrote. Throws
    // std::invalid_argument saying what is wrong, and then keeps the tree it
    // had.
    void loadTree(std::string_view saved);

    // ---- Behaviour ----
    void setPageSize(std::size_t itemsPerPage);
    // `method` ("content.modify", ...) fails with `errorText`, for its next
    // `times` requests or, without a count, until cleared.
    void failMethod(std::string method, std::string errorText, std::optional<int> times = std::nullopt);
    void clearFailures();
    // `method` is carried out at once, but its answer is held on its
    // connection's thread until releaseAnswers() (or stop()), for its next
    // `times` requests: a worker that took a change and is slow to say so.
    // Other connections are answered meanwhile.
    void holdAnswers(std::string method, int times = 1);
    void releaseAnswers();
    // Every anchor handed out so far answers "reset": true from now on.
    void expireAnchors();

    // ---- Records ----
    std::vector<ContentWorkerRequest> requests() const;
    std::vector<ContentWorkerRequest> requests(std::string_view method) const;
    std::vector<std::string> methods() const;
    void clearRequests();
    // Whether requests are kept for requests() (default true); a
    // long-running worker turns it off.
    void recordRequests(bool keep);

private:
    struct Snapshot {
        std::string parent;
        std::string name;
        std::string bytes;
    };
    struct Node {
        std::string id;
        std::string parent;
        std::string name;
        bool isDirectory = false;
        std::string bytes;
        std::string version;
        std::map<std::string, Snapshot> history;  // file versions, the current one included
    };
    struct Change {
        std::int64_t revision;
        std::string id;
    };
    struct Failure {
        std::string text;
        std::optional<int> remaining;
    };
    class Refusal;

    std::string answer(const DaemonRequest& request);
    std::string enumerate(const DaemonRequest::ContentEnumerate& request);
    std::string changesSince(const DaemonRequest::ContentChangesSince& request);
    std::string fetch(const DaemonRequest::ContentFetch& request);
    std::string create(const DaemonRequest::ContentCreate& request);
    std::string modify(const DaemonRequest::ContentModify& request);
    std::string rename(const DaemonRequest::ContentRename& request);
    std::string remove(const DaemonRequest::ContentDelete& request);

    // Tree steps; the lock is held. They throw Refusal.
    Node& existing(const std::string& id);
    const Node& existing(const std::string& id) const;
    Node& folder(const std::string& id);
    void checkName(const std::string& parent, const std::string& name, const std::string* except) const;
    std::string nextVersion();
    std::string unusedIdentifier(std::string_view kind);
    Node& insert(const std::string& id, const std::string& parent, const std::string& name, bool isDirectory,
                 std::string bytes);
    void rewrite(Node& node, std::string bytes);
    void relocate(Node& node, const std::string& parent, const std::string& name);
    std::vector<std::string> subtree(const std::string& id) const;
    void erase(const std::vector<std::string>& ids);
    ContentItem itemOf(const Node& node) const;
    std::vector<const Node*> listing(const std::string& container) const;
    std::string anchorLocked() const;

    std::unique_ptr<TestWorker> socket_;
    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::set<std::string> everUsed_;
    std::vector<Change> journal_;
    std::int64_t revision_ = 0;
    int epoch_ = 1;
    std::int64_t mintedIds_ = 0;
    std::size_t pageSize_ = defaultPageSize;
    std::map<std::string, Failure, std::less<>> failures_;
    std::map<std::string, int, std::less<>> holds_;
    std::uint64_t releases_ = 0;
    std::condition_variable released_;
    std::vector<ContentWorkerRequest> requests_;
    bool recordRequests_ = true;
};

}  // namespace orvel::sync_model::testing
