#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "TestSupport/TestWorker.hpp"
#include "TestSupport/TestWorkerContents.hpp"
#include "TestSupport/TestWorkerFlush.hpp"
#include "TestSupport/TestWorkerJournal.hpp"

namespace orvel::sync_model::testing {

class ReceivedRequest;

// One request line the content worker received.
struct ContentWorkerRequest {
    std::string method;  // empty when the line names none
    std::string line;    // as received, without its newline (a long one without its content text)
    // The request read back, absent when the line is not a valid request.
    std::optional<DaemonRequest> request;

    template <class Case>
    const Case* as() const noexcept {
        return request ? request->as<Case>() : nullptr;
    }
};

// Where a reply line goes, in pieces: a connection, or a text.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void write(std::string_view piece) = 0;
    // Ends the reply without a word: the client sees its connection close.
    virtual void abandon() {}
};

// A reply written to a connection in pieces of up to 64 KiB; a client gone
// before the end gets nothing more.
class ConnectionReplySink final : public ReplySink {
public:
    explicit ConnectionReplySink(WorkerConnection& connection) : connection_(connection) {}
    ~ConnectionReplySink() override { finish(); }
    void write(std::string_view piece) override;
    // Writes what is left and the line feed, once.
    void finish();
    void abandon() override;

private:
    WorkerConnection& connection_;
    std::string buffer_;
    bool gone_ = false;
    bool finished_ = false;
};

// A drive behind a real Unix socket, speaking the worker's eight content
// methods one JSON line per request, so that the real ContentSocketClient
// talks to it unchanged. The socket plumbing is TestWorker's; this class
// answers the lines. Made without a socket path, it has no socket of its own
// and answers the lines it is handed (reply(), answer()), so that one socket
// serves the status contract and the content methods.
//
// The drive lives in memory, or in a state folder (Options::stateFolder),
// where it costs what a real worker's does: every version of every file is a
// file named by its digest (TestWorkerContents), written before the change
// that holds it is answered, and every change is one record appended to a
// synced journal (TestWorkerJournal), folded into a snapshot now and then and
// when the worker closes. A content of at most
// TestWorkerContents::carriedBytes rides in its change's record, so that the
// record's one flush makes the change durable: its file is flushed before a
// fold drops the record, and written again from the record when a crash lost
// it; a larger content's file is synced with the record. A worker made on the
// folder again
// replays them and answers exactly as the one that wrote them, also after a
// SIGKILL at any moment: an answered change is never lost, and a change is
// there whole or not at all.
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
// "unknown_item: <id>", an unknown method with "unknown_method: <method>",
// a name that is empty, ".", "..", holds "/" or NUL or is not UTF-8 with
// "invalid_name: ...".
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
// Every request is recorded (unless told not to). A method can be told to
// fail with a given error text, always or for its next few requests.
// Thread-safe, and requests are served side by side: reads never wait for a
// change being saved, a large content is received and synced before its
// change takes its turn, and changes are applied (and saved) one at a time,
// in the order of their revisions.
class ContentTestWorker {
public:
    static constexpr std::string_view root = ContentItem::rootContainerIdentifier;
    static constexpr std::size_t defaultPageSize = 100;

    struct Options {
        // The socket to serve; none: the lines are handed in.
        std::optional<std::filesystem::path> socketPath;
        // Where the drive is kept; none: in memory.
        std::optional<std::filesystem::path> stateFolder;
        // The journal size from which it is folded into a new snapshot.
        std::uint64_t foldBytes = 4u << 20;
        // Called (instead of throwing) when a change cannot be saved: the
        // worker cannot go on without losing what it would answer. The
        // default writes the reason to standard error and aborts.
        std::function<void(const std::string&)> onSaveFailure;
        // Told of every flush a change or a fold waits for, before it runs.
        TestWorkerFlush::Recorder onFlush;
    };

    // In memory, with a socket of its own.
    explicit ContentTestWorker(std::filesystem::path socketPath);
    // In memory, without a socket: start() and stop() do nothing,
    // socketPath() is empty.
    ContentTestWorker();
    // Loads the state folder's drive, when there is one. Throws
    // std::invalid_argument saying what is wrong when the folder does not
    // hold a worker's drive (it is then left as it is).
    explicit ContentTestWorker(Options options);
    // Folds the journal, as close() does.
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
    // Stops and folds the journal into a snapshot, so that the next start
    // reads one snapshot and no journal. Nothing changes afterwards.
    void close();

    // The contents of the drive, for a TestWorkerRequestReader that reads
    // long lines into it.
    TestWorkerContents& contents() { return *contents_; }

    // The reply line (without newline) to one request line; what a
    // connection answers. Records the request.
    std::string reply(std::string_view line);
    // The reply to one received request (a long one with its content),
    // written to `sink` in pieces: a fetch's bytes are never held whole.
    void answer(ReceivedRequest& request, ReplySink& sink);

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
    // Whether the root is all there is.
    bool empty() const;
    // The current sync anchor.
    std::string anchor() const;
    // The revision of the last change (0 for the bare root).
    std::int64_t revision() const;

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
    // `method` is carried out, but its connection closes without an answer,
    // for its next `times` requests: a worker that took a change and went
    // away before saying so.
    void loseAnswers(std::string method, int times = 1);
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

    // Contents from this size on are synced before their change takes its
    // turn, not with it.
    static constexpr std::int64_t largeContentBytes = 1 << 20;

private:
    struct Snapshot {
        std::string parent;
        std::string name;
        StoredContent content;
    };
    struct Node {
        std::string id;
        std::string parent;
        std::string name;
        bool isDirectory = false;
        StoredContent content;  // files
        std::string version;
        std::map<std::string, Snapshot> history;  // file versions, the current one included
    };
    // What one change does: items put (made or changed) or erased, in order.
    struct Effect {
        bool erase = false;
        std::string id;
        std::string parent;
        std::string name;
        bool isDirectory = false;
        std::string version;
        StoredContent content;
        // A small content's bytes, carried in the change's record so that
        // the record's flush alone makes the change durable.
        std::optional<std::string> carried;
        // The base64 of `carried` when it is at hand already (the text of the
        // request the bytes were decoded from); empty: written from `carried`.
        std::string carriedBase64;
    };
    struct Change {
        std::int64_t revision = 0;  // after it
        std::int64_t mintedIds = 0;
        int epoch = 1;
        std::vector<Effect> effects;
    };
    // When an item last changed: its revision, and its place in the order of
    // changes.
    struct Changed {
        std::int64_t revision = 0;
        std::int64_t sequence = 0;
    };
    struct Failure {
        std::string text;
        std::optional<int> remaining;
    };
    // The whole state: what a snapshot holds.
    struct Tree {
        std::map<std::string, Node> nodes;
        std::map<std::string, std::map<std::string, std::string>> children;  // folder -> name -> id
        std::map<std::string, Changed> lastChange;                           // every identifier ever used
        std::map<std::pair<std::int64_t, std::int64_t>, std::string> changeOrder;  // (revision, sequence) -> id
        std::int64_t revision = 0;
        std::int64_t sequence = 0;
        int epoch = 1;
        std::int64_t mintedIds = 0;
    };
    // A refused request: its error text goes back in the reply.
    class Refusal : public std::runtime_error {
    public:
        explicit Refusal(const std::string& text) : std::runtime_error(text) {}
    };

    void answerRequest(const DaemonRequest& request, std::optional<TestWorkerContents::Intake> content,
                       ReplySink& sink);
    std::string enumerate(const DaemonRequest::ContentEnumerate& request) const;
    std::string changesSince(const DaemonRequest::ContentChangesSince& request) const;
    void fetch(const DaemonRequest::ContentFetch& request, ReplySink& sink) const;
    // `content` is absent for a folder. `contentText` is the base64 text the
    // content was decoded from, when it was (a request read whole): the
    // strict decoder takes only the text that encoding its bytes gives, so
    // the record carries it as it came instead of encoding the bytes again.
    std::string create(const DaemonRequest::ContentCreate& request, std::optional<TestWorkerContents::Intake> content,
                       std::string_view contentText);
    std::string modify(const DaemonRequest::ContentModify& request, TestWorkerContents::Intake content,
                       std::string_view contentText);
    std::string rename(const DaemonRequest::ContentRename& request);
    std::string remove(const DaemonRequest::ContentDelete& request);

    // Tree steps on tree_; a change's steps run under commit_, reads under
    // a shared lock of state_. They throw Refusal.
    const Node& existing(const std::string& id) const;
    const Node& folder(const std::string& id) const;
    void checkName(const std::string& parent, const std::string& name, const std::string* except) const;
    bool everUsed(const std::string& id) const;
    std::string unusedIdentifier(std::string_view kind, Change& change) const;
    Change nextChange() const;
    Effect putOf(const Node& node) const;
    void checkMove(const Node& node, const std::string& parent, const std::string& name) const;
    std::vector<std::string> subtree(const std::string& id) const;
    ContentItem itemOf(const Node& node) const;
    std::vector<const Node*> listing(const std::string& container) const;
    std::string anchorLocked() const;

    // The changes, each taking the next revision and committed; under
    // commit_, after the checks. The made item's identifier is `id`, or one
    // minted of `mintedKind`; `bumpParent` gives the parent the new version.
    // `contentText`, when not empty, is the content's base64 (see create()).
    std::string commitMade(const Node& parent, const std::string& name, bool isDirectory, std::optional<std::string> id,
                           std::string_view mintedKind, std::optional<TestWorkerContents::Intake> content,
                           bool bumpParent, std::string_view contentText = {});
    void commitWritten(const Node& node, TestWorkerContents::Intake content, std::string_view contentText = {});
    void commitMoved(const Node& node, const std::string& parent, const std::string& name);
    std::string commitRemoved(const std::vector<std::string>& ids);
    // Saves the change (its contents kept first) and applies it; under commit_.
    void commit(const Change& change, std::optional<TestWorkerContents::Intake> content = std::nullopt);
    static void apply(Tree& tree, const Change& change);
    void fold();
    void saveFailed(const std::string& why);
    void load();
    static std::string changeRecord(const Change& change);
    // The bytes a change's record carries for `content` (none in memory).
    std::optional<std::string> carriedOf(const TestWorkerContents::Intake& content) const;
    static Change changeOfRecord(std::string_view record);
    void writeSnapshot(const TestWorkerJournal::LineSink& line) const;
    static void readSnapshotLine(Tree& tree, std::string_view line, bool& headerRead);
    static void checkTree(const Tree& tree);

    Options options_;
    std::unique_ptr<TestWorker> socket_;
    std::unique_ptr<TestWorkerContents> contents_;
    std::unique_ptr<TestWorkerJournal> journal_;
    std::unique_ptr<TestWorkerFlush> flush_;
    std::mutex commit_;                // one change at a time
    mutable std::shared_mutex state_;  // tree_: shared to read, exclusive to apply
    Tree tree_;
    bool closed_ = false;
    mutable std::mutex records_;       // the fields below
    std::size_t pageSize_ = defaultPageSize;
    std::map<std::string, Failure, std::less<>> failures_;
    std::map<std::string, int, std::less<>> holds_;
    std::map<std::string, int, std::less<>> losses_;
    std::uint64_t releases_ = 0;
    std::condition_variable released_;
    std::vector<ContentWorkerRequest> requests_;
    bool recordRequests_ = true;
};

}  // namespace orvel::sync_model::testing
