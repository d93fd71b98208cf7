// The journal records and snapshots ContentTestWorker's tree is kept in:
// a change as a record and back, the snapshot written and read line by
// line, the tree's checks, loading and folding.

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

// The drive is kept as JSON text in two forms: one record for each change in the journal, and a
// snapshot with a header line followed by one line for each item or identifier gone. load() reads
// the snapshot into a copy of the tree, replays the records over it with apply(), checks the
// result and only then puts it in tree_; fold() writes tree_ as a snapshot that takes the records'
// place. Each writer and its reader must agree on member names. This format name heads the
// snapshot, and a header with another one is refused.
constexpr std::string_view snapshotFormat = "quillbank-test-worker-drive-2";

std::string base64Of(std::string_view bytes) {
    return platform::encoding::base64Encode(platform::crypto::bytesOf(bytes));
}

// Reads what appendContent() writes, for records and snapshots alike. A negative size or a digest
// of another length is refused.
StoredContent contentOf(const platform::json::JsonView& view) {
    StoredContent content;
    content.digest = view.string("digest");
    content.contentId = view.string("contentId");
    content.size = view.int64("size", 0);
    if (content.digest.size() != 64) view.fail(platform::json::JsonError::Case::wrongType, "a digest of 64 digits");
    return content;
}

}  // namespace

// The reverse of changeRecord(). JSON errors become std::invalid_argument, the same type load()
// throws for a revision out of order.
ContentTestWorker::Change ContentTestWorker::changeOfRecord(std::string_view record) {
    namespace pj = platform::json;
    Change change;
    try {
        const Json document = pj::parseStrict(record);
        const pj::JsonView view(document);
        change.revision = view.int64("revision", 0);
        // The upper bound keeps the cast to int from changing the value.
        change.epoch = static_cast<int>(view.int64("epoch", 1, INT32_MAX));
        change.mintedIds = view.int64("mintedIds", 0);
        for (const pj::JsonView& entry : view.at("effects").elements()) {
            Effect effect;
            // An entry is either {"erase": id} or {"put": {...}}; an erased item needs no more
            // than its identifier.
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
                    // The "bytes" member decides how load() gets the content: with it the content
                    // can be restored from the record, without it the content must already be
                    // held. Text that does not decode is therefore an error and is not taken as
                    // content without bytes.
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
    // A null pointer leaves the member out, while an empty view writes "bytes":"". The two differ
    // when read back: the second is an empty content carried by its record. "bytes" sorts before
    // "contentId", so it comes first.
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
    // No comma is written in front: a caller that has put members before these adds it. "changed",
    // "content" and "history" all sort before "id", which is why this part can close the line.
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

// Revision 5 and sequence 10 give "changed":[5,10], the pair that is also the key in changeOrder.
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
        // Room for the base64 text, four characters for every three bytes begun: 10 bytes give 10
        // / 3 * 4 + 4 = 16, the exact length, and 9 bytes give 16 where 12 would do. It is never
        // too little.
        if (effect.carried) carried += effect.carried->size() / 3 * 4 + 4;
    }
    // The 512 for each effect is only an estimate for the other members; a longer record makes the
    // string grow.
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
                std::string encoded;
                // Encodes only when there are bytes but no text for them. An empty content has
                // empty base64, so it needs no encoding. The string is declared outside this
                // condition because the view below may point into it until appendContent()
                // returns.
                if (effect.carriedBase64.empty() && !effect.carried->empty()) encoded = base64Of(*effect.carried);
                const std::string_view bytes = encoded.empty() ? std::string_view(effect.carriedBase64) : encoded;
                appendContent(out, effect.content, &bytes);
            } else {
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
    // The header must come first: the reader checks the places of later lines against its revision
    // and sequence. The sequence is saved here because records do not hold it; apply() counts on
    // from this number when they are replayed.
    line(Json({{"format", snapshotFormat},
               {"revision", tree_.revision},
               {"epoch", tree_.epoch},
               {"mintedIds", tree_.mintedIds},
               {"sequence", tree_.sequence}})
             .dump());
    // One string serves all the lines, so its memory is used again.
    std::string text;
    for (const auto& [id, node] : tree_.nodes) {
        text.assign(R"({"item":{)");
        // The root is never noted as changed, so its line goes without this member.
        if (auto changed = tree_.lastChange.find(id); changed != tree_.lastChange.end()) {
            appendChanged(text, changed->second.revision, changed->second.sequence);
            text += ',';
        }
        if (!node.isDirectory) {
            text += R"("content":)";
            appendContent(text, node.content);
            text += R"(,"history":[)";
            bool first = true;
            // The current version is written among the others; the reader refuses a file whose
            // history lacks it.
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
        // An item still in the tree had its place written on its own line, and a second one would
        // clash with it on reading.
        if (tree_.nodes.contains(id)) continue;
        text.assign("{");
        appendChanged(text, changed.revision, changed.sequence);
        text += R"(,"gone":)";
        appendJsonString(text, id);
        text += '}';
        line(text);
    }
}

// Takes one line at a time, with headerRead kept by the caller between calls. After the header the
// lines may come in any order, as a child can be listed before its folder. Whether parents exist
// is left to checkTree(), once everything is read.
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
            // lists the root itself, which would otherwise count as listed twice.
            tree.nodes.clear();
            tree.children.clear();
            headerRead = true;
            return;
        }
        const auto changedOf = [&](const pj::JsonView& changed, const std::string& id) {
            if (changed.size() != 2) changed.fail(pj::JsonError::Case::wrongType, "a change is [revision, sequence]");
            // The header sets the limits. With revision 5 and sequence 10 there, [5, 10] is
            // accepted, while [6, 3] and [5, 0] are refused, as sequences start at 1.
            const Changed when{changed[0].asInt64(0, tree.revision), changed[1].asInt64(1, tree.sequence)};
            tree.lastChange[id] = when;
            // A place belongs to one identifier. Without this check the second would be in
            // lastChange but not in changeOrder, and the two would no longer match.
            if (!tree.changeOrder.emplace(std::pair(when.revision, when.sequence), id).second) {
                throw std::invalid_argument("two changes share the place of " + id);
            }
        };
        // Only the place is kept and no node is made, so the identifier still counts as used.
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
            // apply() fills the node and its history entry from the same effect, so the two
            // contents must be equal here as well.
            auto current = node.history.find(node.version);
            if (current == node.history.end() || current->second.content != node.content) {
                throw std::invalid_argument("file " + node.id + " has no bytes for its version " + node.version);
            }
        }
        if (auto changed = entry.find("changed")) changedOf(*changed, node.id);
        // A copy, because the node is moved into the tree below while the identifier is still
        // needed for the error text.
        const std::string id = node.id;
        // Gives an empty folder its listing too; one already begun by children read earlier is
        // left as it is.
        if (node.isDirectory) tree.children[id];
        // The listing is keyed by name, so a failed insertion means that the folder already has an
        // item of that name.
        if (id != root && !tree.children[node.parent].emplace(node.name, id).second) {
            throw std::invalid_argument("two items are named " + node.name + " in " + node.parent);
        }
        if (!tree.nodes.emplace(id, std::move(node)).second)
            throw std::invalid_argument("item " + id + " is listed twice");
    } catch (const pj::JsonError& error) {
        throw std::invalid_argument(std::string("not a snapshot of a worker's drive: ") + error.what());
    }
}

// Checks what single lines and records cannot show, so it runs on the finished tree: a root
// folder, a folder as every item's parent, and a noted change for each item but the root.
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
        // A chain without a loop cannot take more steps than there are nodes. With the root and
        // two folders inside each other there are three nodes, so the fourth step throws instead
        // of going round for ever.
        for (std::size_t steps = 0; at != root; at = tree.nodes.at(at).parent) {
            if (++steps > tree.nodes.size()) throw std::invalid_argument("item " + id + " is inside itself");
        }
    }
}

void ContentTestWorker::load() {
    // The work is done on a copy, so tree_ keeps its former state if anything here throws. Without
    // a snapshot the copy's root is what the records are applied to.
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
            // A record may stay at the revision reached or go one further. After revision 7,
            // records of 7 and 8 are accepted, while 6 and 9 throw.
            if (change.revision < loaded.revision || change.revision > loaded.revision + 1) {
                throw std::invalid_argument("a journal record of revision " + std::to_string(change.revision) +
                                            " after revision " + std::to_string(loaded.revision));
            }
            // All effects are looked at before apply() runs, so a change is taken whole or not at
            // all. Erased items and folders have no content to look for.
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
    // The check comes before tree_ is replaced, so a tree that fails it is never used.
    checkTree(loaded);
    if (cut > 0) {
        std::fprintf(
            stderr,
            "ContentTestWorker: the last %llu bytes of the drive's journal were never answered and are dropped\n",
            static_cast<unsigned long long>(cut));
    }
    tree_ = std::move(loaded);
}

// writeSnapshot() reads tree_ without taking a lock, so no change may be applied while a fold
// runs. close() holds commit_ when it calls this.
void ContentTestWorker::fold() {
    // The snapshot names contents whose bytes only the journal's records may
    // hold on the disk yet: they are flushed before those records go.
    contents_->syncCarried([&](const std::vector<FlushStep>& steps) { flush_->run(steps); });
    journal_->fold([&](const TestWorkerJournal::LineSink& line) { writeSnapshot(line); });
}

}  // namespace orvel::sync_model::testing
