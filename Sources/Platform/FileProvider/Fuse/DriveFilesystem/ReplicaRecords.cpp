/*
 * Turns the drive's nodes and queued changes into JSON journal records and rebuilds them from such
 * records. The writers and readers are mirror pairs: a key that nodeRecord or changeRecord writes
 * is read back by nodeFrom or changeFrom under the same name, so both sides have to change
 * together. readReplica first replays the records in order to find which one stands for each inode
 * and sequence, and only then decodes those. A reader reports a bad value by throwing, which costs
 * that one record and not the whole replica.
 */
#include "Platform/FileProvider/Fuse/DriveFilesystem/ReplicaRecords.hpp"

#include <map>
#include <stdexcept>

#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::platform::file_provider::fuse::detail {

namespace {

using Json = ReplicaJournal::Record;
using Node = DriveFilesystem::Node;
using json::JsonView;

// Versions may hold bytes that are not valid text, so each byte becomes two lowercase digits: 0xAF
// gives "af".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index before the digits.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// The inverse of hex, and as strict as its output: uppercase digits and odd lengths throw. "4f"
// gives 4 * 16 + 15 = 79, one byte; an empty text gives an empty version.
std::string unhex(std::string_view text) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("not hexadecimal");
    };
    if (text.size() % 2 != 0) throw std::invalid_argument("not hexadecimal");
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
    }
    return out;
}

Json versionJson(const ItemVersion& version) {
    return Json{{"content", hex(version.contentVersion)}, {"metadata", hex(version.metadataVersion)}};
}

ItemVersion versionFrom(const JsonView& view) {
    return ItemVersion{unhex(view.at("content").asString()), unhex(view.at("metadata").asString())};
}

// The identifier is left out because the node's record already carries it; itemFrom gets it from
// there.
Json itemJson(const FileProviderItem& item) {
    Json out{{"parent", item.parentItemIdentifier()},
             {"name", item.filename()},
             {"type", item.contentType()},
             {"version", versionJson(item.itemVersion())},
             {"capabilities", item.capabilities()}};
    // An item without a size gets no key, so that an unknown size does not come back as 0.
    if (item.documentSize()) out["size"] = *item.documentSize();
    return out;
}

ItemPointer itemFrom(const JsonView& view, const std::string& identifier) {
    auto item = std::make_shared<BasicFileProviderItem>();
    item->identifier = identifier;
    item->parentIdentifier = view.at("parent").asString();
    item->name = view.at("name").asString();
    item->type = view.at("type").asString();
    item->version = versionFrom(view.at("version"));
    item->capabilityBits = static_cast<std::uint32_t>(view.at("capabilities").asUInt64(UINT32_MAX));
    if (const auto size = view.find("size")) item->size = size->asInt64();
    // The two download flags are not in the record; a recovered item has them set whatever they
    // were before.
    item->downloaded = true;
    item->mostRecentVersionDownloaded = true;
    return item;
}

// Keys read with `at` are those nodeRecord writes for every node; the ones read with `find` are
// written only under a condition, and their absence leaves the field at its default.
std::shared_ptr<Node> nodeFrom(const JsonView& view, const std::filesystem::path& store) {
    auto node = std::make_shared<Node>();
    node->inode = view.at("node").asUInt64();
    node->identifier = view.at("identifier").asString();
    node->parentIdentifier = view.at("parent").asString();
    node->name = view.at("name").asString();
    node->isFolder = view.at("folder").asBool();
    node->listed = view.at("listed").asBool();
    node->linked = view.at("linked").asBool();
    // Needs node->identifier, so it has to come after that field is read.
    if (const auto item = view.find("item")) node->item = itemFrom(*item, node->identifier);
    // Only a plain name of the store's own folder.
    const auto storeFile = [&store](const JsonView& named) {
        // Joining an absolute path would discard `store` altogether, and "a/b" or ".." would lead
        // out of its folder. "/x" and "a/b" are both caught by has_parent_path.
        const std::filesystem::path name = named.asString();
        if (name.has_parent_path() || name.empty() || name == "." || name == "..") {
            throw std::invalid_argument("a content file outside the store");
        }
        return store / name;
    };
    if (const auto content = view.find("content")) node->content = storeFile(*content);
    if (const auto sent = view.find("sent")) node->sentBefore = storeFile(*sent);
    if (const auto holds = view.find("holds")) node->contentVersion = versionFrom(*holds);
    // Only whether the node was dirty is recorded, not its generation, so a written node starts
    // counting from 1 again.
    if (view.at("written").asBool()) node->generation = 1;
    if (const auto base = view.find("base")) node->base = versionFrom(*base);
    node->modifiedNanos = view.at("modified").asInt64();
    node->accessedNanos = view.at("accessed").asInt64();
    node->changedNanos = view.at("changed").asInt64();
    // 0 without "modeSet": the default bits (as every host before wrote it).
    if (const auto bits = static_cast<std::uint32_t>(view.at("mode").asUInt64(07777));
        bits != 0 || view.find("modeSet")) {
        node->mode = bits;
    }
    node->timesVersion = unhex(view.at("timesOf").asString());
    if (const auto refused = view.find("refused")) node->refusal = refused->asString();
    if (const auto stale = view.find("staleReceipt")) node->receiptMayBeStale = stale->asBool();
    return node;
}

// The kind texts have to match what kindText gives changeRecord; a text not listed here makes
// readReplica drop the change.
QueuedChange changeFrom(const JsonView& view) {
    QueuedChange change;
    change.sequence = view.at("change").asUInt64();
    const auto kind = view.at("kind").asString();
    using Kind = QueuedChange::Kind;
    if (kind == "create") {
        change.kind = Kind::create;
    } else if (kind == "content") {
        change.kind = Kind::content;
    } else if (kind == "move") {
        change.kind = Kind::move;
    } else if (kind == "remove") {
        change.kind = Kind::remove;
    } else {
        throw std::invalid_argument("an unknown change");
    }
    change.node = view.at("item").asUInt64();
    change.from = view.at("from").asUInt64();
    change.fromName = view.at("fromName").asString();
    change.to = view.at("to").asUInt64();
    change.name = view.at("name").asString();
    return change;
}

}  // namespace

Json nodeRecord(const Node& node) {
    Json out{{"node", node.inode},
             {"identifier", node.identifier},
             {"parent", node.parentIdentifier},
             {"name", node.name},
             {"folder", node.isFolder},
             {"listed", node.listed},
             {"linked", node.linked},
             {"written", node.dirty()},
             {"modified", node.modifiedNanos},
             {"accessed", node.accessedNanos},
             {"changed", node.changedNanos},
             {"mode", node.mode.value_or(0)},
             {"timesOf", hex(node.timesVersion)}};
    if (node.item) out["item"] = itemJson(*node.item);
    if (node.content) {
        // The version the file holds is written only along with the file's name; without content,
        // contentVersion is not kept.
        out["content"] = node.content->filename().string();
        out["holds"] = versionJson(node.contentVersion);
    }
    // What a send in flight holds, once a writer has its own copy: a host
    // that ends goes again with it (Node::sentBefore).
    if (const auto& sent = node.sending ? node.sending : node.sentBefore; sent && sent != node.content) {
        // Left out when it is the content file itself, whose name is already in the record. A file
        // still being sent comes back as sentBefore, not as sending.
        out["sent"] = sent->filename().string();
    }
    if (!node.base.contentVersion.empty() || !node.base.metadataVersion.empty()) out["base"] = versionJson(node.base);
    if (!node.refusal.empty()) out["refused"] = node.refusal;
    if (node.receiptMayBeStale) out["staleReceipt"] = true;
    // The user's bits are 0: told from the default, which is written as 0.
    if (node.mode == 0u) out["modeSet"] = true;
    return out;
}

Json goneRecord(std::uint64_t inode) { return Json{{"gone", inode}}; }

// The node goes under "item", not "node": readReplica tests for "node" first and would take the
// change for an entry.
Json changeRecord(const QueuedChange& change) {
    return Json{{"change", change.sequence}, {"kind", std::string(kindText(change.kind))},
                {"item", change.node},       {"from", change.from},
                {"fromName", change.fromName}, {"to", change.to},
                {"name", change.name}};
}

Json doneRecord(std::uint64_t sequence) { return Json{{"done", sequence}}; }

Json reservationRecord(std::uint64_t inodes) { return Json{{"inodes", inodes}}; }

// No item gives an empty text, which differs from that of any item, as a dumped object has at
// least its braces. A change of identifier alone does not show here.
std::string itemSignature(const FileProviderItem* item) {
    return item ? itemJson(*item).dump() : std::string();
}

RecoveredReplica readReplica(const std::vector<Json>& records, const std::filesystem::path& store) {
    RecoveredReplica replica;
    // Tells a journal with no records from one whose records were all skipped, which also yields
    // no nodes.
    replica.empty = records.empty();
    // The maps point into `records` rather than copying. Being ordered, they also hand the changes
    // back by ascending sequence, however the journal interleaved them.
    std::map<std::uint64_t, const Json*> nodes;
    std::map<std::uint64_t, const Json*> changes;
    for (const auto& record : records) {
        try {
            const JsonView view(record);
            if (const auto inode = view.find("node")) {
                // A later record replaces an earlier one: node 7, gone 7, node 7 again leaves the
                // last. It is chosen before it is decoded, so if it proves unreadable the earlier
                // one is not used instead.
                nodes[inode->asUInt64()] = &record;
            } else if (const auto gone = view.find("gone")) {
                nodes.erase(gone->asUInt64());
            } else if (const auto change = view.find("change")) {
                changes[change->asUInt64()] = &record;
            } else if (const auto done = view.find("done")) {
                changes.erase(done->asUInt64());
            } else if (const auto inodes = view.find("inodes")) {
                // The highest reservation wins, so 100 followed by 50 stays 100 and no inode that
                // may have been handed out is offered again.
                replica.reserved = std::max(replica.reserved, inodes->asUInt64());
            }
        } catch (const json::JsonError&) {
        }
    }
    // Decoding can also throw std::invalid_argument, from unhex, a file name or an unknown kind,
    // hence the second handler here and below.
    for (const auto& [inode, record] : nodes) {
        try {
            replica.nodes.push_back(nodeFrom(JsonView(*record), store));
        } catch (const json::JsonError&) {
        } catch (const std::invalid_argument&) {
        }
    }
    for (const auto& [sequence, record] : changes) {
        try {
            replica.changes.push_back(changeFrom(JsonView(*record)));
        } catch (const json::JsonError&) {
        } catch (const std::invalid_argument&) {
        }
    }
    return replica;
}

}  // namespace orvel::platform::file_provider::fuse::detail
