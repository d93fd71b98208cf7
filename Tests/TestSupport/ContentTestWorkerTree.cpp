// The tree of ContentTestWorker: its steps, how a change is made, saved and
// applied, the snapshot and journal records it is kept in, and the test's own
// calls. The content methods are in ContentTestWorker.cpp.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::testing {

using Json = nlohmann::json;

namespace {

// Stands for the whole tree rather than a folder: listing() answers it with every node except the
// root, folders and files alike.
constexpr std::string_view workingSet = ContentItem::workingSetContainerIdentifier;
// Written in a snapshot's header line and compared whole when one is read, so changing it makes
// existing state folders refuse to load.
constexpr std::string_view snapshotFormat = "quillbank-test-worker-drive-2";

}  // namespace

// ---- Replies to a connection ----

void ConnectionReplySink::write(std::string_view piece) {
    // Once a write to the connection has failed, later pieces are dropped instead of gathered.
    // Until then they collect in buffer_ and go out when it holds 65536 bytes or more: pieces of
    // 40000 and 30000 bytes leave as one write of 70000.
    if (gone_) return;
    buffer_.append(piece);
    if (buffer_.size() >= (1u << 16)) {
        gone_ = !connection_.write(buffer_);
        buffer_.clear();
    }
}

// Sends what write() still holds, with the newline that ends the reply. A short reply may never
// have reached the limit in write(), so without this call nothing of it would be sent. A second
// call does nothing, so the reply gets one newline.
void ConnectionReplySink::finish() {
    if (finished_) return;
    finished_ = true;
    buffer_ += '\n';
    if (!gone_) connection_.write(buffer_);
    buffer_.clear();
}

// ---- Making and ending ----

ContentTestWorker::ContentTestWorker() : ContentTestWorker(Options{}) {}

// The lambda runs at once because the options must be filled in before the constructor delegated
// to is entered.
ContentTestWorker::ContentTestWorker(std::filesystem::path socketPath)
    : ContentTestWorker([&] {
          Options options;
          options.socketPath = std::move(socketPath);
          return options;
      }()) {}

// Builds a tree that holds just the root, then replaces it with the saved one when there is a
// state folder. Without a state folder journal_ stays null, which is how the other methods know
// that nothing is to be saved.
ContentTestWorker::ContentTestWorker(Options options) : options_(std::move(options)) {
    Node rootNode;
    rootNode.id = std::string(root);
    // The root is its own parent, so a loop that climbs the tree must stop at the root's
    // identifier; there is no empty parent to stop at.
    rootNode.parent = std::string(root);
    rootNode.isDirectory = true;
    rootNode.version = versionOf(0);
    tree_.nodes.emplace(rootNode.id, rootNode);
    tree_.children[rootNode.id];
    if (options_.stateFolder) {
        contents_ = std::make_unique<TestWorkerContents>(*options_.stateFolder);
        journal_ = std::make_unique<TestWorkerJournal>(*options_.stateFolder / "journal", options_.foldBytes);
        flush_ = std::make_unique<TestWorkerFlush>(2, options_.onFlush);
        // contents_ and journal_ must exist by now, as load() reads through both.
        load();
    } else {
        contents_ = std::make_unique<TestWorkerContents>();
    }
    if (options_.socketPath) {
        socket_ = std::make_unique<TestWorker>(*options_.socketPath);
        // One connection carries one request: a single line is read and answered, and a connection
        // that ends without a line gets no reply. The socket does not start here but in start().
        socket_->setHandler([this](WorkerConnection& connection) {
            auto line = connection.readLine();
            if (!line) return;
            ReceivedRequest request = ReceivedRequest::whole(std::move(*line));
            ConnectionReplySink sink(connection);
            answer(request, sink);
        });
    }
}

// An exception leaving a destructor would end the process, so a fold that fails here is reported
// on stderr. A fold that fails inside commit() aborts instead.
ContentTestWorker::~ContentTestWorker() {
    try {
        close();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ContentTestWorker: the drive was not folded when it closed: %s\n", error.what());
    }
}

void ContentTestWorker::start() {
    if (socket_) socket_->start();
}

void ContentTestWorker::stop() {
    releaseAnswers();
    if (socket_) socket_->stop();
}

// A reference is returned, so the empty path for a worker without a socket has to be a static that
// outlives the call.
const std::filesystem::path& ContentTestWorker::socketPath() const {
    static const std::filesystem::path none;
    return socket_ ? socket_->socketPath() : none;
}

// stop() runs before commit_ is taken, so a request waiting for its turn is not blocked by this
// call while the connections stop. Once closed_ is set, commit() throws. A second close stops
// again and then returns without folding.
void ContentTestWorker::close() {
    stop();
    std::lock_guard turn(commit_);
    if (closed_) return;
    closed_ = true;
    // An empty journal means the snapshot already says everything, so there is nothing to fold.
    if (journal_ && journal_->journalBytes() > 0) fold();
}

// Does not return: it aborts after telling the callback and stderr. An exception thrown by
// onSaveFailure leaves before the abort and reaches the caller of the change, whose tree may then
// differ from what is on the disk.
void ContentTestWorker::saveFailed(const std::string& why) {
    if (options_.onSaveFailure) options_.onSaveFailure(why);
    std::fprintf(stderr, "ContentTestWorker: a change cannot be saved: %s\n", why.c_str());
    std::abort();
}

// ---- Names ----

std::string ContentTestWorker::identifierOf(std::string_view kind, std::int64_t number) {
    // The identifier follows from kind and number alone, so the same calls in the same order give
    // the same identifiers in every run. Kind "file" and number 3 give "item:" and the 64 hex
    // digits of the hash of "file-3".
    return "item:" + platform::crypto::Sha256::hex(std::string(kind) + "-" + std::to_string(number));
}

// Depends on the revision alone, so all items put by one change get the same version, and no
// version needs to be stored to be found again.
std::string ContentTestWorker::versionOf(std::int64_t revision) {
    return platform::crypto::Sha256::hex("revision-" + std::to_string(revision));
}

// ---- Tree steps ----

const ContentTestWorker::Node& ContentTestWorker::existing(const std::string& id) const {
    // The reference points into tree_, so the caller must hold commit_ or state_ for as long as it
    // uses it.
    auto found = tree_.nodes.find(id);
    if (found == tree_.nodes.end()) throw Refusal("unknown_item: " + id);
    return found->second;
}

const ContentTestWorker::Node& ContentTestWorker::folder(const std::string& id) const {
    const Node& node = existing(id);
    if (!node.isDirectory) throw Refusal("conflict: " + id + " is not a folder");
    return node;
}

// Checks a name for a place in `parent`, which the callers have already shown to be a folder.
// `except` is the identifier of an item that may hold the name already: without it, a move that
// leaves an item where it is would conflict with itself.
void ContentTestWorker::checkName(const std::string& parent, const std::string& name, const std::string* except) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || !platform::unicode::isValidUtf8(name)) {
        throw Refusal("invalid_name: \"" + name + "\"");
    }
    // A parent without an entry here has no children, so no name in it is taken.
    const auto folder = tree_.children.find(parent);
    if (folder == tree_.children.end()) return;
    const auto taken = folder->second.find(name);
    if (taken != folder->second.end() && (except == nullptr || *except != taken->second)) {
        throw Refusal("conflict: " + name + " already exists in " + parent);
    }
}

// lastChange keeps the entry of an item that was removed, so its identifier counts as used for
// good. The root has no entry there and is named apart.
bool ContentTestWorker::everUsed(const std::string& id) const { return id == root || tree_.lastChange.contains(id); }

// Counts up in the change and not in tree_, so a change that is never applied uses up no number.
// The loop is needed because commitMade() also takes identifiers from its caller, which may equal
// a minted one. With mintedIds at 4, "file-5" is tried first; if it is used, "file-6" follows and
// the change carries 6.
std::string ContentTestWorker::unusedIdentifier(std::string_view kind, Change& change) const {
    std::string id;
    do {
        id = identifierOf(kind, ++change.mintedIds);
    } while (everUsed(id));
    return id;
}

// Copies the tree's counters into a change of the next revision, 8 after 7, and leaves tree_ as it
// is. The caller must hold commit_ until the change is committed, or two changes could take the
// same revision.
ContentTestWorker::Change ContentTestWorker::nextChange() const {
    Change change;
    change.revision = tree_.revision + 1;
    change.mintedIds = tree_.mintedIds;
    change.epoch = tree_.epoch;
    return change;
}

// An effect carries an item's whole new state, and apply() overwrites the node with it. A change
// to one field therefore starts from this copy, or the other fields would be lost. `carried` stays
// unset, so the record will name the content without its bytes.
ContentTestWorker::Effect ContentTestWorker::putOf(const Node& node) const {
    Effect put;
    put.id = node.id;
    put.parent = node.parent;
    put.name = node.name;
    put.isDirectory = node.isDirectory;
    put.version = node.version;
    put.content = node.content;
    return put;
}

// Climbs from the new parent to the root and refuses if the moved item is on the way. Moving A
// into its own child B meets B, then A, and stops there; let through, the two would form a ring
// cut off from the root. folder() goes first because the climb needs a parent that exists.
void ContentTestWorker::checkMove(const Node& node, const std::string& parent, const std::string& name) const {
    folder(parent);
    for (std::string at = parent; at != root; at = tree_.nodes.at(at).parent) {
        if (at == node.id) throw Refusal("conflict: " + node.id + " cannot move into itself");
    }
    checkName(parent, name, &node.id);
}

// Collects the item and everything below it, a parent always before its children. The list grows
// while it is walked, so the loop goes by index: push_back may move the elements and would break
// an iterator.
std::vector<std::string> ContentTestWorker::subtree(const std::string& id) const {
    std::vector<std::string> ids{id};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto folder = tree_.children.find(ids[i]);
        if (folder == tree_.children.end()) continue;
        for (const auto& [name, child] : folder->second) ids.push_back(child);
    }
    return ids;
}

// Copies everything out of the node, so the result may be used after the lock is gone. A folder
// keeps the default contentId and size.
ContentItem ContentTestWorker::itemOf(const Node& node) const {
    ContentItem item;
    item.identifier = node.id;
    item.parent = node.parent;
    item.filename = node.name;
    item.isDirectory = node.isDirectory;
    item.version = node.version;
    if (!node.isDirectory) {
        item.contentId = node.content.contentId;
        item.size = node.content.size;
    }
    return item;
}

// The pointers lead into tree_ and are good only while the caller's lock is held. An unknown
// container, or a file, gives an empty list and no refusal.
std::vector<const ContentTestWorker::Node*> ContentTestWorker::listing(const std::string& container) const {
    std::vector<const Node*> entries;
    if (container == workingSet) {
        for (const auto& [id, node] : tree_.nodes) {
            if (id != root) entries.push_back(&node);
        }
        return entries;
    }
    const auto folder = tree_.children.find(container);
    if (folder == tree_.children.end()) return entries;
    for (const auto& [name, id] : folder->second) entries.push_back(&tree_.nodes.at(id));
    return entries;
}

// The caller holds the lock. Epoch 1 at revision 42 reads "epoch1:42"; a new epoch makes every
// earlier anchor differ even when the revision has not moved.
std::string ContentTestWorker::anchorLocked() const {
    return "epoch" + std::to_string(tree_.epoch) + ":" + std::to_string(tree_.revision);
}

// ---- Changes ----

std::string ContentTestWorker::commitMade(const Node& parent, const std::string& name, bool isDirectory,
                                          std::optional<std::string> id, std::string_view mintedKind,
                                          std::optional<TestWorkerContents::Intake> content, bool bumpParent,
                                          std::string_view contentText) {
    // The caller holds commit_ and has checked the parent and the name; nothing is checked again
    // here. An identifier is minted only when none is given.
    Change change = nextChange();
    Effect made;
    made.id = id ? std::move(*id) : unusedIdentifier(mintedKind, change);
    made.parent = parent.id;
    made.name = name;
    made.isDirectory = isDirectory;
    made.version = versionOf(change.revision);
    if (content) {
        made.content = content->finish();
        made.carried = carriedOf(*content);
        // The base64 text goes along only when the record will carry the bytes. When it is empty,
        // changeRecord() encodes them itself.
        if (made.carried) made.carriedBase64 = contentText;
    }
    change.effects.push_back(made);
    // The parent takes the same version as the new item, in the same change, so no reader sees one
    // without the other. It comes second and so gets the later sequence number.
    if (bumpParent) {
        Effect bumped = putOf(parent);
        bumped.version = made.version;
        change.effects.push_back(std::move(bumped));
    }
    commit(change, std::move(content));
    return made.id;
}

void ContentTestWorker::commitWritten(const Node& node, TestWorkerContents::Intake content,
                                      std::string_view contentText) {
    // The item keeps its identifier and its place and gets new content and a new version, even if
    // the bytes are the same as before. The earlier version stays in the node's history.
    Change change = nextChange();
    Effect written = putOf(node);
    written.version = versionOf(change.revision);
    written.content = content.finish();
    written.carried = carriedOf(content);
    if (written.carried) written.carriedBase64 = contentText;
    change.effects.push_back(std::move(written));
    commit(change, std::move(content));
}

// A move also makes a new version. No content is handed over, so a moved file's record names the
// content it already has. The children of a moved folder need no effect, as they refer to it by
// identifier.
void ContentTestWorker::commitMoved(const Node& node, const std::string& parent, const std::string& name) {
    Change change = nextChange();
    Effect moved = putOf(node);
    moved.parent = parent;
    moved.name = name;
    moved.version = versionOf(change.revision);
    change.effects.push_back(std::move(moved));
    commit(change);
}

// All the identifiers go in one change, so a folder and what is in it vanish together, in memory
// and in the journal. The version returned belongs to the revision of the removal; no item carries
// it.
std::string ContentTestWorker::commitRemoved(const std::vector<std::string>& ids) {
    Change change = nextChange();
    for (const std::string& id : ids) {
        Effect erased;
        erased.erase = true;
        erased.id = id;
        change.effects.push_back(std::move(erased));
    }
    commit(change);
    return versionOf(change.revision);
}

// The bytes are wanted just for the journal's record, so without a journal they are not copied.
// Nothing is returned either when the intake offers no bytes to carry.
std::optional<std::string> ContentTestWorker::carriedOf(const TestWorkerContents::Intake& content) const {
    if (!journal_) return std::nullopt;
    const auto bytes = content.carried();
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
}

// The one way a change reaches tree_ while the worker runs. The caller holds commit_. The change
// is saved before it is applied, so readers cannot see something that a crash could take back.
void ContentTestWorker::commit(const Change& change, std::optional<TestWorkerContents::Intake> content) {
    // A logic_error passes through unlessRefused(), which turns runtime errors alone into
    // invalid_argument.
    if (closed_) throw std::logic_error("a change to a closed drive");
    if (journal_) {
        // The content is named and the record written first, then flushed
        // together: a small content's bytes are in its record, whose flush
        // alone makes the change durable (loading writes a content file a
        // crash lost again from the record; a fold flushes the files before
        // the records go). A larger content, its name and the record are
        // flushed at once, which the file system carries in one commit where
        // it can; a record whose large content is missing after a crash was
        // never answered, and loading stops at it.
        try {
            // Tells contents_ whether the record has the bytes too, in which case the content file
            // can wait to be flushed until the next fold.
            const bool carried = std::any_of(change.effects.begin(), change.effects.end(),
                                             [](const Effect& effect) { return effect.carried.has_value(); });
            if (content) contents_->keep(std::move(*content), carried);
            journal_->append(changeRecord(change));
            // Asked for after keep(), so that the steps include the content just named. flushed()
            // may be called only when run() has returned, for until then the steps are not known
            // to have succeeded.
            std::vector<FlushStep> flushes = contents_->flushesDue();
            flushes.push_back(journal_->flushStep());
            flush_->run(flushes);
            contents_->flushed();
        } catch (const std::exception& error) {
            saveFailed(error.what());
            throw;
        }
    } else if (content) {
        contents_->keep(std::move(*content));
    }
    {
        // state_ is held for the change in memory alone, so readers never wait for the disk.
        // Reading tree_ without it earlier in a change is sound because writers take turns on
        // commit_.
        std::unique_lock lock(state_);
        apply(tree_, change);
    }
    // Folding comes after apply() because the snapshot is written from tree_ and takes the place
    // of the journal's records. Folded earlier, the change just recorded would be missing from it.
    if (journal_ && journal_->shouldFold()) {
        try {
            fold();
        } catch (const std::exception& error) {
            saveFailed(error.what());
            throw;
        }
    }
}

// Used both for a new change and for a record read back, so replaying the journal gives the same
// nodes, history and sequence numbers as the first time. It checks nothing: callers check before a
// change, and load() checks the finished tree.
void ContentTestWorker::apply(Tree& tree, const Change& change) {
    tree.revision = change.revision;
    tree.mintedIds = change.mintedIds;
    tree.epoch = change.epoch;
    // Gives an item its place at the end of changeOrder and takes the old one away, so each item
    // stands there once, at its latest change. An item at {5, 11} changed again in revision 8 when
    // the sequence stands at 19 moves to {8, 20}. The sequence keeps apart items changed in one
    // revision. The root is never listed.
    const auto noteChanged = [&](const std::string& id) {
        if (id == root) return;
        const std::int64_t sequence = ++tree.sequence;
        if (auto last = tree.lastChange.find(id); last != tree.lastChange.end()) {
            tree.changeOrder.erase({last->second.revision, last->second.sequence});
        }
        tree.lastChange[id] = Changed{change.revision, sequence};
        tree.changeOrder[{change.revision, sequence}] = id;
    };
    for (const Effect& effect : change.effects) {
        if (effect.erase) {
            if (auto found = tree.nodes.find(effect.id); found != tree.nodes.end()) {
                // When a folder is removed with its contents, it comes first and takes its own
                // entry in `children` along. The items inside it then find no folder to be taken
                // out of, which is expected.
                if (auto folder = tree.children.find(found->second.parent); folder != tree.children.end()) {
                    folder->second.erase(found->second.name);
                }
                tree.children.erase(effect.id);
                tree.nodes.erase(found);
            }
            // Noted even though the node is gone: this entry is what reports the deletion and
            // keeps the identifier from being used again.
            noteChanged(effect.id);
            continue;
        }
        auto [at, made] = tree.nodes.try_emplace(effect.id);
        Node& node = at->second;
        // The node still holds its old parent and name here, so the old entry must be taken out
        // before they are overwritten below. Otherwise the item would be listed in two places
        // after a move or a new name.
        if (!made && effect.id != root && (node.parent != effect.parent || node.name != effect.name)) {
            if (auto folder = tree.children.find(node.parent); folder != tree.children.end()) {
                folder->second.erase(node.name);
            }
        }
        node.id = effect.id;
        node.parent = effect.parent;
        node.name = effect.name;
        node.isDirectory = effect.isDirectory;
        node.version = effect.version;
        if (effect.isDirectory) {
            // Makes an empty entry for a new folder. For a folder that already exists it changes
            // nothing, so its children stay.
            tree.children[effect.id];
        } else {
            node.content = effect.content;
            // Each version keeps its name and parent beside its content, so an old version can be
            // described as it was then.
            node.history[effect.version] = Snapshot{effect.parent, effect.name, effect.content};
        }
        // The root must not be entered among its own children, although it is its own parent:
        // subtree() would then never end.
        if (effect.id != root) tree.children[effect.parent][effect.name] = effect.id;
        noteChanged(effect.id);
    }
}

// ---- Records and snapshots ----

namespace {

std::string base64Of(std::string_view bytes) {
    return platform::encoding::base64Encode(platform::crypto::bytesOf(bytes));
}

// Reads what appendContent() writes. A size below 0 is refused, and so is a digest of any length
// but 64.
StoredContent contentOf(const platform::json::JsonView& view) {
    StoredContent content;
    content.digest = view.string("digest");
    content.contentId = view.string("contentId");
    content.size = view.int64("size", 0);
    if (content.digest.size() != 64) view.fail(platform::json::JsonError::Case::wrongType, "a digest of 64 digits");
    return content;
}

}  // namespace

// The reverse of changeRecord(). Each effect is either an object with "erase" and an identifier,
// or one with "put" and the item's whole state. A fault in the JSON is thrown on as
// invalid_argument, with the reader's message kept.
ContentTestWorker::Change ContentTestWorker::changeOfRecord(std::string_view record) {
    namespace pj = platform::json;
    Change change;
    try {
        const Json document = pj::parseStrict(record);
        const pj::JsonView view(document);
        change.revision = view.int64("revision", 0);
        change.epoch = static_cast<int>(view.int64("epoch", 1, INT32_MAX));
        change.mintedIds = view.int64("mintedIds", 0);
        for (const pj::JsonView& entry : view.at("effects").elements()) {
            Effect effect;
            if (auto erased = entry.find("erase")) {
                effect.erase = true;
                effect.id = erased->asString();
            } else {
                const pj::JsonView put = entry.at("put");
                effect.id = put.string("id");
                effect.parent = put.string("parent");
                effect.name = put.string("name");
                effect.isDirectory = put.boolean("isDirectory");
                effect.version = put.string("version");
                if (!effect.isDirectory) {
                    effect.content = contentOf(put.at("content"));
                    // The bytes are there only if the record carried them. Absent and empty
                    // differ: an empty "bytes" is an empty file that can be written again, while
                    // an absent one leaves load() to look for the content file.
                    if (auto bytes = put.at("content").find("bytes")) {
                        const auto decoded = platform::encoding::tryBase64Decode(bytes->asString());
                        if (!decoded) bytes->fail(pj::JsonError::Case::wrongType, "the content's bytes in base64");
                        effect.carried = std::string(decoded->begin(), decoded->end());
                    }
                }
            }
            change.effects.push_back(std::move(effect));
        }
    } catch (const pj::JsonError& error) {
        throw std::invalid_argument(std::string("a journal record that is not a change: ") + error.what());
    }
    return change;
}

namespace {

// A content's object; `bytes`, when given, is its "bytes" member (base64,
// which needs no escaping).
void appendContent(std::string& out, const StoredContent& content, const std::string_view* bytes = nullptr) {
    // "bytes" comes first because the keys are in alphabetical order: bytes, contentId, digest,
    // size.
    if (bytes != nullptr) {
        out += R"({"bytes":")";
        out += *bytes;
        out += R"(","contentId":)";
    } else {
        out += R"({"contentId":)";
    }
    appendJsonString(out, content.contentId);
    out += R"(,"digest":)";
    appendJsonString(out, content.digest);
    out += R"(,"size":)";
    out += std::to_string(content.size);
    out += '}';
}

// The members an item's line ends with, in a record and in a snapshot alike,
// and the braces that close both.
void appendPlace(std::string& out, const std::string& id, bool isDirectory, const std::string& name,
                 const std::string& parent, const std::string& version) {
    // Starts without a comma, so a caller that has written members before these must end them with
    // one. "content", "history" and "changed" all sort before "id", which is why this part can
    // come last.
    out += R"("id":)";
    appendJsonString(out, id);
    out += isDirectory ? R"(,"isDirectory":true,"name":)" : R"(,"isDirectory":false,"name":)";
    appendJsonString(out, name);
    out += R"(,"parent":)";
    appendJsonString(out, parent);
    out += R"(,"version":)";
    appendJsonString(out, version);
    out += "}}";
}

// Writes the bare member, with neither braces nor comma, as it stands inside an item in one kind
// of line and directly in the line's object in the other.
void appendChanged(std::string& out, std::int64_t revision, std::int64_t sequence) {
    out += R"("changed":[)";
    out += std::to_string(revision);
    out += ',';
    out += std::to_string(sequence);
    out += ']';
}

}  // namespace

// A record is written as the JSON library would write it (keys in order),
// without building a document: every change writes one, and a content's
// base64 is taken as the request carried it where it can be.
std::string ContentTestWorker::changeRecord(const Change& change) {
    std::string out;
    std::size_t carried = 0;
    for (const Effect& effect : change.effects) {
        // Base64 takes 4 characters for each 3 bytes begun. Ten bytes give 10 / 3 * 4 + 4 = 16,
        // just what is needed; nine give 16 where 12 would do. This sizes the reserve and nothing
        // else, so too much does no harm.
        if (effect.carried) carried += effect.carried->size() / 3 * 4 + 4;
    }
    out.reserve(512 * change.effects.size() + carried);
    out += R"({"effects":[)";
    bool first = true;
    for (const Effect& effect : change.effects) {
        if (!first) out += ',';
        first = false;
        if (effect.erase) {
            out += R"({"erase":)";
            appendJsonString(out, effect.id);
            out += '}';
            continue;
        }
        out += R"({"put":{)";
        if (!effect.isDirectory) {
            out += R"("content":)";
            if (effect.carried) {
                // Declared outside the condition because `bytes` may be a view of it and must stay
                // good until appendContent() has run.
                std::string encoded;
                // Encodes only when no base64 text came with the effect. An empty content needs no
                // encoding: both strings are empty, and the record gets "bytes" with an empty
                // string.
                if (effect.carriedBase64.empty() && !effect.carried->empty()) encoded = base64Of(*effect.carried);
                const std::string_view bytes = encoded.empty() ? std::string_view(effect.carriedBase64) : encoded;
                appendContent(out, effect.content, &bytes);
            } else {
                // A moved file, or a content too large to be carried, is named here without bytes.
                // On loading, the content file must then be there.
                appendContent(out, effect.content);
            }
            out += ',';
        }
        appendPlace(out, effect.id, effect.isDirectory, effect.name, effect.parent, effect.version);
    }
    out += R"(],"epoch":)";
    out += std::to_string(change.epoch);
    out += R"(,"mintedIds":)";
    out += std::to_string(change.mintedIds);
    out += R"(,"revision":)";
    out += std::to_string(change.revision);
    out += '}';
    return out;
}

// The lines are written as the JSON library would write them (keys in
// order), without building a document for each: a fold writes every item.
void ContentTestWorker::writeSnapshot(const TestWorkerJournal::LineSink& line) const {
    // The header has to be the first line, as the reader takes its counters from it and checks the
    // later lines against them. The whole snapshot is read from tree_ without state_, so the
    // caller must hold commit_ to keep it from changing between lines.
    line(Json({{"format", snapshotFormat},
               {"revision", tree_.revision},
               {"epoch", tree_.epoch},
               {"mintedIds", tree_.mintedIds},
               {"sequence", tree_.sequence}})
             .dump());
    // One string serves all the lines and keeps its capacity from one to the next.
    std::string text;
    for (const auto& [id, node] : tree_.nodes) {
        text.assign(R"({"item":{)");
        // The root has no entry in lastChange, so its line is written without "changed".
        if (auto changed = tree_.lastChange.find(id); changed != tree_.lastChange.end()) {
            appendChanged(text, changed->second.revision, changed->second.sequence);
            text += ',';
        }
        if (!node.isDirectory) {
            text += R"("content":)";
            appendContent(text, node.content);
            text += R"(,"history":[)";
            bool first = true;
            // The current version is among these, and readSnapshotLine() insists on it. Contents
            // are named here without their bytes, which stay with contents_.
            for (const auto& [version, snapshot] : node.history) {
                if (!first) text += ',';
                first = false;
                text += R"({"content":)";
                appendContent(text, snapshot.content);
                text += R"(,"name":)";
                appendJsonString(text, snapshot.name);
                text += R"(,"parent":)";
                appendJsonString(text, snapshot.parent);
                text += R"(,"version":)";
                appendJsonString(text, version);
                text += '}';
            }
            text += "],";
        }
        appendPlace(text, node.id, node.isDirectory, node.name, node.parent, node.version);
        line(text);
    }
    // Identifiers of items gone: still used, and their deletion still a change.
    for (const auto& [id, changed] : tree_.lastChange) {
        if (tree_.nodes.contains(id)) continue;
        text.assign("{");
        appendChanged(text, changed.revision, changed.sequence);
        text += R"(,"gone":)";
        appendJsonString(text, id);
        text += '}';
        line(text);
    }
}

// Reads one line into `tree`; the first is the header, the others are items or identifiers of
// items gone. Lines may come in any order after the header, so an item can be read before its
// parent. Whether the parents exist is therefore left to checkTree().
void ContentTestWorker::readSnapshotLine(Tree& tree, std::string_view text, bool& headerRead) {
    namespace pj = platform::json;
    try {
        const Json document = pj::parseStrict(text);
        const pj::JsonView view(document);
        if (!headerRead) {
            if (view.string("format") != snapshotFormat) {
                throw std::invalid_argument("not a snapshot of a worker's drive (format " + view.string("format") +
                                            ")");
            }
            tree.revision = view.int64("revision", 0);
            tree.epoch = static_cast<int>(view.int64("epoch", 1, INT32_MAX));
            tree.mintedIds = view.int64("mintedIds", 0);
            tree.sequence = view.int64("sequence", 0);
            // The tree passed in already holds the root made by the constructor. The snapshot
            // lists its own root, which would otherwise be refused as listed twice.
            tree.nodes.clear();
            tree.children.clear();
            headerRead = true;
            return;
        }
        const auto changedOf = [&](const pj::JsonView& changed, const std::string& id) {
            if (changed.size() != 2) changed.fail(pj::JsonError::Case::wrongType, "a change is [revision, sequence]");
            // The bounds come from the header: with revision 8 and sequence 20, [9, 3] and [8, 21]
            // are both refused. A sequence starts at 1 because apply() counts up before using it.
            const Changed when{changed[0].asInt64(0, tree.revision), changed[1].asInt64(1, tree.sequence)};
            tree.lastChange[id] = when;
            // A place taken twice would drop one item from changeOrder without a sign, so it is
            // refused.
            if (!tree.changeOrder.emplace(std::pair(when.revision, when.sequence), id).second) {
                throw std::invalid_argument("two changes share the place of " + id);
            }
        };
        if (auto gone = view.find("gone")) {
            const std::string id = gone->asString();
            changedOf(view.at("changed"), id);
            return;
        }
        const pj::JsonView entry = view.at("item");
        Node node;
        node.id = entry.string("id");
        node.parent = entry.string("parent");
        node.name = entry.string("name");
        node.isDirectory = entry.boolean("isDirectory");
        node.version = entry.string("version");
        if (!node.isDirectory) {
            node.content = contentOf(entry.at("content"));
            for (const pj::JsonView& version : entry.at("history").elements()) {
                node.history[version.string("version")] =
                    Snapshot{version.string("parent"), version.string("name"), contentOf(version.at("content"))};
            }
            // The current version must be in the history with the same content, as apply() always
            // leaves it. A snapshot where the two disagree is refused.
            auto current = node.history.find(node.version);
            if (current == node.history.end() || current->second.content != node.content) {
                throw std::invalid_argument("file " + node.id + " has no bytes for its version " + node.version);
            }
        }
        if (auto changed = entry.find("changed")) changedOf(*changed, node.id);
        // A copy, because the node is moved into the map below while the identifier is still
        // needed for the key and the message.
        const std::string id = node.id;
        if (node.isDirectory) tree.children[id];
        // Two items of one name in one folder are refused, since the second would have no entry of
        // its own. The lookup makes the parent's entry if its line has not been read yet.
        if (id != root && !tree.children[node.parent].emplace(node.name, id).second) {
            throw std::invalid_argument("two items are named " + node.name + " in " + node.parent);
        }
        if (!tree.nodes.emplace(id, std::move(node)).second)
            throw std::invalid_argument("item " + id + " is listed twice");
    } catch (const pj::JsonError& error) {
        throw std::invalid_argument(std::string("not a snapshot of a worker's drive: ") + error.what());
    }
}

// Checks what a single line or record cannot show: that the root is a folder, that each parent is
// a folder of the tree, and that each item has a place among the changes. It runs once, after the
// journal has been replayed.
void ContentTestWorker::checkTree(const Tree& tree) {
    const auto rootNode = tree.nodes.find(std::string(root));
    if (rootNode == tree.nodes.end() || !rootNode->second.isDirectory) {
        throw std::invalid_argument("the saved tree has no root folder");
    }
    for (const auto& [id, node] : tree.nodes) {
        if (id == root) continue;
        auto parent = tree.nodes.find(node.parent);
        if (parent == tree.nodes.end() || !parent->second.isDirectory) {
            throw std::invalid_argument("item " + id + " is in " + node.parent + ", which is not a folder of the tree");
        }
        if (!tree.lastChange.contains(id))
            throw std::invalid_argument("item " + id + " is missing from the used identifiers");
        // Every chain of parents ends at the root.
        std::string at = node.parent;
        // A chain without a ring cannot have more steps than there are nodes, so counting them
        // finds one. With the root, A in B and B in A there are three nodes, and the fourth step
        // throws.
        for (std::size_t steps = 0; at != root; at = tree.nodes.at(at).parent) {
            if (++steps > tree.nodes.size()) throw std::invalid_argument("item " + id + " is inside itself");
        }
    }
}

// Works on a copy that starts with the constructor's root, so a new state folder gives an empty
// tree, and a saved state that is refused leaves tree_ untouched.
void ContentTestWorker::load() {
    Tree loaded = tree_;
    bool headerRead = false;
    bool snapshot = false;
    const std::uint64_t cut = journal_->load(
        [&](std::string_view line) {
            snapshot = true;
            readSnapshotLine(loaded, line, headerRead);
        },
        [&](std::string_view record) {
            const Change change = changeOfRecord(record);
            // A record may keep the revision or raise it by one. expireAnchors() keeps it, so
            // after revision 7 both 7 and 8 are accepted, while 9 would mean that a change is
            // missing and 6 that the records are out of order.
            if (change.revision < loaded.revision || change.revision > loaded.revision + 1) {
                throw std::invalid_argument("a journal record of revision " + std::to_string(change.revision) +
                                            " after revision " + std::to_string(loaded.revision));
            }
            // All the contents are looked at before apply(), so a change that loading stops at is
            // left out whole. Erased items and folders have no content to look for.
            for (const Effect& effect : change.effects) {
                if (effect.erase || effect.isDirectory) continue;
                if (effect.carried) {
                    // The record is durable, so the change was made whatever
                    // became of its content file: that is written again
                    // when lost.
                    contents_->restore(effect.content, *effect.carried);
                } else if (!contents_->holds(effect.content)) {
                    // Its content never became durable: the change was never answered.
                    return false;
                }
            }
            apply(loaded, change);
            return true;
        });
    if (snapshot && !headerRead) throw std::invalid_argument("the snapshot of the drive is empty");
    // After the replay and before tree_ is replaced, so the checks cover both what the snapshot
    // held and what the records made of it.
    checkTree(loaded);
    // The journal reports how many bytes at its end it left out. That is not an error, but it is
    // told on stderr.
    if (cut > 0) {
        std::fprintf(
            stderr,
            "ContentTestWorker: the last %llu bytes of the drive's journal were never answered and are dropped\n",
            static_cast<unsigned long long>(cut));
    }
    tree_ = std::move(loaded);
}

// The caller holds commit_. Afterwards the snapshot holds what the snapshot before it and the
// journal's records held together.
void ContentTestWorker::fold() {
    // The snapshot names contents whose bytes only the journal's records may
    // hold on the disk yet: they are flushed before those records go.
    contents_->syncCarried([&](const std::vector<FlushStep>& steps) { flush_->run(steps); });
    journal_->fold([&](const TestWorkerJournal::LineSink& line) { writeSnapshot(line); });
}

// ---- The tree, from the test's side ----

namespace {

// Turns a refusal, which a connection would be answered with, into invalid_argument for a test
// that made the call directly. Every runtime_error thrown inside is turned the same way, with its
// message kept.
template <class Body>
auto unlessRefused(Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::runtime_error& refusal) {
        throw std::invalid_argument(refusal.what());
    }
}

}  // namespace

// The parent's own version stays as it was, since no bump is asked for. The check and the change
// share one turn on commit_, so the name cannot be taken in between.
std::string ContentTestWorker::addFolder(const std::string& parent, const std::string& name) {
    std::lock_guard turn(commit_);
    return unlessRefused([&] {
        checkName(folder(parent).id, name, nullptr);
        return commitMade(folder(parent), name, true, std::nullopt, "folder", std::nullopt, false);
    });
}

std::string ContentTestWorker::addFile(const std::string& parent, const std::string& name, std::string bytes) {
    // The bytes are taken in before commit_, so a large file does not hold up other changes. If
    // the call is then refused, the intake goes out of scope without having been given to keep().
    TestWorkerContents::Intake intake = contents_->receive();
    intake.write(bytes);
    intake.finish();
    std::lock_guard turn(commit_);
    return unlessRefused([&] {
        checkName(folder(parent).id, name, nullptr);
        return commitMade(folder(parent), name, false, std::nullopt, "file", std::move(intake), false);
    });
}

// As in addFile(), the bytes come in before the turn is taken. A folder is refused here because
// apply() would store the content for any node that is not one.
void ContentTestWorker::writeFile(const std::string& id, std::string bytes) {
    TestWorkerContents::Intake intake = contents_->receive();
    intake.write(bytes);
    intake.finish();
    std::lock_guard turn(commit_);
    unlessRefused([&] {
        const Node& node = existing(id);
        if (node.isDirectory) throw Refusal(id + " is a folder");
        commitWritten(node, std::move(intake));
    });
}

void ContentTestWorker::moveItem(const std::string& id, const std::string& newParent, const std::string& newName) {
    std::lock_guard turn(commit_);
    unlessRefused([&] {
        const Node& node = existing(id);
        // checkMove() would not give this reason for the root; its climb stops before comparing
        // the root with the moved item.
        if (node.id == root) throw Refusal("the root cannot move");
        checkMove(node, newParent, newName);
        commitMoved(node, newParent, newName);
    });
}

void ContentTestWorker::removeItem(const std::string& id) {
    std::lock_guard turn(commit_);
    unlessRefused([&] {
        // existing() also refuses an unknown identifier. subtree() would return it as a list of
        // one, and its removal would be recorded as a change.
        if (existing(id).id == root) throw Refusal("the root cannot be deleted");
        commitRemoved(subtree(id));
    });
}

// A change without effects: the epoch goes up and the revision is put back to the current one, so
// "epoch1:7" becomes "epoch2:7". It goes through commit() so that the new epoch is in the journal
// and is still there after loading.
void ContentTestWorker::expireAnchors() {
    std::lock_guard turn(commit_);
    Change change = nextChange();
    change.revision = tree_.revision;
    ++change.epoch;
    commit(change);
}

std::optional<ContentItem> ContentTestWorker::item(const std::string& id) const {
    std::shared_lock lock(state_);
    auto found = tree_.nodes.find(id);
    if (found == tree_.nodes.end()) return std::nullopt;
    return itemOf(found->second);
}

// The content's name is copied under the lock and the bytes are read after it is released, so a
// long read does not hold up a change. A folder gives nullopt, as an unknown identifier does.
std::optional<std::string> ContentTestWorker::contents(const std::string& id) const {
    StoredContent content;
    {
        std::shared_lock lock(state_);
        auto found = tree_.nodes.find(id);
        if (found == tree_.nodes.end() || found->second.isDirectory) return std::nullopt;
        content = found->second.content;
    }
    return contents_->bytes(content);
}

// An unknown parent and an empty folder both give an empty list. The items are copied while the
// lock is held, as listing() returns pointers into the tree.
std::vector<ContentItem> ContentTestWorker::children(const std::string& parent) const {
    std::shared_lock lock(state_);
    std::vector<ContentItem> out;
    for (const Node* node : listing(parent)) out.push_back(itemOf(*node));
    return out;
}

// Takes state_ itself, so it must not be called by a method that already holds it: one thread may
// not lock a shared mutex twice.
std::optional<std::string> ContentTestWorker::find(const std::string& parent, const std::string& name) const {
    std::shared_lock lock(state_);
    const auto folder = tree_.children.find(parent);
    if (folder == tree_.children.end()) return std::nullopt;
    const auto child = folder->second.find(name);
    if (child == folder->second.end()) return std::nullopt;
    return child->second;
}

// Walks down from the root one name at a time. Empty names are skipped, so "/a//b/" leads to the
// same item as "a/b", and an empty path gives the root. find() locks for each step, so a change
// made meanwhile can fall between two of them.
std::optional<std::string> ContentTestWorker::findPath(std::string_view path) const {
    std::string at(root);
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty()) continue;
        auto next = find(at, name);
        if (!next) return std::nullopt;
        at = *next;
    }
    return at;
}

// The root is not among them, so a new drive gives an empty list.
std::vector<ContentItem> ContentTestWorker::allItems() const {
    std::shared_lock lock(state_);
    std::vector<ContentItem> out;
    for (const Node* node : listing(std::string(workingSet))) out.push_back(itemOf(*node));
    return out;
}

bool ContentTestWorker::empty() const {
    std::shared_lock lock(state_);
    // The root is always there, so a tree of one node has no items.
    return tree_.nodes.size() == 1;
}

// Takes the lock that anchorLocked() expects to be held, so epoch and revision come from the same
// state.
std::string ContentTestWorker::anchor() const {
    std::shared_lock lock(state_);
    return anchorLocked();
}

std::int64_t ContentTestWorker::revision() const {
    std::shared_lock lock(state_);
    return tree_.revision;
}

}  // namespace orvel::sync_model::testing
