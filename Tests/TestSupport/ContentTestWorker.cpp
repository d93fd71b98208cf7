// The content methods of ContentTestWorker: reading a request, checking it
// against the tree and answering it. The tree itself, its changes and how
// they are saved and loaded are in ContentTestWorkerTree/.

#include "TestSupport/ContentTestWorker.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Encoding/Base64Stream.hpp"
#include "Platform/Encoding/EncodingError.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::testing {

namespace m = wire::method;
using Json = nlohmann::json;

namespace {

std::string okLine(const Json& result) {
    Json reply = {{"ok", true}, {"result", result}};
    return reply.dump();
}

std::string errorLine(const std::string& text) {
    Json reply = {{"ok", false}, {"error", text}};
    return reply.dump();
}

constexpr std::string_view workingSet = ContentItem::workingSetContainerIdentifier;
constexpr std::string_view trash = ContentItem::trashContainerIdentifier;

// Reads a whole text as a decimal number from 0 up. "12" gives 12, while "", "12x", "-1", "+1" and
// a value beyond 64 bits give nothing, so callers need no range check of their own for negative
// values.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
    return value;
}

Json itemJson(const ContentItem& item) {
    Json object = {{"identifier", item.identifier}, {"parent", item.parent},       {"filename", item.filename},
                   {"size", item.size},             {"version", item.version},     {"isDownloaded", item.isDownloaded},
                   {"isDirectory", item.isDirectory}};
    // An item without a content id has no such key at all, rather than a null.
    if (item.contentId) object["contentId"] = *item.contentId;
    return object;
}

// The reply that answers with one item, `okLine(itemJson(item))` (and its
// parent's receipt version, when given) written as text: what every change
// of a file answers.
std::string itemLine(const ContentItem& item, const std::string* parentReceiptVersion = nullptr) {
    // The keys stand in alphabetical order because that is how nlohmann::json dumps an object. A
    // field added to itemJson has to be added here too, at its place in that order, or the two
    // forms of the same reply drift apart.
    std::string out = R"({"ok":true,"result":{)";
    // The only optional key that comes first, so it brings its comma after it; the later keys
    // carry theirs in front.
    if (item.contentId) {
        out += R"("contentId":)";
        appendJsonString(out, *item.contentId);
        out += ',';
    }
    out += R"("filename":)";
    appendJsonString(out, item.filename);
    out += R"(,"identifier":)";
    appendJsonString(out, item.identifier);
    out += item.isDirectory ? R"(,"isDirectory":true)" : R"(,"isDirectory":false)";
    out += item.isDownloaded ? R"(,"isDownloaded":true)" : R"(,"isDownloaded":false)";
    out += R"(,"parent":)";
    appendJsonString(out, item.parent);
    if (parentReceiptVersion != nullptr) {
        out += R"(,"parentReceiptVersion":)";
        appendJsonString(out, *parentReceiptVersion);
    }
    out += R"(,"size":)";
    out += std::to_string(item.size);
    out += R"(,"version":)";
    appendJsonString(out, item.version);
    out += "}}";
    return out;
}

class TextSink final : public ReplySink {
public:
    void write(std::string_view piece) override { text.append(piece); }
    std::string text;
};

}  // namespace

namespace {

// A reply whose first piece waits until `wait` returns.
class HeldReplySink final : public ReplySink {
public:
    HeldReplySink(ReplySink& sink, std::function<void()> wait) : sink_(sink), wait_(std::move(wait)) {}
    void write(std::string_view piece) override {
        // The function is taken out of `wait_` before it is called, so only the first piece waits
        // and the later ones pass straight on. As the wait hangs on writing and not on starting,
        // the request has already been carried out up to its first output.
        if (wait_) std::exchange(wait_, nullptr)();
        sink_.write(piece);
    }
    void abandon() override { sink_.abandon(); }

private:
    ReplySink& sink_;
    std::function<void()> wait_;
};

}  // namespace

// ---- Requests ----

std::string ContentTestWorker::reply(std::string_view line) {
    // The path without a connection: the line goes through the same answer() as a received one,
    // and the pieces are gathered into one text. An answer marked as lost writes no piece.
    ReceivedRequest request = ReceivedRequest::whole(std::string(line));
    TextSink sink;
    answer(request, sink);
    return std::move(sink.text);
}

void ContentTestWorker::answer(ReceivedRequest& received, ReplySink& sink) {
    ContentWorkerRequest record;
    record.line = received.line;
    record.method = received.method;
    const bool content = record.method.rfind("content.", 0) == 0;
    std::optional<std::string> parseFailure;
    if (content && !received.refusal) {
        // A parse error is kept instead of answered at once, so that the malformed request is
        // still recorded and a failure set for its method still comes first.
        try {
            record.request = received.document ? DaemonRequest::parseObject(*received.document)
                                                : DaemonRequest::parseLine(received.line);
        } catch (const DaemonProtocolError& error) {
            parseFailure = error.what();
        }
    }
    std::optional<std::string> failure;
    {
        std::lock_guard lock(records_);
        // Recorded before anything is judged, so requests that end in a refusal, a set failure or
        // a lost answer are in the list as well.
        if (recordRequests_) requests_.push_back(record);
        if (auto found = failures_.find(record.method); found != failures_.end()) {
            failure = found->second.text;
            // Without a count the failure stays until it is cleared. With a count of 2, the first
            // request leaves 1, the second leaves 0 and removes the entry, and the third is
            // answered normally.
            if (found->second.remaining && --*found->second.remaining <= 0) failures_.erase(found);
        }
    }
    // The order of these checks decides which error a client sees when several apply: the failure
    // a test has set, then the refusal that came with the request, then a missing, a foreign and
    // at last a malformed method.
    if (failure) return sink.write(errorLine(*failure));
    if (received.refusal) return sink.write(errorLine(*received.refusal));
    if (record.method.empty()) return sink.write(errorLine("bad_request: not a JSON object with a method"));
    if (!content) return sink.write(errorLine("unknown_method: " + record.method));
    if (!record.request) {
        // A content method the encoder does not know, or a malformed request.
        static const std::set<std::string, std::less<>> known = {
            std::string(m::contentEnumerate), std::string(m::contentChangesSince), std::string(m::contentItem),
            std::string(m::contentFetch),     std::string(m::contentCreate),       std::string(m::contentModify),
            std::string(m::contentRename),    std::string(m::contentDelete)};
        if (!known.contains(record.method)) return sink.write(errorLine("unknown_method: " + record.method));
        return sink.write(errorLine("bad_request: " + parseFailure.value_or(std::string())));
    }
    // An answer held by holdAnswers() waits, its change carried out, until
    // the answers are released.
    std::optional<std::uint64_t> heldSince;
    bool lost = false;
    {
        std::lock_guard lock(records_);
        // Only requests that parsed get this far, so malformed ones use up no hold or loss. The
        // release count is noted before the work starts, so a release that comes during the work
        // already lets this answer go.
        if (auto found = holds_.find(record.method); found != holds_.end()) {
            heldSince = releases_;
            if (--found->second <= 0) holds_.erase(found);
        }
        // A request can use up a hold and a loss together; the loss then decides, and nothing
        // waits.
        if (auto found = losses_.find(record.method); found != losses_.end()) {
            lost = true;
            if (--found->second <= 0) losses_.erase(found);
        }
    }
    std::string reply;
    try {
        if (lost) {
            // Carried out; what it would answer goes nowhere.
            struct Nowhere final : ReplySink {
                void write(std::string_view) override {}
            } nowhere;
            // Refusals and errors are dropped as well, so the client cannot tell from the missing
            // answer whether its change took place.
            try {
                answerRequest(*record.request, std::move(received.content), nowhere);
            } catch (const std::exception&) {
            }
            return sink.abandon();
        }
        if (heldSince) {
            HeldReplySink held(sink, [this, since = *heldSince] {
                std::unique_lock lock(records_);
                // Compares counts instead of testing a flag: an answer held at count 3 goes on as
                // soon as the count is 4 or more, even if new holds have been set by then. A
                // spurious wake-up finds the count unchanged and waits again.
                released_.wait(lock, [&] { return releases_ != since; });
            });
            answerRequest(*record.request, std::move(received.content), held);
        } else {
            answerRequest(*record.request, std::move(received.content), sink);
        }
        return;
    } catch (const Refusal& refusal) {
        // A refusal is thrown while the request is still being judged, before a piece is written.
        // Its error line therefore stands alone, and it goes to `sink` directly, past any hold.
        reply = errorLine(refusal.what());
    } catch (const std::invalid_argument& invalid) {
        reply = errorLine(std::string("bad_request: ") + invalid.what());
    } catch (const std::exception& unexpected) {
        // Never lets a connection thread die: the client sees the failure.
        reply = errorLine(std::string("internal: ") + unexpected.what());
    }
    sink.write(reply);
}

namespace {

// The bytes of a request read whole: its base64 decoded into an intake of
// `contents`, or, without a store (a folder's bytes, which are not kept),
// only checked.
std::optional<TestWorkerContents::Intake> intakeOf(TestWorkerContents* contents, const std::string& base64) {
    std::optional<TestWorkerContents::Intake> intake;
    if (contents != nullptr) intake = contents->receive();
    platform::encoding::Base64StreamDecoder decoder;
    platform::crypto::Bytes piece;
    try {
        for (std::size_t at = 0; at < base64.size(); at += TestWorkerContents::pieceBytes) {
            // Emptied on each turn, so that a write passes on just the bytes decoded in that turn.
            // Only one piece of decoded content is in memory at a time, however large the request.
            piece.clear();
            decoder.decode(std::string_view(base64).substr(at, TestWorkerContents::pieceBytes), piece);
            if (intake) intake->write(platform::crypto::ByteView(piece));
        }
        decoder.finish();
    } catch (const platform::encoding::EncodingError&) {
        // Turned into invalid_argument because answer() reports that type as bad_request; as any
        // other exception it would reach the client as an internal error.
        throw std::invalid_argument("bytesBase64 is not base64");
    }
    // Reached only after the decoder has accepted the whole text, so malformed base64 never
    // becomes a finished content.
    if (intake) intake->finish();
    return intake;
}

}  // namespace

void ContentTestWorker::answerRequest(const DaemonRequest& request, std::optional<TestWorkerContents::Intake> content,
                                      ReplySink& sink) {
    using R = DaemonRequest;
    if (auto r = request.as<R::ContentCreate>()) {
        // The text of a request read whole is what its content was decoded from.
        std::string_view text;
        if (r->isDirectory) {
            // A folder keeps no bytes: what it was sent is only checked.
            if (!content) intakeOf(nullptr, r->bytesBase64);
            // Drops bytes that arrived as an intake already, so that create() sees a folder
            // without content either way.
            content.reset();
        } else if (!content) {
            // `content` is empty here when the request was read whole, its bytes still base64 in
            // the request. Then `text` views that base64, which has to outlive the call to
            // create(); for content that came as an intake `text` stays empty.
            content = intakeOf(contents_.get(), r->bytesBase64);
            text = r->bytesBase64;
        }
        // create() has given up its turn by the time its text is written, so a held or slow answer
        // does not block the next change. The other changes below follow the same pattern.
        return sink.write(create(*r, std::move(content), text));
    }
    if (auto r = request.as<R::ContentModify>()) {
        std::string_view text;
        if (!content) {
            content = intakeOf(contents_.get(), r->bytesBase64);
            text = r->bytesBase64;
        }
        return sink.write(modify(*r, std::move(*content), text));
    }
    if (auto r = request.as<R::ContentRename>()) return sink.write(rename(*r));
    if (auto r = request.as<R::ContentDelete>()) return sink.write(remove(*r));
    // Writes its own reply piece by piece and takes the state lock itself, so it has to be handled
    // before the shared lock below.
    if (auto r = request.as<R::ContentFetch>()) return fetch(*r, sink);
    // The answer is made under the lock and written after it: an answer
    // held by holdAnswers() keeps no change waiting.
    std::string line;
    {
        std::shared_lock lock(state_);
        if (auto r = request.as<R::ContentEnumerate>()) {
            line = enumerate(*r);
        } else if (auto r = request.as<R::ContentChangesSince>()) {
            line = changesSince(*r);
        } else if (auto r = request.as<R::ContentItem>()) {
            line = itemLine(itemOf(existing(r->id)));
        } else {
            throw Refusal("unknown_method: " + std::string(request.method()));
        }
    }
    sink.write(line);
}

// Reads: under a shared lock of the state.

std::string ContentTestWorker::enumerate(const DaemonRequest::ContentEnumerate& request) const {
    std::size_t pageSize = defaultPageSize;
    {
        // Taken while the caller holds `state_`. Code that holds `records_` must therefore not go
        // on to take `state_`, or the two could wait for each other.
        std::lock_guard lock(records_);
        pageSize = pageSize_;
    }
    // The container is judged before the page.
    const bool folder = request.container != workingSet && request.container != trash;
    if (folder && !existing(request.container).isDirectory) throw Refusal("not_a_folder: " + request.container);
    std::int64_t generation = tree_.revision;
    std::size_t offset = 0;
    if (request.page) {
        // "<generation>/<offset>", both decimal.
        const auto slash = request.page->find('/');
        // "7/200" is generation 7 from offset 200. Without a slash the first part takes the whole
        // text and the offset is missing, so "7" is refused as invalid.
        auto pageGeneration = number(std::string_view(*request.page).substr(0, slash));
        auto pageOffset = slash == std::string::npos ? std::nullopt
                                                     : number(std::string_view(*request.page).substr(slash + 1));
        if (!pageGeneration || !pageOffset) throw Refusal("invalid_page: " + *request.page);
        // An offset counts entries of a map as it was at one revision. After a change the same
        // offset could skip an item or repeat one, so the client has to start the listing again.
        if (*pageGeneration != tree_.revision) {
            throw Refusal("content_generation_changed: the listing of " + request.container + " moved from g" +
                          std::to_string(*pageGeneration) + " to g" + std::to_string(tree_.revision));
        }
        generation = *pageGeneration;
        offset = static_cast<std::size_t>(*pageOffset);
    }
    Json items = Json::array();
    std::size_t total = 0;
    // Shows one page of a map. The iterator can only step, so the offset is walked off; an offset
    // beyond the end leaves the page empty. `total` is kept for deciding whether another page
    // follows.
    const auto page = [&](const auto& entries, const auto& nodeOf) {
        total = entries.size();
        auto it = entries.begin();
        for (std::size_t skipped = 0; skipped < offset && it != entries.end(); ++skipped) ++it;
        for (std::size_t taken = 0; taken < pageSize && it != entries.end(); ++taken, ++it) {
            items.push_back(itemJson(itemOf(nodeOf(*it))));
        }
    };
    // The trash matches neither branch: its listing has no items and no next page.
    if (request.container == workingSet) {
        // Every item but the root, by identifier.
        const auto& nodes = tree_.nodes;
        // Relies on the root always being among the nodes.
        total = nodes.size() - 1;
        auto it = nodes.begin();
        // Called before the first entry and after each step, so the root counts neither towards
        // the offset nor towards the page, wherever its identifier sorts.
        const auto skipRoot = [&] {
            if (it != nodes.end() && it->first == root) ++it;
        };
        skipRoot();
        for (std::size_t skipped = 0; skipped < offset && it != nodes.end(); ++skipped, ++it, skipRoot()) {
        }
        for (std::size_t taken = 0; taken < pageSize && it != nodes.end(); ++taken, ++it, skipRoot()) {
            items.push_back(itemJson(itemOf(it->second)));
        }
    } else if (folder) {
        static const std::map<std::string, std::string> noChildren;
        // A folder with no entry in `children` is listed as empty.
        const auto found = tree_.children.find(request.container);
        page(found == tree_.children.end() ? noChildren : found->second,
             [&](const auto& entry) -> const Node& { return tree_.nodes.at(entry.second); });
    }
    Json result = {{"items", items}, {"generation", "g" + std::to_string(generation)}, {"syncAnchor", anchorLocked()}};
    // With 5 items and a page size of 2, offsets 0 and 2 name a next page, while at offset 4 the
    // sum is 6 and the listing ends. The token carries the bare generation, without the "g" of the
    // reply, because it is read back as a number.
    if (offset + pageSize < total) {
        result["nextPage"] = std::to_string(generation) + "/" + std::to_string(offset + pageSize);
    }
    return okLine(result);
}

std::string ContentTestWorker::changesSince(const DaemonRequest::ContentChangesSince& request) const {
    Json result = {{"updated", Json::array()}, {"deleted", Json::array()}, {"newEpoch", anchorLocked()}};
    // A client without an anchor gets only the current one, with no changes and no reset.
    if (request.since.empty()) return okLine(result);
    const std::string prefix = "epoch" + std::to_string(tree_.epoch) + ":";
    std::optional<std::int64_t> since;
    // In epoch 2, "epoch2:17" gives 17. An anchor of another epoch, one with a malformed number or
    // one ahead of the current revision leads to a reset, as no list of changes could be right for
    // it.
    if (request.since.rfind(prefix, 0) == 0) since = number(std::string_view(request.since).substr(prefix.size()));
    if (!since || *since > tree_.revision) {
        result["reset"] = true;
        return okLine(result);
    }
    // Each identifier once, in the order of its last change.
    for (auto it = tree_.changeOrder.lower_bound({*since + 1, INT64_MIN}); it != tree_.changeOrder.end(); ++it) {
        auto found = tree_.nodes.find(it->second);
        // What counts is whether the item exists now, not what kind of change it was: present
        // items are sent in their current state, absent ones as deleted.
        if (found != tree_.nodes.end()) {
            result["updated"].push_back(itemJson(itemOf(found->second)));
        } else {
            result["deleted"].push_back(it->second);
        }
    }
    return okLine(result);
}

void ContentTestWorker::fetch(const DaemonRequest::ContentFetch& request, ReplySink& sink) const {
    ContentItem item;
    StoredContent content;
    {
        std::shared_lock lock(state_);
        const Node& node = existing(request.id);
        if (node.isDirectory) throw Refusal("not_a_file: " + request.id);
        // The reply describes the item as it was at the version asked for. Name, parent and size
        // come from the snapshot, so a file renamed since then still shows its older name here.
        auto snapshot = node.history.find(request.version);
        if (snapshot == node.history.end()) {
            throw Refusal("unknown_version: " + request.id + " has no version " + request.version);
        }
        content = snapshot->second.content;
        item.identifier = node.id;
        item.parent = snapshot->second.parent;
        item.filename = snapshot->second.name;
        item.contentId = content.contentId;
        item.size = content.size;
        item.version = request.version;
    }
    // Every version's bytes stay in the store unchanged: they are read
    // without the lock, and written as they are read, base64 being written
    // out directly (its alphabet needs no escaping).
    if (!contents_->holds(content)) throw std::runtime_error("the bytes of " + request.version + " are missing");
    // The store is asked for the bytes before this, because from here on the reply has begun as a
    // successful one.
    sink.write(R"({"ok":true,"result":{"bytesBase64":")");
    platform::encoding::Base64StreamEncoder encoder;
    std::string text;
    // Base64 turns groups of 3 bytes into 4 characters, so one encoder has to see all the pieces
    // in order. Only finish() may write the padded end: 4 bytes in all give one full group, then
    // two characters and "==".
    contents_->read(content, [&](std::string_view piece) {
        text.clear();
        encoder.encode(platform::crypto::bytesOf(piece), text);
        sink.write(text);
    });
    text.clear();
    encoder.finish(text);
    std::string tail = std::move(text);
    tail += R"(","contentId":)";
    tail += Json(content.contentId).dump();
    tail += R"(,"item":)";
    tail += itemJson(item).dump();
    tail += "}}";
    sink.write(tail);
}

// Changes: one at a time, under commit_. A large content is synced before
// its change takes its turn.

std::string ContentTestWorker::create(const DaemonRequest::ContentCreate& request,
                                      std::optional<TestWorkerContents::Intake> content, std::string_view contentText) {
    // finish() is called again on an intake that intakeOf() has finished already, so it has to
    // stay repeatable and give the same content.
    if (content && content->finish().size >= largeContentBytes) content->syncData();
    std::lock_guard turn(commit_);
    // The checks from here on and the commit share one turn. As every change in this group takes
    // `commit_` first, what has been checked still holds when it is committed.
    const Node& parent = folder(request.parent);
    // Checked only when the client names a version of the parent. Naming one also changes the
    // reply, which then carries `parentReceiptVersion`.
    if (request.parentBaseVersion && *request.parentBaseVersion != parent.version) {
        throw Refusal("conflict: " + request.parent + " is at " + parent.version + ", not at " +
                      *request.parentBaseVersion);
    }
    checkName(request.parent, request.filename, nullptr);
    // An identity stays taken for good, so it is looked up among all those ever used and not just
    // among the present nodes.
    if (request.logicalID && everUsed(*request.logicalID)) {
        throw Refusal("conflict: identity_reuse: " + *request.logicalID + " was used before");
    }
    const std::string id = commitMade(parent, request.filename, request.isDirectory, request.logicalID, "item",
                                      std::move(content), request.parentBaseVersion.has_value(), contentText);
    const Node& made = tree_.nodes.at(id);
    // The receipt is the version of the item just made. The pointer leads into the tree, which
    // stays as it is while this turn lasts.
    return itemLine(itemOf(made), request.parentBaseVersion ? &made.version : nullptr);
}

std::string ContentTestWorker::modify(const DaemonRequest::ContentModify& request, TestWorkerContents::Intake content,
                                      std::string_view contentText) {
    const StoredContent& bytes = content.finish();
    if (bytes.size >= largeContentBytes) content.syncData();
    std::lock_guard turn(commit_);
    const Node& node = existing(request.id);
    if (node.isDirectory) throw Refusal("conflict: " + request.id + " is a folder");
    // Guards against overwriting what the client has not seen: a change based on an older version
    // is refused, and the message names both versions.
    if (request.baseVersion != node.version) {
        throw Refusal("conflict: " + request.id + " is at " + node.version + ", not at " + request.baseVersion);
    }
    commitWritten(node, std::move(content), contentText);
    // Looked up again after the commit, so that the answer carries the version the change has just
    // produced.
    return itemLine(itemOf(tree_.nodes.at(request.id)));
}

std::string ContentTestWorker::rename(const DaemonRequest::ContentRename& request) {
    std::lock_guard turn(commit_);
    const Node& node = existing(request.id);
    if (node.id == root) throw Refusal("conflict: the root cannot move");
    // Comes before the check of the destination, so a client with an outdated version hears of the
    // conflict first, even if the new name would be refused too.
    if (request.baseVersion != node.version) {
        throw Refusal("conflict: " + request.id + " is at " + node.version + ", not at " + request.baseVersion);
    }
    checkMove(node, request.newParent, request.newFilename);
    commitMoved(node, request.newParent, request.newFilename);
    return itemLine(itemOf(tree_.nodes.at(request.id)));
}

std::string ContentTestWorker::remove(const DaemonRequest::ContentDelete& request) {
    std::lock_guard turn(commit_);
    const Node& node = existing(request.id);
    if (node.id == root) throw Refusal("conflict: the root cannot be deleted");
    // Either version will do: with a base of "b" and a historical base of "a", an item at "a" may
    // be deleted. Without a historical one, the base has to match.
    if (request.baseVersion != node.version &&
        (!request.historicalBaseVersion || *request.historicalBaseVersion != node.version)) {
        throw Refusal("conflict: " + request.id + " is at " + node.version + ", not at " + request.baseVersion);
    }
    std::vector<std::string> ids = subtree(request.id);
    // `ids` includes the item itself, so a file or an empty folder has just one entry.
    if (!request.recursive && ids.size() > 1) throw Refusal("conflict: " + request.id + " is not empty");
    // The deletion is carried out while this object is built, so every check has to stand above
    // this line.
    Json result = {{"deleted", true}, {"version", commitRemoved(ids)}, {"deletedIds", ids}};
    return okLine(result);
}

// ---- Behaviour and records ----

void ContentTestWorker::setPageSize(std::size_t itemsPerPage) {
    std::lock_guard lock(records_);
    // A page size of 0 would name the same offset as the next page for ever.
    pageSize_ = std::max<std::size_t>(itemsPerPage, 1);
}

void ContentTestWorker::failMethod(std::string method, std::string errorText, std::optional<int> times) {
    std::lock_guard lock(records_);
    // Replaces an earlier failure of the same method, count included.
    failures_[std::move(method)] = Failure{std::move(errorText), times};
}

void ContentTestWorker::holdAnswers(std::string method, int times) {
    std::lock_guard lock(records_);
    holds_[std::move(method)] = times;
}

void ContentTestWorker::releaseAnswers() {
    {
        std::lock_guard lock(records_);
        holds_.clear();
        // Counted up under the lock, so a waiting answer cannot miss it between its test and its
        // sleep. Clearing the holds as well lets later requests through without waiting.
        ++releases_;
    }
    released_.notify_all();
}

void ContentTestWorker::loseAnswers(std::string method, int times) {
    std::lock_guard lock(records_);
    losses_[std::move(method)] = times;
}

void ContentTestWorker::clearFailures() {
    std::lock_guard lock(records_);
    // Holds and losses are left as they are.
    failures_.clear();
}

std::vector<ContentWorkerRequest> ContentTestWorker::requests() const {
    std::lock_guard lock(records_);
    // A copy made under the lock, so the caller can look through it while connections record
    // further requests.
    return requests_;
}

std::vector<ContentWorkerRequest> ContentTestWorker::requests(std::string_view method) const {
    std::lock_guard lock(records_);
    std::vector<ContentWorkerRequest> out;
    for (const auto& request : requests_) {
        if (request.method == method) out.push_back(request);
    }
    return out;
}

std::vector<std::string> ContentTestWorker::methods() const {
    std::lock_guard lock(records_);
    std::vector<std::string> out;
    for (const auto& request : requests_) out.push_back(request.method);
    return out;
}

void ContentTestWorker::clearRequests() {
    std::lock_guard lock(records_);
    requests_.clear();
}

void ContentTestWorker::recordRequests(bool keep) {
    std::lock_guard lock(records_);
    recordRequests_ = keep;
    // Switching off also drops what was recorded so far, so recording starts from an empty list
    // when it is switched on again.
    if (!keep) requests_.clear();
}

}  // namespace orvel::sync_model::testing
